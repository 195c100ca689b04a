#include "cnn/tflite/interpreter/worker_pool.h"

#include <chrono>

namespace qel::tflite {

namespace {

constexpr std::chrono::microseconds kSpinTime(100);

}  // namespace

WorkerPool::WorkerPool(int threads) {
    for (int i = 1; i < threads; ++i) workers_.emplace_back([this] { work(); });
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        stop_ = true;
        generation_.fetch_add(1, std::memory_order_release);
    }
    wake_.notify_all();
    for (std::thread& worker : workers_) worker.join();
}

template <class Done>
bool WorkerPool::spinUntil(Done done) {
    const auto end = std::chrono::steady_clock::now() + kSpinTime;
    for (int i = 0;; ++i) {
        if (done()) return true;
        __builtin_ia32_pause();
        if (i % 64 == 63 && std::chrono::steady_clock::now() > end) return false;
    }
}

void WorkerPool::run(int count, const std::function<void(int)>& task) {
    std::unique_lock<std::mutex> lock(lock_);
    task_ = &task;
    count_ = count;
    next_ = 0;
    pending_.store(count, std::memory_order_relaxed);
    generation_.fetch_add(1, std::memory_order_release);
    if (sleeping_ > 0) wake_.notify_all();
    drain(lock);
    if (pending_.load(std::memory_order_acquire) != 0) {
        lock.unlock();
        spinUntil([this] { return pending_.load(std::memory_order_acquire) == 0; });
        lock.lock();
        done_.wait(lock, [this] { return pending_.load(std::memory_order_acquire) == 0; });
    }
    task_ = nullptr;
    count_ = 0;
}

void WorkerPool::drain(std::unique_lock<std::mutex>& lock) {
    while (next_ < count_) {
        const int index = next_++;
        const std::function<void(int)>* task = task_;
        lock.unlock();
        (*task)(index);
        lock.lock();
        if (pending_.fetch_sub(1, std::memory_order_acq_rel) == 1) done_.notify_all();
    }
}

void WorkerPool::work() {
    std::unique_lock<std::mutex> lock(lock_);
    for (;;) {
        if (stop_) return;
        if (next_ < count_) {
            drain(lock);
            continue;
        }
        const unsigned seen = generation_.load(std::memory_order_acquire);
        lock.unlock();
        const bool moved = spinUntil([&] { return generation_.load(std::memory_order_acquire) != seen; });
        lock.lock();
        if (moved) continue;
        ++sleeping_;
        wake_.wait(lock, [&] { return stop_ || next_ < count_ || generation_.load(std::memory_order_acquire) != seen; });
        --sleeping_;
    }
}

}  // namespace qel::tflite
