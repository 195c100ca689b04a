#include "cnn/tflite/interpreter/worker_pool.h"

namespace qel::tflite {

WorkerPool::WorkerPool(int threads) {
    for (int i = 1; i < threads; ++i) workers_.emplace_back([this] { work(); });
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        stop_ = true;
    }
    wake_.notify_all();
    for (std::thread& worker : workers_) worker.join();
}

void WorkerPool::run(int count, const std::function<void(int)>& task) {
    std::unique_lock<std::mutex> lock(lock_);
    task_ = &task;
    count_ = count;
    next_ = 0;
    pending_ = count;
    wake_.notify_all();
    drain(lock);
    done_.wait(lock, [this] { return pending_ == 0; });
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
        if (--pending_ == 0) done_.notify_all();
    }
}

void WorkerPool::work() {
    std::unique_lock<std::mutex> lock(lock_);
    for (;;) {
        wake_.wait(lock, [this] { return stop_ || next_ < count_; });
        if (stop_) return;
        drain(lock);
    }
}

}  // namespace qel::tflite
