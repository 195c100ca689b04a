// The worker pool and the cores it runs on: workers that wait for a core shared with other work
// leave the runs to the others, workers put on the core of another thread of their pool move to
// a free core, and workers of a pool whose runs rest sleep at once instead of spinning for a
// next run.
#include "cnn/tflite/interpreter/worker_pool.h"
#include "support/busy_cores.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sched.h>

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

// A pool of the caller and one worker, made while the calling thread may use several cores; the
// worker then put on the caller's core by hand, as a scheduler that packs threads may do. The
// cores other than the caller's that the worker ran tasks on within a second of runs.
std::set<int> coresOfAWorkerPutOnTheCallersCore() {
    const std::set<std::string> existing = threadIds();
    WorkerPool pool(2, WorkerPool::SharedCore::kStepOut);
    const OnItsCore pinned;
    const int callers_core = sched_getcpu();
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(static_cast<unsigned>(callers_core), &one);
    for (const std::string& id : threadIds())
        if (!existing.count(id)) sched_setaffinity(std::stoi(id), sizeof one, &one);
    const auto caller = std::this_thread::get_id();
    std::set<int> cores;
    std::mutex cores_lock;
    const auto start = Clock::now();
    while (Clock::now() - start < std::chrono::seconds(1)) {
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

// The workers' time on a core in the milliseconds after each of 50 runs, in which the calling
// thread sleeps. Each run's four tasks wait for one another (for a second at most), so that every
// worker is awake in it and none wakes late into the time measured. Only the pool's threads
// count: threads the process had before (a threaded BLAS's, started when the program loads, spin
// for a while at first) are left out.
double workersMicrosecondsBetweenRuns(bool rest) {
    const std::set<std::string> existing = threadIds();
    WorkerPool pool(4);
    double microseconds = 0;
    for (int i = 0; i < 50; ++i) {
        std::atomic<int> arrived{0};
        pool.run(4, [&](int) {
            arrived.fetch_add(1);
            const auto end = Clock::now() + std::chrono::seconds(1);
            while (arrived.load() < 4 && Clock::now() < end) std::this_thread::yield();
        });
        if (rest) pool.rest();
        const double before = newThreadsCoreMicroseconds(existing);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        microseconds += newThreadsCoreMicroseconds(existing) - before;
    }
    return microseconds;
}

// On a loaded machine one attempt may show no difference (spinning workers that get no core spin
// little). Workers that spin after a rest show none in any attempt.
TEST(WorkerPoolCoresThreaded, WorkersOfRestingRunsSleepAtOnce) {
    std::string attempts;
    for (int attempt = 0; attempt < 5; ++attempt) {
        const double resting = workersMicrosecondsBetweenRuns(true);
        const double spinning = workersMicrosecondsBetweenRuns(false);
        if (resting < spinning / 4) return;
        attempts += " " + std::to_string(resting) + " against " + std::to_string(spinning) + ";";
    }
    ADD_FAILURE() << "the workers' microseconds on a core after resting and after spinning runs:" << attempts;
}

}  // namespace
