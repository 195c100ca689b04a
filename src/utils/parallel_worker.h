#pragma once
// A fixed set of worker threads that runs one indexed work item per thread on each call: item i
// runs on thread i, and run() returns when every item has finished, raising one engine error
// that lists all failures of the run. The threads start with the worker and wait between runs;
// a worker of one thread starts none and runs its item on the caller's thread.
// Thread-safety: one call of run() or the destructor at a time; calls from several threads
// must be ordered (by a lock the caller holds).
// Items run in parallel with no lock held; items that share data protect it themselves.
#include <boost/function.hpp>

#include <cstdint>
#include <memory>
#include <vector>

namespace murn::vultex::util {

class ParallelWorker {
public:
    // Fails for 0 or fewer threads (0x9127a5c4) and for more than 1024 (0x6b2e91d4) before starting
    // any; returns once every thread waits for work.
    explicit ParallelWorker(std::int32_t threads_count);
    // Stops and joins every thread; a thread in the middle of an item finishes it first.
    ~ParallelWorker();
    ParallelWorker(const ParallelWorker&) = delete;
    ParallelWorker& operator=(const ParallelWorker&) = delete;

    // `work` must hold one item per thread (else 0x999a41c8, nothing runs). With several
    // threads, failures of the items are gathered into one error (0x8c558697); with one, the
    // item's exception passes unchanged. The copied items are released before run() returns. In a
    // child made by fork, a worker of several threads refuses to run (utils/threads_process.h).
    void run(const std::vector<boost::function<void()>>& work);
    std::int32_t threads() const { return _threads_count; }

private:
    struct Threads;

    const std::int32_t _threads_count;
    std::unique_ptr<Threads> _threads;  // none for a worker of one thread
};

}  // namespace murn::vultex::util
