// The cost of the handle checks' live sets on one thread and on eight at once: a root Context made
// and destroyed (QELContext_create + QELContext_destroy), and a block asked for its error
// (QELProcessingBlock_getException + QELException_deleteException), each thread with a block of
// its own or all with one block. Counter pair_ns: the time of one pair as each thread sees it,
// averaged over the threads; with the sets' locks shared by every thread it would grow with the
// thread count.
//   bench_components --benchmark_filter=LiveSets --benchmark_repetitions=5
#include <benchmark/benchmark.h>

#include <chrono>

#include "vultex/vultex.h"

namespace {

using Clock = std::chrono::steady_clock;

// Runs `pair` for every iteration of the thread and reports its time per pair: from the first
// iteration (the threads start together) to the end of the loop (every thread runs as many
// iterations, and the loop ends when the slowest thread is done).
template <class Pair>
void timePairs(benchmark::State& state, Pair pair) {
    std::int64_t pairs = 0;
    Clock::time_point start;
    for (auto _ : state) {
        if (pairs == 0) start = Clock::now();
        pair();
        ++pairs;
    }
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    state.counters["pair_ns"] = benchmark::Counter(pairs ? ns / pairs : 0, benchmark::Counter::kAvgThreads);
}

void LiveSets_ContextCreateDestroy(benchmark::State& state) {
    timePairs(state, [] {
        void* exception = nullptr;
        void* context = QELContext_create(&exception);
        benchmark::DoNotOptimize(context);
        QELContext_destroy(context);
    });
}
BENCHMARK(LiveSets_ContextCreateDestroy)->Threads(1)->Threads(8)->UseRealTime();

// A block whose construction failed: it keeps its error, a copy of which getException hands out.
void* failedBlock() { return QELFaceAttributesEstimator_createByConfig("{}"); }

void askForError(void* block) {
    void* error = QELProcessingBlock_getException(block);
    benchmark::DoNotOptimize(error);
    QELException_deleteException(error);
}

void LiveSets_BlockGetExceptionOwnBlock(benchmark::State& state) {
    void* block = failedBlock();
    timePairs(state, [block] { askForError(block); });
    QELProcessingBlock_destroy(block);
}
BENCHMARK(LiveSets_BlockGetExceptionOwnBlock)->Threads(1)->Threads(8)->UseRealTime();

void* shared_block = nullptr;

void LiveSets_BlockGetExceptionSharedBlock(benchmark::State& state) {
    if (state.thread_index() == 0) shared_block = failedBlock();
    // Every thread waits for the first one's setup before its first iteration.
    timePairs(state, [] { askForError(shared_block); });
    if (state.thread_index() == 0) QELProcessingBlock_destroy(shared_block);
}
BENCHMARK(LiveSets_BlockGetExceptionSharedBlock)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
