#include "parallel/worker_pool.hpp"

#include <new>
#include <system_error>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace murmurex {

namespace {

// How long a member watches for the next part of a step before it sleeps:
// about as long as a wake-up by the kernel costs, so a busy team wastes little,
// and an idle one sleeps soon.
constexpr int kWatchRounds = 2000;

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#endif
}

// True once `ready()` holds, within kWatchRounds rounds; false if it may still not.
template <typename Ready>
bool watch(Ready ready) {
    for (int round = 0; round < kWatchRounds; ++round) {
        if (ready()) return true;
        relax();
    }
    return false;
}

}  // namespace

WorkerPool::WorkerPool(int size) : size_(size < 1 ? 1 : size) {
    threads_.reserve(static_cast<std::size_t>(size_ - 1));
    for (int member = 1; member < size_; ++member) {
        // The OS may refuse a thread (address space, pids limit): the team is
        // then the members it could start. Members never read size_, and no
        // task runs before the constructor returns, so shrinking it is safe.
        try {
            threads_.emplace_back([this, member] { work(member); });
        } catch (const std::system_error&) {
            break;
        } catch (const std::bad_alloc&) {
            break;
        }
    }
    size_ = static_cast<int>(threads_.size()) + 1;
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_.store(true, std::memory_order_relaxed);
    }
    start_.notify_all();
    for (std::thread& thread : threads_) thread.join();
}

void WorkerPool::run_erased(void* task, Trampoline call) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        task_ = task;
        call_ = call;
        running_.store(size_ - 1, std::memory_order_relaxed);
        // Release: a member that sees the new generation sees the task with it.
        generation_.fetch_add(1, std::memory_order_release);
    }
    start_.notify_all();
    call(task, 0);
    if (watch([this] { return running_.load(std::memory_order_acquire) == 0; })) return;
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [this] { return running_.load(std::memory_order_acquire) == 0; });
}

void WorkerPool::work(int member) {
    std::uint64_t seen = 0;
    for (;;) {
        const auto next = [&] {
            return stopping_.load(std::memory_order_acquire) ||
                   generation_.load(std::memory_order_acquire) != seen;
        };
        void* task = nullptr;
        Trampoline call = nullptr;
        {
            const bool early = watch(next);
            std::unique_lock<std::mutex> lock(mutex_);
            if (!early) start_.wait(lock, next);
            if (stopping_.load(std::memory_order_relaxed)) return;
            seen = generation_.load(std::memory_order_relaxed);
            task = task_;
            call = call_;
        }
        call(task, member);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Release: whoever sees the count drop sees this member's results.
            running_.fetch_sub(1, std::memory_order_release);
        }
        done_.notify_one();
    }
}

}  // namespace murmurex
