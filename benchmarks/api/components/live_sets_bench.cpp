// The cost of the handle checks' live sets on one thread and on eight at once: a root Context made
// and destroyed (QELContext_create + QELContext_destroy), a block asked for its error
// (QELProcessingBlock_getException + QELException_deleteException), each thread with a block of
// its own or all with one block, the size of one thread-safe dynamic index asked by every thread
// (DynamicTemplateIndex_size), and the id of one face sample asked by every thread
// (RawSample_getID: the cheapest call that holds its object). Every call on a block, an index or a
// public object counts itself in and out. With threads, the real time Google Benchmark reports is each
// thread's time of one pair divided by the thread count: times 8 it is a pair's time on each of the
// eight threads, to hold against the one thread's; with the sets' locks shared by every thread it
// would grow with the thread count.
//   bench_components --benchmark_filter=LiveSets --benchmark_repetitions=5
#include <benchmark/benchmark.h>

#include "api_base/frame.h"
#include "raw_sample/raw_sample.h"
#include "support/project_conf.h"
#include "vultex/vultex.h"

namespace {

// Runs `pair` for every iteration of the thread.
template <class Pair>
void timePairs(benchmark::State& state, Pair pair) {
    for (auto _ : state) pair();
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

void* service = nullptr;
void* shared_index = nullptr;

void LiveSets_DynamicIndexSize(benchmark::State& state) {
    if (state.thread_index() == 0) {
        void* exception = nullptr;
        // The index reads nothing under the service's root.
        service = VULTEX_FN(VultexService_constructor2)(test_support::kProjectConfFolder, nullptr, nullptr, &exception);
        void* config = QELContext_create(&exception);
        QELContext_putBool(QELContext_getOrInsertByKey(config, "async", &exception), 1, &exception);
        shared_index = VULTEX_FN(VultexService_createDynamicTemplateIndex_2)(service, config, &exception);
        QELContext_destroy(config);
        if (!shared_index) state.SkipWithError("no index");
    }
    for (auto _ : state) {
        void* exception = nullptr;
        benchmark::DoNotOptimize(VULTEX_FN(DynamicTemplateIndex_size)(shared_index, &exception));
    }
    if (state.thread_index() == 0) {
        VULTEX_FN(DynamicTemplateIndex_destructor)(shared_index);
        VULTEX_FN(apiObject_destructor)(service);
    }
}
BENCHMARK(LiveSets_DynamicIndexSize)->Threads(1)->Threads(8)->UseRealTime();

void* shared_sample = nullptr;

void LiveSets_SampleGetId(benchmark::State& state) {
    if (state.thread_index() == 0) shared_sample = murn::vultex::toHandle(new murn::vultex::RawSample);
    for (auto _ : state) {
        void* exception = nullptr;
        benchmark::DoNotOptimize(VULTEX_FN(RawSample_getID)(shared_sample, &exception));
    }
    if (state.thread_index() == 0) VULTEX_FN(apiObject_destructor)(shared_sample);
}
BENCHMARK(LiveSets_SampleGetId)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
