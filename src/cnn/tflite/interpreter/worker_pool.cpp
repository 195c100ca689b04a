#include "cnn/tflite/interpreter/worker_pool.h"

#include "cnn/tflite/interpreter/core_wait.h"
#include "cnn/tflite/interpreter/thread_cores.h"

#include <algorithm>
#include <chrono>
#include <exception>

namespace qel::tflite {

namespace {

constexpr std::chrono::microseconds kSpinTime(100);
// A yield that kept the worker off its core this long let other work run (on a free core one
// takes a microsecond or two, and interrupts never took 0.2 ms): a watch on that core ends.
constexpr std::chrono::microseconds kWantedCoreYield(250);
// A worker steps out for the shortest time first, then twice as long each time it finds its
// core still shared, up to the longest, until a sample finds it on a core of its own: other work
// may leave soon, or keep the core.
constexpr std::chrono::milliseconds kShortestStepOut(10);
constexpr std::chrono::milliseconds kLongestStepOut(320);
// Samples in a row that must find the core shared before a worker first steps out. One alone is
// often a moment's crowding by the process's own threads, as a capture's many pools start and end
// their runs: stepping out for 10 ms on it cost a four-thread capture on idle cores about a tenth
// of its time. Other work that holds the core is still there at the next sample.
constexpr int kSharedSamplesToStepOut = 2;

// A share's range: end in the high half, next task in the low half. Its owner claims from the
// front (`next` up), the others from the back (`end` down). `next` only moves past `end` by an
// owner's claim that found it below `end` just before, once per run, so it never carries into
// `end`.
std::uint64_t rangeOf(int begin, int end) { return (std::uint64_t(unsigned(end)) << 32) | unsigned(begin); }
std::uint32_t nextOf(std::uint64_t range) { return static_cast<std::uint32_t>(range); }
std::uint32_t endOf(std::uint64_t range) { return static_cast<std::uint32_t>(range >> 32); }

// The next task of a share, claimed by its owner; -1 when none is left.
int claimFront(std::atomic<std::uint64_t>& range) {
    std::uint64_t claim = range.load();
    if (nextOf(claim) >= endOf(claim)) return -1;
    claim = range.fetch_add(1);
    return nextOf(claim) < endOf(claim) ? static_cast<int>(nextOf(claim)) : -1;
}

// The last task of a share, claimed by another thread; -1 when none is left.
int claimBack(std::atomic<std::uint64_t>& range) {
    std::uint64_t claim = range.load();
    while (nextOf(claim) < endOf(claim)) {
        const int last = static_cast<int>(endOf(claim)) - 1;
        if (range.compare_exchange_weak(claim, rangeOf(static_cast<int>(nextOf(claim)), last))) return last;
    }
    return -1;
}

// The pool thread that runs the tasks on this thread now (WorkerPool::currentThread).
thread_local int running_thread = 0;

// Of the pools this library made, the one that started a run last: only its workers watch for
// a next run.
std::atomic<const WorkerPool*> latest_pool{nullptr};

std::int64_t nanosecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

WorkerPool::WorkerPool(int threads, SharedCore shared_core)
    : shares_(std::make_unique<Share[]>(static_cast<std::size_t>(threads < 1 ? 1 : threads))),
      shared_core_(shared_core),
      threads_(threads < 1 ? 1 : threads) {
    const ThreadCores cores = ThreadCores::ofCallingThread();
    own_cores_ = threads_.load() <= cores.count();
    for (int i = 1; i < threads; ++i) workers_.emplace_back([this, i, cores] { work(i, cores); });
}

void WorkerPool::setThreads(int count) {
    count = std::clamp(count, 1, capacity());
    const int before = threads_.load();
    if (count == before) return;
    {
        std::lock_guard<std::mutex> guard(lock_);
        threads_.store(count);
    }
    if (count > before) {
        resumed_.notify_all();
        return;
    }
    // A worker that entered its drain of the last run under the higher count may still be
    // looking over the shares: wait until it has left, so that the next run's tasks go only to
    // the threads now set. Workers entering later read the new count.
    while (draining_.load() > 0) std::this_thread::yield();
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        stop_.store(true);
    }
    wake_.notify_all();
    resumed_.notify_all();
    for (std::thread& worker : workers_) worker.join();
}

template <class Done>
bool WorkerPool::watchUntil(Done done) {
    auto now = std::chrono::steady_clock::now();
    const auto end = now + kWatchTime;
    for (;;) {
        if (done()) return true;
        if (now > end) return false;
        std::this_thread::yield();
        const auto before = now;
        now = std::chrono::steady_clock::now();
        // Another thread ran meanwhile: the core is wanted.
        if (now - before > kWantedCoreYield) return done();
    }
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
    if (count <= 0) return;
    process_.requireHere("the network's worker threads");
    const bool timed = timed_.load(std::memory_order_relaxed);
    const auto start = timed ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point();
    // The last run's tasks are all claimed and finished: nobody runs a task until a share
    // below holds one.
    task_.store(&task);
    pending_.store(count);
    if (latest_pool.load(std::memory_order_relaxed) != this) latest_pool.store(this, std::memory_order_relaxed);
    // The tasks go to the threads taking part, in order. A worker stepping out meanwhile leaves
    // its share to the others; one stepping back in takes what is left of theirs.
    const int n = threads();
    int taking = 0;
    for (int s = 0; s < n; ++s) {
        shares_[s].in_run = !shares_[s].stepped_out.load();
        taking += shares_[s].in_run;
    }
    for (int s = 0, k = 0; s < n; ++s) {
        const int begin = int(std::int64_t(count) * k / taking);
        k += shares_[s].in_run;
        shares_[s].range.store(rangeOf(begin, int(std::int64_t(count) * k / taking)));
    }
    generation_.fetch_add(1);
    if (sleeping_.load() > 0) {
        // A worker between its last look at the generation and its wait holds the lock.
        { std::lock_guard<std::mutex> guard(lock_); }
        wake_.notify_all();
    }
    drain(0);
    if (!spinUntil([this] { return pending_.load() == 0; })) {
        std::unique_lock<std::mutex> lock(lock_);
        caller_waiting_.store(true);
        done_.wait(lock, [this] { return pending_.load() == 0; });
        caller_waiting_.store(false);
    }
    if (timed) thread_ns_ += nanosecondsSince(start) * taking;
}

WorkerPool::Times WorkerPool::takeTimes() {
    Times times;
    times.task_ms = double(task_ns_.exchange(0)) * 1e-6;
    times.thread_ms = double(thread_ns_) * 1e-6;
    thread_ns_ = 0;
    return times;
}

int WorkerPool::currentThread() { return running_thread; }

void WorkerPool::drain(int home) {
    // Workers beyond the run's threads leave its tasks to the others.
    const int n = threads();
    if (home >= n) return;
    // A thread may be in a run of another pool (a task of it calling this one): its number there
    // comes back when this run's tasks are done.
    struct RunningThread {
        const int outer = running_thread;
        explicit RunningThread(int home) { running_thread = home; }
        ~RunningThread() { running_thread = outer; }
    } running(home);
    shares_[home].core.store(currentCore(), std::memory_order_relaxed);
    // The tasks done and their time are counted here and handed over once, at the end: every
    // update of a counter the threads share moves its cache line between their cores.
    const bool timed = timed_.load(std::memory_order_relaxed);
    int done = 0;
    std::int64_t task_ns = 0;
    // Its own share from the front, then what is left of the others' from their backs, its left
    // neighbour's first. What a thread takes over then lies next to its own tasks, in one piece,
    // and its owner keeps the front in one piece: the rows each thread writes for one operator
    // stay mostly those it reads for the next. (Taken from the front, in turn with the owner, a
    // share's rows alternated between the two threads.)
    for (int i = 0; i < n; ++i) {
        std::atomic<std::uint64_t>& range = shares_[(home + n - i) % n].range;
        for (int task; (task = i == 0 ? claimFront(range) : claimBack(range)) >= 0;) {
            const auto start = timed ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point();
            (*task_.load())(task);
            if (timed) task_ns += nanosecondsSince(start);
            ++done;
        }
    }
    if (done == 0) return;
    if (timed) task_ns_.fetch_add(task_ns);
    if (pending_.fetch_sub(done) == done && caller_waiting_.load()) {
        { std::lock_guard<std::mutex> guard(lock_); }
        done_.notify_all();
    }
}

void WorkerPool::rest() {
    rested_.store(generation_.load());
    rests_.store(true, std::memory_order_relaxed);
}

std::vector<int> WorkerPool::othersCores(int home) const {
    std::vector<int> cores;
    for (int s = 0, n = threads(); s < n; ++s)
        if (s != home && !shares_[s].stepped_out.load())
            cores.push_back(shares_[s].core.load(std::memory_order_relaxed));
    return cores;
}

struct WorkerPool::StepOuts {
    int shared_samples = 0;  // in a row
    std::chrono::milliseconds time = kShortestStepOut;
};

void WorkerPool::stepOutIfShared(int home, CoreWait& core, ThreadCores& cores, StepOuts& step_outs) {
    const CoreWait::Sample sample = core.sample();
    if (sample == CoreWait::Sample::kOwnCore) step_outs = StepOuts();
    if (sample != CoreWait::Sample::kSharedCore || ++step_outs.shared_samples < kSharedSamplesToStepOut) return;
    // Back in, one more sample that finds the core shared steps out again.
    step_outs.shared_samples = kSharedSamplesToStepOut - 1;
    const std::vector<int> others = othersCores(home);
    if (std::find(others.begin(), others.end(), currentCore()) != others.end() && cores.avoid(others)) return;
    cores.release();
    shares_[home].stepped_out.store(true);
    {
        std::unique_lock<std::mutex> lock(lock_);
        resumed_.wait_for(lock, step_outs.time, [this] { return stop_.load(); });
    }
    shares_[home].stepped_out.store(false);
    step_outs.time = std::min(2 * step_outs.time, kLongestStepOut);
}

void WorkerPool::work(int home, ThreadCores cores) {
    CoreWait core;
    StepOuts step_outs;
    unsigned seen = 0;
    auto moved = [&] { return stop_.load() || generation_.load() != seen; };
    auto resting = [&] { return rested_.load() == seen; };
    while (!stop_.load()) {
        if (home >= threads_.load()) {
            // Left out of the runs: no spinning on cores that other work holds.
            std::unique_lock<std::mutex> lock(lock_);
            resumed_.wait(lock, [&] { return stop_.load() || home < threads_.load(); });
            continue;
        }
        const unsigned generation = generation_.load();
        if (generation != seen) {
            seen = generation;
            draining_.fetch_add(1);
            drain(home);
            draining_.fetch_sub(1);
            if (shared_core_ == SharedCore::kStepOut) stepOutIfShared(home, core, cores, step_outs);
            continue;
        }
        if (!resting() && spinUntil([&] { return moved() || resting(); }) && moved()) continue;
        if (own_cores_ && rests_.load(std::memory_order_relaxed) &&
            watchUntil([&] { return moved() || latest_pool.load(std::memory_order_relaxed) != this; }) && moved())
            continue;
        std::unique_lock<std::mutex> lock(lock_);
        ++sleeping_;
        wake_.wait(lock, moved);
        --sleeping_;
    }
}

void runEach(WorkerPool* pool, int count, const std::function<void(int)>& task) {
    if (!pool) {
        for (int i = 0; i < count; ++i) task(i);
        return;
    }
    std::vector<std::exception_ptr> failures(static_cast<std::size_t>(count > 0 ? count : 0));
    pool->run(count, [&](int i) {
        try {
            task(i);
        } catch (...) {
            failures[static_cast<std::size_t>(i)] = std::current_exception();
        }
    });
    for (const std::exception_ptr& failure : failures)
        if (failure) std::rethrow_exception(failure);
}

}  // namespace qel::tflite
