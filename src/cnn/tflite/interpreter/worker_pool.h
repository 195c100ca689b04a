#pragma once
// The threads one interpreter uses inside an invoke: `threads - 1` workers plus the calling
// thread share the tasks of each run. One caller at a time; the workers stop and are joined
// when the pool is destroyed. An invoke runs many short operators in a row, so tasks are
// claimed without a lock, and workers and the caller spin briefly for the next run (or the
// last task) before they sleep.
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
    void runBatch(int first, int count, const std::function<void(int)>& task);
    void work();
    // Claims and runs tasks of the current run until none is left.
    void drain();
    // Spins until done() holds or the spin time is over; true if it holds.
    template <class Done> static bool spinUntil(Done done);

    // The run's generation, task count and next unclaimed task in one word: a claim is one
    // fetch_add, whose result says which run the task belongs to and whether it exists.
    alignas(64) std::atomic<std::uint64_t> state_{0};
    alignas(64) std::atomic<int> pending_{0};
    std::atomic<bool> caller_waiting_{false};
    alignas(64) std::atomic<const std::function<void(int)>*> task_{nullptr};
    std::atomic<int> first_{0};
    std::atomic<int> sleeping_{0};
    std::atomic<bool> stop_{false};
    std::mutex lock_;  // only for sleeping and waking
    std::condition_variable wake_;
    std::condition_variable done_;
    std::vector<std::thread> workers_;
};

}  // namespace qel::tflite
