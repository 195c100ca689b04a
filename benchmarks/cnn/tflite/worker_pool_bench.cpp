// What the interpreter's worker pool costs a run by itself: runs of tasks that do nothing, back
// to back as an invoke's steps follow each other, then the rest that ends an invoke. Run it under
// `taskset -c 0-3` for 4 threads on 4 cores.
#include "cnn/tflite/interpreter/worker_pool.h"

#include <benchmark/benchmark.h>

#include <array>
#include <chrono>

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

// When each thread of a pool of four comes to the first run of an invoke, after the caller
// worked range(0) microseconds since the last invoke (on one thread, say): the mean delay of the
// caller's first task (waking the workers holds it back) and of the workers' first tasks after
// the run began. Each thread's task spins 50 microseconds.
void WorkerPoolFirstRunAfterAPause(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    qel::tflite::WorkerPool pool(4, qel::tflite::WorkerPool::SharedCore::kStepOut);
    const auto spin = [](std::chrono::microseconds time) {
        const auto end = Clock::now() + time;
        while (Clock::now() < end) {
        }
    };
    double caller_us = 0, workers_us = 0;
    for (auto _ : state) {
        spin(std::chrono::microseconds(state.range(0)));
        const auto start = Clock::now();
        std::array<double, 4> came{};
        pool.run(4, [&](int) {
            came[static_cast<std::size_t>(qel::tflite::WorkerPool::currentThread())] =
                std::chrono::duration<double, std::micro>(Clock::now() - start).count();
            spin(std::chrono::microseconds(50));
        });
        pool.rest();
        caller_us += came[0];
        workers_us += (came[1] + came[2] + came[3]) / 3;
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["caller_us"] = caller_us / runs;
    state.counters["workers_us"] = workers_us / runs;
}

BENCHMARK(WorkerPoolFirstRunAfterAPause)->ArgName("pause_us")->Arg(1000)->Arg(4000)->UseRealTime();

}  // namespace
