#include "parallel/worker_pool.hpp"

namespace murmurex {

WorkerPool::WorkerPool(int size) : size_(size < 1 ? 1 : size) {
    threads_.reserve(static_cast<std::size_t>(size_ - 1));
    for (int member = 1; member < size_; ++member) {
        threads_.emplace_back([this, member] { work(member); });
    }
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    start_.notify_all();
    for (std::thread& thread : threads_) thread.join();
}

void WorkerPool::run_erased(void* task, Trampoline call) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        task_ = task;
        call_ = call;
        running_ = size_ - 1;
        ++generation_;
    }
    start_.notify_all();
    call(task, 0);
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [this] { return running_ == 0; });
}

void WorkerPool::work(int member) {
    std::uint64_t seen = 0;
    for (;;) {
        void* task = nullptr;
        Trampoline call = nullptr;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            start_.wait(lock, [&] { return stopping_ || generation_ != seen; });
            if (stopping_) return;
            seen = generation_;
            task = task_;
            call = call_;
        }
        call(task, member);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            --running_;
        }
        done_.notify_one();
    }
}

}  // namespace murmurex
