#pragma once
// The threads one interpreter uses inside an invoke: `threads - 1` workers plus the calling
// thread share the tasks of each run. One caller at a time; the workers stop and are joined
// when the pool is destroyed. A caller may have its runs use fewer of the threads (when other
// work holds the rest of the cores). Each thread first takes the tasks of its own share of a
// run, in order (so that the rows it wrote for one operator are the rows it reads for the
// next), then takes over what is left of the others' from their ends. An invoke runs many
// short operators in a row, so tasks are claimed without a lock, and workers and the caller spin
// briefly for the next run (or the last task) before they sleep; an interpreter's workers watch
// for the next invoke (rest).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "utils/threads_process.h"

namespace qel::tflite {

class CoreWait;
class ThreadCores;

class WorkerPool {
public:
    // What a worker does when it finds that it waits for its core (other work shares it, in
    // samples a few milliseconds apart, two in a row): keep taking tasks, or leave the runs to
    // the others for a while. The latter suits many short runs, as an invoke's operators: a
    // worker switched out in the middle of a task holds back the end of every run it takes part
    // in. A worker that leaves finds first whether a thread of its own pool shares the core (the
    // scheduler packed them together): it then keeps to the cores (of those the pool's creator
    // could use) that its pool's threads do not run on, and stays in the runs; it is free again
    // once it steps out.
    enum class SharedCore { kKeepWorking, kStepOut };

    explicit WorkerPool(int threads, SharedCore shared_core = SharedCore::kKeepWorking);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Threads that runs use: the calling thread and the first threads() - 1 workers.
    int threads() const { return threads_.load(); }
    int capacity() const { return static_cast<int>(workers_.size()) + 1; }
    // The threads later runs use, between 1 and capacity(); called between runs.
    void setThreads(int count);
    // Runs task(0) ... task(count - 1) and returns when all have finished. Tasks must not throw.
    // In a child made by fork, the pool refuses to run, before any task (utils/threads_process.h).
    void run(int count, const std::function<void(int)>& task);
    // The thread running the calling task: 0 for the thread that called run(), i for the i-th
    // worker (below threads()); 0 outside any pool's run. A task may keep data of its thread (the
    // scratch buffers of a layer) in the slot it names: no other thread uses that slot during
    // the run, and the same thread comes back to it for its share of the next run.
    static int currentThread();
    // No run follows at once (an invoke ended): the workers go straight to watching for the
    // next run instead of spinning for it first. Workers of a pool whose runs rest (an
    // interpreter's) watch for a while, yielding their cores between looks, wherever others
    // would sleep: waking a sleeping worker takes the caller tens of microseconds, and the
    // worker comes later still, while a watching one comes within microseconds, so an
    // interpreter invoked again soon (the next frame, the next face) starts with all its
    // threads. A watch ends early on a core that other work wants (a yield lets another thread
    // run) and once another pool starts a run, so that the many pools of a pipeline never crowd
    // the cores. A pool with more threads than the cores its creator may use never watches: its
    // watchers could only share the cores of the threads at work.
    void rest();
    // How long workers watch for a next run before they sleep.
    static constexpr std::chrono::milliseconds kWatchTime{20};

    // Where the threads' time goes, for a benchmark's breakdown of an invoke (off by default):
    // the time the threads spent in tasks, and the thread time the runs took (each run's wall
    // time once for every thread it was shared out to); the difference is the time threads came
    // late to a run or waited at its end for the others' tasks.
    struct Times {
        double task_ms = 0, thread_ms = 0;
    };
    void setTimed(bool timed) { timed_.store(timed); }
    // The times of the runs since the last call (between runs).
    Times takeTimes();

private:
    // One thread's share of the current run: its end (high half) and next unclaimed task (low
    // half). A claim is one fetch_add; the run a claimed task belongs to is still going, so
    // the function read after the claim is that run's.
    struct alignas(64) Share {
        std::atomic<std::uint64_t> range{0};
        std::atomic<int> core{-1};             // where its thread last came to a run
        std::atomic<bool> stepped_out{false};  // its worker leaves the runs to the others
        bool in_run = false;                   // the caller's note while it shares a run out
    };

    void work(int home, ThreadCores cores);
    // A worker's samples of its core so far: how many in a row found it shared, and how long
    // its next step out lasts.
    struct StepOuts;
    // When samples of `core` find it shared a few times in a row: moves off the cores of the
    // pool's other threads if one of them shares it, else leaves the runs to the others for the
    // step out's time (or until the pool stops) and doubles that time for the next one.
    void stepOutIfShared(int home, CoreWait& core, ThreadCores& cores, StepOuts& step_outs);
    // The cores the pool's threads but `home`'s (and those stepped out) last came to a run on.
    std::vector<int> othersCores(int home) const;
    // Runs tasks of the current run until none is left, from share `home` first.
    void drain(int home);
    // Spins until done() holds or the spin time is over; true if it holds.
    template <class Done> static bool spinUntil(Done done);
    // Looks whether done() holds, yielding the core between looks, until it does (true), the
    // watch time is over or a yield lets other work run (false, unless done() then holds).
    template <class Done> static bool watchUntil(Done done);

    std::unique_ptr<Share[]> shares_;
    const SharedCore shared_core_;
    std::atomic<int> threads_;
    alignas(64) std::atomic<int> pending_{0};
    std::atomic<bool> caller_waiting_{false};
    alignas(64) std::atomic<unsigned> generation_{0};  // moves on with every run
    std::atomic<unsigned> rested_{~0u};                // the run after which the runs rest
    std::atomic<bool> rests_{false};                   // the caller has rested runs (it invokes)
    bool own_cores_ = false;  // each thread may have a core of its own (set before the workers start)
    std::atomic<const std::function<void(int)>*> task_{nullptr};
    std::atomic<int> sleeping_{0};
    std::atomic<bool> stop_{false};
    std::atomic<bool> timed_{false};
    // On a line of its own: every worker updates it at every run, and the generation's line is
    // the one they spin on.
    alignas(64) std::atomic<int> draining_{0};  // workers inside drain()
    std::atomic<std::int64_t> task_ns_{0};
    std::int64_t thread_ns_ = 0;  // the caller's
    std::mutex lock_;  // only for sleeping and waking
    std::condition_variable wake_;
    std::condition_variable done_;
    std::condition_variable resumed_;  // the workers left out of runs wait here
    std::vector<std::thread> workers_;
    const murn::vultex::util::ThreadsProcess process_;
};

// Runs task(0) ... task(count - 1) on `pool`, or one after another on the calling thread when it
// is null. Tasks may throw: on a pool the others still run, and the exception of the
// lowest-numbered failing task is raised once all have finished; on the calling thread the
// first failure ends the run.
void runEach(WorkerPool* pool, int count, const std::function<void(int)>& task);

}  // namespace qel::tflite
