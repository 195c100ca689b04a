// What the interpreter's worker pool costs a run by itself: runs of tasks that do nothing, back
// to back as an invoke's steps follow each other, then the rest that ends an invoke. Run it under
// `taskset -c 0-3` for 4 threads on 4 cores.
#include "cnn/tflite/interpreter/worker_pool.h"

#include <benchmark/benchmark.h>

namespace {

constexpr int kRunsPerInvoke = 70;  // about the steps of the back detector

// range(0): tasks a run, range(1): threads.
void WorkerPoolRuns(benchmark::State& state) {
    qel::tflite::WorkerPool pool(static_cast<int>(state.range(1)), qel::tflite::WorkerPool::SharedCore::kStepOut);
    const int tasks = static_cast<int>(state.range(0));
    for (auto _ : state) {
        for (int r = 0; r < kRunsPerInvoke; ++r) pool.run(tasks, [](int i) { benchmark::DoNotOptimize(i); });
        pool.rest();
    }
    // The wall time of one run.
    state.counters["run"] = benchmark::Counter(static_cast<double>(state.iterations()) * kRunsPerInvoke,
                                               benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(WorkerPoolRuns)->ArgNames({"tasks", "threads"})->Args({4, 4})->Args({32, 4})->UseRealTime();

}  // namespace
