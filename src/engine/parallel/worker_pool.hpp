#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace murmurex {

// A fixed team of threads that run one task together and wait for the next.
// The calling thread is member 0 and works too; creating the team is the only
// allocation, so a step that uses it allocates nothing.
class WorkerPool {
public:
    explicit WorkerPool(int size);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    int size() const { return size_; }

    // Calls task(member) once for every member 0 ... size - 1 and returns when
    // all have finished. Not reentrant.
    template <typename Task>
    void run(Task& task) {
        run_erased(&task, [](void* t, int member) { (*static_cast<Task*>(t))(member); });
    }

private:
    using Trampoline = void (*)(void*, int);
    void run_erased(void* task, Trampoline call);
    void work(int member);

    int size_;
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable start_;
    std::condition_variable done_;
    std::uint64_t generation_ = 0;
    int running_ = 0;
    bool stopping_ = false;
    void* task_ = nullptr;
    Trampoline call_ = nullptr;
};

}  // namespace murmurex
