#pragma once
// The threads one interpreter uses inside an invoke: `threads - 1` workers plus the calling
// thread share the tasks of each run. One caller at a time; the workers stop and are joined
// when the pool is destroyed. A caller may have its runs use fewer of the threads (when other
// work holds the rest of the cores). Each thread first takes the tasks of its own share of a
// run, in order (so that the rows it wrote for one operator are the rows it reads for the
// next), then takes what is left of the others'. An invoke runs many short operators in a row, so tasks
// are claimed without a lock, and workers and the caller spin briefly for the next run (or the
// last task) before they sleep.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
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

    // Threads that runs use: the calling thread and the first threads() - 1 workers.
    int threads() const { return threads_.load(); }
    int capacity() const { return static_cast<int>(workers_.size()) + 1; }
    // The threads later runs use, between 1 and capacity(); called between runs.
    void setThreads(int count);
    // Runs task(0) ... task(count - 1) and returns when all have finished. Tasks must not throw.
    void run(int count, const std::function<void(int)>& task);

private:
    // One thread's share of the current run: its end (high half) and next unclaimed task (low
    // half). A claim is one fetch_add; the run a claimed task belongs to is still going, so
    // the function read after the claim is that run's.
    struct alignas(64) Share {
        std::atomic<std::uint64_t> range{0};
    };

    void work(int home);
    // Runs tasks of the current run until none is left, from share `home` first.
    void drain(int home);
    // Spins until done() holds or the spin time is over; true if it holds.
    template <class Done> static bool spinUntil(Done done);

    std::unique_ptr<Share[]> shares_;
    std::atomic<int> threads_;
    alignas(64) std::atomic<int> pending_{0};
    std::atomic<bool> caller_waiting_{false};
    alignas(64) std::atomic<unsigned> generation_{0};  // moves on with every run
    std::atomic<const std::function<void(int)>*> task_{nullptr};
    std::atomic<int> sleeping_{0};
    std::atomic<int> draining_{0};  // workers inside drain()
    std::atomic<bool> stop_{false};
    std::mutex lock_;  // only for sleeping and waking
    std::condition_variable wake_;
    std::condition_variable done_;
    std::condition_variable resumed_;  // the workers left out of runs wait here
    std::vector<std::thread> workers_;
};

// Runs task(0) ... task(count - 1) on `pool`, or one after another on the calling thread when it
// is null. Tasks may throw: on a pool the others still run, and the exception of the
// lowest-numbered failing task is raised once all have finished; on the calling thread the
// first failure ends the run.
void runEach(WorkerPool* pool, int count, const std::function<void(int)>& task);

}  // namespace qel::tflite
