#include "cnn/tflite/interpreter/worker_pool.h"

#include <algorithm>
#include <chrono>

namespace qel::tflite {

namespace {

constexpr std::chrono::microseconds kSpinTime(100);

// State word: generation (bits 40..63), task count (bits 20..39), next task (bits 0..19). A
// run has at most kMaxBatch tasks, and each thread moves `next` past the count at most twice
// per run, so `next` never carries into the count.
constexpr int kFieldBits = 20;
constexpr std::uint64_t kFieldMask = (std::uint64_t(1) << kFieldBits) - 1;
constexpr int kMaxBatch = 1 << 16;

std::uint64_t generationOf(std::uint64_t state) { return state >> (2 * kFieldBits); }
int countOf(std::uint64_t state) { return static_cast<int>((state >> kFieldBits) & kFieldMask); }
int nextOf(std::uint64_t state) { return static_cast<int>(state & kFieldMask); }

}  // namespace

WorkerPool::WorkerPool(int threads) {
    for (int i = 1; i < threads; ++i) workers_.emplace_back([this] { work(); });
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        stop_.store(true);
    }
    wake_.notify_all();
    for (std::thread& worker : workers_) worker.join();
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
    for (int first = 0; first < count; first += kMaxBatch) runBatch(first, std::min(kMaxBatch, count - first), task);
}

void WorkerPool::runBatch(int first, int count, const std::function<void(int)>& task) {
    // The last run's tasks are all claimed and finished: nobody reads these until the state
    // below announces the new run.
    task_.store(&task);
    first_.store(first);
    pending_.store(count);
    const std::uint64_t generation = generationOf(state_.load()) + 1;
    state_.store((generation << (2 * kFieldBits)) | (static_cast<std::uint64_t>(count) << kFieldBits));
    if (sleeping_.load() > 0) {
        // A worker between its last look at the state and its wait holds the lock.
        { std::lock_guard<std::mutex> guard(lock_); }
        wake_.notify_all();
    }
    drain();
    if (spinUntil([this] { return pending_.load() == 0; })) return;
    std::unique_lock<std::mutex> lock(lock_);
    caller_waiting_.store(true);
    done_.wait(lock, [this] { return pending_.load() == 0; });
    caller_waiting_.store(false);
}

void WorkerPool::drain() {
    for (;;) {
        const std::uint64_t claim = state_.fetch_add(1);
        if (nextOf(claim) >= countOf(claim)) return;
        // The claimed task keeps its run going, so the run's function is still the current one.
        (*task_.load())(first_.load() + nextOf(claim));
        if (pending_.fetch_sub(1) == 1 && caller_waiting_.load()) {
            { std::lock_guard<std::mutex> guard(lock_); }
            done_.notify_all();
        }
    }
}

void WorkerPool::work() {
    std::uint64_t seen = 0;
    auto moved = [&] { return stop_.load() || generationOf(state_.load()) != seen; };
    while (!stop_.load()) {
        const std::uint64_t generation = generationOf(state_.load());
        if (generation != seen) {
            seen = generation;
            drain();
            continue;
        }
        if (spinUntil(moved)) continue;
        std::unique_lock<std::mutex> lock(lock_);
        ++sleeping_;
        wake_.wait(lock, moved);
        --sleeping_;
    }
}

}  // namespace qel::tflite
