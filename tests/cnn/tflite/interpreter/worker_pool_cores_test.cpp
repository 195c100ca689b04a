// The worker pool and the cores it runs on: workers that wait for a core shared with other work
// leave the runs to the others, workers put on the core of another thread of their pool move to
// a free core, and workers of a pool whose runs rest watch for a next run without holding their
// cores from other work, then sleep.
#include "cnn/tflite/interpreter/worker_pool.h"
#include "support/busy_cores.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>

using namespace qel::tflite;
using Clock = std::chrono::steady_clock;

namespace {

// The calling thread on the core it runs on until the end of the scope; threads it starts
// meanwhile stay there too.
class OnItsCore {
public:
    OnItsCore() {
        sched_getaffinity(0, sizeof before_, &before_);
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(static_cast<unsigned>(sched_getcpu()), &one);
        sched_setaffinity(0, sizeof one, &one);
    }
    ~OnItsCore() { sched_setaffinity(0, sizeof before_, &before_); }
    OnItsCore(const OnItsCore&) = delete;
    OnItsCore& operator=(const OnItsCore&) = delete;

private:
    cpu_set_t before_;
};

void workFor(std::chrono::microseconds time) {
    const auto end = Clock::now() + time;
    while (Clock::now() < end) {
    }
}

// The share of the tasks that the workers ran, over 700 milliseconds of runs after a start, with
// the pool and its caller on one core that a spinning thread shares.
double workersShareOnASharedCore(WorkerPool::SharedCore shared_core) {
    const OnItsCore pinned;
    const test_support::BusyCores busy(1);
    WorkerPool pool(4, shared_core);
    const auto caller = std::this_thread::get_id();
    const auto start = Clock::now();
    std::atomic<int> by_workers{0};
    int counted = 0;
    for (auto now = start; now - start < std::chrono::milliseconds(1000); now = Clock::now()) {
        const bool counts = now - start > std::chrono::milliseconds(300);
        pool.run(16, [&](int) {
            workFor(std::chrono::microseconds(20));
            if (counts && std::this_thread::get_id() != caller) ++by_workers;
        });
        counted += counts ? 16 : 0;
    }
    return counted ? double(by_workers.load()) / counted : 1.0;
}

TEST(WorkerPoolCoresThreaded, WorkersThatWaitForTheirCoreLeaveTheRunsToTheCaller) {
    const double stepping_out = workersShareOnASharedCore(WorkerPool::SharedCore::kStepOut);
    const double keeping_on = workersShareOnASharedCore(WorkerPool::SharedCore::kKeepWorking);
    std::printf("workers' share of the tasks: %.3f stepping out, %.3f keeping on\n", stepping_out, keeping_on);
    // Each worker still runs a few milliseconds of tasks between its steps out, more of them when
    // other work shares the core too; the workers that keep on take their part (less of it on a
    // loaded machine).
    EXPECT_LT(stepping_out, 0.2);
    EXPECT_LT(stepping_out * 2, keeping_on);
}

// The ids of the process's threads.
std::set<std::string> threadIds() {
    std::set<std::string> ids;
    DIR* tasks = opendir("/proc/self/task");
    while (const dirent* task = tasks ? readdir(tasks) : nullptr) {
        if (task->d_name[0] != '.') ids.insert(task->d_name);
    }
    if (tasks) closedir(tasks);
    return ids;
}

// The threads but `existing` ones on the core of the calling thread (an OnItsCore keeps it there).
void putNewThreadsOnCallersCore(const std::set<std::string>& existing) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(static_cast<unsigned>(sched_getcpu()), &one);
    for (const std::string& id : threadIds())
        if (!existing.count(id)) sched_setaffinity(std::stoi(id), sizeof one, &one);
}

// A pool of the caller and one worker, made while the calling thread may use several cores; the
// worker then put on the caller's core by hand, as a scheduler that packs threads may do. The
// cores other than the caller's that the worker ran tasks on, from runs until it has run one there
// or for ten seconds: on a loaded machine the caller may finish many runs alone before the worker
// is given a core.
std::set<int> coresOfAWorkerPutOnTheCallersCore() {
    const std::set<std::string> existing = threadIds();
    WorkerPool pool(2, WorkerPool::SharedCore::kStepOut);
    const OnItsCore pinned;
    const int callers_core = sched_getcpu();
    putNewThreadsOnCallersCore(existing);
    const auto caller = std::this_thread::get_id();
    std::set<int> cores;
    std::mutex cores_lock;
    const auto start = Clock::now();
    while (Clock::now() - start < std::chrono::seconds(10) && cores.empty()) {
        pool.run(8, [&](int) {
            workFor(std::chrono::microseconds(50));
            const int core = sched_getcpu();
            if (std::this_thread::get_id() == caller || core == callers_core) return;
            const std::lock_guard<std::mutex> guard(cores_lock);
            cores.insert(core);
        });
    }
    return cores;
}

TEST(WorkerPoolCoresThreaded, AWorkerOnItsCallersCoreMovesToAnotherCore) {
    cpu_set_t allowed;
    sched_getaffinity(0, sizeof allowed, &allowed);
    if (CPU_COUNT(&allowed) < 2) GTEST_SKIP() << "needs two cores";
    EXPECT_FALSE(coresOfAWorkerPutOnTheCallersCore().empty());
}

// The time on a core of the process's threads other than `existing` ones, in microseconds, from
// the kernel's scheduler statistics of each thread.
double newThreadsCoreMicroseconds(const std::set<std::string>& existing) {
    double sum = 0;
    for (const std::string& id : threadIds()) {
        if (existing.count(id)) continue;
        std::ifstream statistics("/proc/self/task/" + id + "/schedstat");
        double nanoseconds = 0;
        if (statistics >> nanoseconds) sum += nanoseconds / 1000;
    }
    return sum;
}

// The cores the calling thread may use.
int allowedCores() {
    cpu_set_t allowed;
    return sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 0;
}

// Threads of a pool whose workers may watch: up to four, no more than the cores.
int watchingPoolThreads() { return std::min(4, allowedCores()); }

// A run of `pool` whose tasks wait for one another (for a second at most), so that every worker
// is awake in it and none wakes late into a time measured after it; the runs of a pool that
// rests them rest before and after it, as an interpreter's invokes do.
void runWithEveryWorker(WorkerPool& pool, bool rest = true) {
    if (rest) pool.rest();
    std::atomic<int> arrived{0};
    pool.run(pool.threads(), [&](int) {
        arrived.fetch_add(1);
        const auto end = Clock::now() + std::chrono::seconds(1);
        while (arrived.load() < pool.threads() && Clock::now() < end) std::this_thread::yield();
    });
    if (rest) pool.rest();
}

// The workers of a rested pool, seen watching for the next run, are put on the core of the
// calling thread, which then works for 5 ms: their time on that core against the caller's (from
// the kernel's scheduler statistics of each thread), so that other work sharing the core counts
// for neither. -1 when they were not watching in the 3 ms after the rest (other work kept them
// off their cores), which tells nothing.
double watchersTimeBesideTheCaller() {
    const std::set<std::string> existing = threadIds();
    WorkerPool pool(watchingPoolThreads());
    runWithEveryWorker(pool);
    const double before = newThreadsCoreMicroseconds(existing);
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    if (newThreadsCoreMicroseconds(existing) - before < 1500) return -1;
    const OnItsCore pinned;
    putNewThreadsOnCallersCore(existing);
    const auto callersNanoseconds = [] {
        std::ifstream statistics("/proc/thread-self/schedstat");
        double ran = -1;
        statistics >> ran;
        return ran;
    };
    const double caller_before = callersNanoseconds(), workers_before = newThreadsCoreMicroseconds(existing);
    workFor(std::chrono::milliseconds(5));
    const double caller = callersNanoseconds() - caller_before;
    const double workers = newThreadsCoreMicroseconds(existing) - workers_before;
    return caller_before < 0 || caller <= 0 ? -1 : workers * 1000 / caller;
}

// Watching workers give their core to the thread that wants it (spinning ones would take as
// much of it as the caller each). A watcher switched in at a bad moment may take a little: one
// attempt in five is enough.
TEST(WorkerPoolCoresThreaded, WorkersWatchingForARunLeaveTheirCoreToOtherWork) {
    if (watchingPoolThreads() < 2) GTEST_SKIP() << "needs two cores";
    ASSERT_GE(WorkerPool::kWatchTime, std::chrono::milliseconds(20)) << "the work measured must fall within the watch";
    bool told = false;
    std::string attempts;
    for (int attempt = 0; attempt < 5; ++attempt) {
        const double share = watchersTimeBesideTheCaller();
        told = told || share >= 0;
        if (share >= 0 && share < 0.1) return;
        attempts += " " + std::to_string(share);
    }
    if (!told) GTEST_SKIP() << "the workers never watched after a rest, or the system keeps no scheduler statistics";
    ADD_FAILURE() << "the watching workers' time on the caller's core against the caller's:" << attempts;
}

struct QuietCase {
    const char* name;
    bool rest;
    bool another_pool_runs;
    bool more_threads_than_cores;  // else the workers are first seen watching after a rest
    std::chrono::milliseconds after;
};

// The new threads' time on a core over 20 ms, from `after` past a run of a pool (rested or not,
// and maybe followed by a run of another pool), against the 20 ms a worker watching on a free
// core takes. Only the pools' threads count: threads the process had before (a threaded BLAS's,
// started when the program loads, spin for a while at first) are left out. -1 when a rested
// pool's workers were not watching in the 5 ms after the rest (other work kept them off their
// cores), which tells nothing.
double workersMicrosecondsAfter(const QuietCase& c) {
    const std::set<std::string> existing = threadIds();
    WorkerPool pool(c.more_threads_than_cores ? allowedCores() + 1 : watchingPoolThreads()), another(2);
    runWithEveryWorker(pool, c.rest);
    if (c.rest && !c.more_threads_than_cores) {
        const double before = newThreadsCoreMicroseconds(existing);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (newThreadsCoreMicroseconds(existing) - before < 2500) return -1;
    }
    if (c.another_pool_runs) another.run(2, [](int) {});
    std::this_thread::sleep_for(c.after);
    const double before = newThreadsCoreMicroseconds(existing);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return newThreadsCoreMicroseconds(existing) - before;
}

TEST(WorkerPoolCoresThreaded, WorkersSleepUnlessTheyWatchForTheNextRunOfTheLatestPoolAfterARest) {
    if (watchingPoolThreads() < 2) GTEST_SKIP() << "needs two cores";
    const QuietCase cases[] = {
        {"runs that do not rest: workers sleep after spinning briefly", false, false, false, std::chrono::milliseconds(2)},
        {"rested runs: workers sleep once the watch is over", true, false, false, WorkerPool::kWatchTime},
        {"another pool started a run: workers sleep", true, true, false, std::chrono::milliseconds(2)},
        {"more threads than cores: workers of rested runs sleep after spinning briefly", true, false, true,
         std::chrono::milliseconds(2)},
    };
    // Other work on the machine may hold the workers back from sleeping for a while: one attempt
    // in five is enough.
    std::string untold;
    for (const QuietCase& c : cases) {
        bool quiet = false, told = false;
        std::string attempts;
        for (int attempt = 0; attempt < 5 && !quiet; ++attempt) {
            const double microseconds = workersMicrosecondsAfter(c);
            told = told || microseconds >= 0;
            quiet = microseconds >= 0 && microseconds < 2000;
            attempts += " " + std::to_string(microseconds);
        }
        if (told)
            EXPECT_TRUE(quiet) << c.name << ": the workers' microseconds on a core:" << attempts;
        else
            untold += std::string(" ") + c.name + ";";
    }
    if (!untold.empty()) GTEST_SKIP() << "the workers never watched after a rest in:" << untold;
}

}  // namespace
