#pragma once
// The matcher's fixed set of worker threads. A batch is exactly one work item per worker; item i
// runs on worker i, the caller waits for all of them, and the failures of the batch are gathered
// into one engine error. With one thread there is no worker: the item runs on the caller's thread
// and its failure reaches the caller unchanged. `run` is for one thread at a time, never from
// inside an item.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "utils/rassert/error.h"
#include "utils/threads_process.h"

namespace qel::modules {

// Worker `worker`'s share of `total` jobs split over `workers`: consecutive ranges, total / workers
// jobs each and one more for the first total % workers (10 over 4: 3, 3, 2, 2).
struct JobRange {
    std::int64_t begin;
    std::int64_t end;
};
JobRange jobRange(std::int64_t total, std::int32_t workers, std::int32_t worker);

class ThreadPool {
public:
    // threads_count below 1 fails with 0x9127a5c4. Returns when every worker waits for work. When
    // the system cannot start every worker, the started ones are stopped and joined and the pool
    // fails with 0x9127a5c5, naming how many started.
    explicit ThreadPool(std::int32_t threads_count);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // A list of another length than the thread count fails with 0x999a41c8 before any item
    // starts. Failures of items are gathered into error 0x8c558697: "Exceptions (<n>) in <threads>
    // threads: " then "<k>: 0x<code> '<message>' " for each in the order they were caught. In a
    // child made by fork, a pool of several threads refuses to run (utils/threads_process.h).
    void run(const std::vector<std::function<void()>>& work);

    std::int32_t threadsCount() const { return _threads_count; }

    // Internal (tests): pools made afterwards fail to start their worker `index` and later ones as
    // the system does when it has no room for another thread; -1 restores the system's behaviour.
    static void failThreadStartsFromForTesting(std::int32_t index);

private:
    void startWorker(std::int32_t index);
    void workerLoop(std::int32_t index);
    void waitForWorkers();
    void stopWorkers();

    std::int32_t _threads_count;
    const murn::vultex::util::ThreadsProcess _process;
    std::atomic<bool> _stop{false};
    std::vector<std::thread> _threads;  // the started workers, in index order
    std::vector<bool> _ready;
    std::vector<std::function<void()>> _work;
    std::mutex _mutex;
    std::int32_t _done_count = 0;
    std::condition_variable _work_cv;
    std::condition_variable _done_cv;
    std::mutex _exceptions_mutex;
    std::vector<utils::rassert::Error> _exceptions;
};

}  // namespace qel::modules
