#pragma once
// The threads one interpreter uses inside an invoke: `threads - 1` workers plus the calling
// thread share the tasks of each run. One caller at a time; the workers stop and are joined
// when the pool is destroyed. An invoke runs many short operators in a row, so workers and
// the caller spin briefly for the next run (or the last task) before they sleep.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qel::tflite {

class WorkerPool {
public:
    explicit WorkerPool(int threads);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    int threads() const { return static_cast<int>(workers_.size()) + 1; }
    // Runs task(0) ... task(count - 1) and returns when all have finished. Tasks must not throw.
    void run(int count, const std::function<void(int)>& task);

private:
    void work();
    // Takes and runs tasks of the current run until none is left; called with the lock held.
    void drain(std::unique_lock<std::mutex>& lock);
    // Spins (without the lock) until done() holds or the spin time is over; true if it holds.
    template <class Done> static bool spinUntil(Done done);

    std::vector<std::thread> workers_;
    std::mutex lock_;
    std::condition_variable wake_;
    std::condition_variable done_;
    const std::function<void(int)>* task_ = nullptr;
    int count_ = 0;
    int next_ = 0;
    std::atomic<int> pending_{0};
    std::atomic<unsigned> generation_{0};  // moves on with every run and with the stop
    int sleeping_ = 0;
    bool stop_ = false;
};

}  // namespace qel::tflite
