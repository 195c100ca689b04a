// Parallel worker: the cost of one run (dispatch to N threads and the wait) against starting
// N fresh threads per call, and the scaling of a trivially parallel job from 1 to N threads.
#include <benchmark/benchmark.h>

#include <cmath>
#include <thread>
#include <vector>

#include "utils/parallel_worker.h"

using murn::vultex::util::ParallelWorker;
using Work = std::vector<boost::function<void()>>;

namespace {

void setItemCounter(benchmark::State& state, int threads) {
    state.counters["per_item"] = benchmark::Counter(static_cast<double>(state.iterations()) * threads,
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_WorkerDispatch(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    ParallelWorker worker(threads);
    const Work work(static_cast<std::size_t>(threads), [] {});
    for (auto _ : state) worker.run(work);
    setItemCounter(state, threads);
}

// Peer: a thread per item, started and joined on every call.
void BM_SpawnPerCallDispatch(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    std::vector<std::thread> pool;
    for (auto _ : state) {
        for (int i = 0; i < threads; ++i) pool.emplace_back([] {});
        for (auto& thread : pool) thread.join();
        pool.clear();
    }
    setItemCounter(state, threads);
}

// A fixed amount of arithmetic split evenly over the items; each item writes its own slot.
constexpr long kJobSize = 1L << 24;

struct alignas(64) Slot {
    double sum = 0;
};

void BM_WorkerScaling(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    ParallelWorker worker(threads);
    std::vector<Slot> slots(static_cast<std::size_t>(threads));
    Work work;
    for (int i = 0; i < threads; ++i)
        work.push_back([&slots, i, threads] {
            double sum = 0;
            for (long k = kJobSize * i / threads; k < kJobSize * (i + 1) / threads; ++k)
                sum += std::sqrt(static_cast<double>(k));
            slots[static_cast<std::size_t>(i)].sum = sum;
        });
    for (auto _ : state) {
        worker.run(work);
        benchmark::DoNotOptimize(slots.data());
    }
}

const int kMaxThreads = static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));

BENCHMARK(BM_WorkerDispatch)->RangeMultiplier(2)->Range(2, kMaxThreads)->UseRealTime();
BENCHMARK(BM_SpawnPerCallDispatch)->RangeMultiplier(2)->Range(2, kMaxThreads)->UseRealTime();
BENCHMARK(BM_WorkerScaling)->DenseRange(1, kMaxThreads)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
