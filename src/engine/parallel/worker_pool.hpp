#pragma once

#include <atomic>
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
    // Changed under the mutex, so that a sleeper never misses a change; atomic,
    // so that a member may first watch them for a short while without it: the
    // parts of a step follow each other within microseconds, and a member that
    // is still awake takes the next one without a wake-up by the kernel.
    std::atomic<std::uint64_t> generation_{0};
    std::atomic<int> running_{0};
    std::atomic<bool> stopping_{false};
    void* task_ = nullptr;
    Trampoline call_ = nullptr;
};

// The team that shares work over `agents` agents, or nullptr (the calling
// thread alone) when there is no team of two or the work is below `min_agents`
// (a threshold of parallel/thresholds.hpp).
inline WorkerPool* team_for(WorkerPool* pool, std::int32_t agents, std::int32_t min_agents) {
    return pool != nullptr && pool->size() > 1 && agents >= min_agents ? pool : nullptr;
}

// Runs task(member, members) on every member of `team`, or inline as the only
// member when there is none.
template <typename Task>
void on_team(WorkerPool* team, Task&& task) {
    if (team == nullptr) {
        task(0, 1);
        return;
    }
    const int members = team->size();
    auto call = [&](int member) { task(member, members); };
    team->run(call);
}

}  // namespace murmurex
