// The recognizer's exports against the direct calls of the public operations they make: a
// one-query search (k = 1) over 10,000 "Method_12.30" templates, one index thread, and
// verifyMatch_v2. Both sides run interleaved in one loop; counters: each side's time per call,
// the export/direct ratio and the nanoseconds the export adds.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <random>
#include <vector>

#include "recognizer/buffered_template.h"
#include "recognizer/cnn_recognizer.h"
#include "recognizer/recognizer_test_support.h"
#include "vultex/vultex.h"

using namespace murn::vultex;

namespace {

using Clock = std::chrono::steady_clock;

// Recognizer, gallery, index and query for one benchmark. Member order matters: members are built
// top to bottom and destroyed in reverse, so the index goes before the templates it was made from,
// and the templates before the allocator and method they were built with.
struct Fixture {
    const MethodParams& method = *findMethod("method12v30");
    TemplateChunkAllocator allocator{method};
    cnnrimpl::CNNRecognizer recognizer{method, kMatchingFlag, recognizer_test::twoPointRoc(), nullptr};
    std::vector<std::unique_ptr<BufferedTemplate>> templates;
    // Borrowed pointers to the objects owned by templates. They stay valid while that vector
    // grows, since only the unique_ptrs move, not the templates.
    std::vector<const apiObject*> pointers;
    std::unique_ptr<TemplatesIndex> index;
    std::unique_ptr<BufferedTemplate> query;

    explicit Fixture(int count) {
        // The fixed seed makes every run with the same standard library draw the same features.
        std::mt19937 rng(11);
        std::normal_distribution<float> normal(0.0f, 0.05f);
        // One scratch buffer for both feature sets: the main one first, the small one starting at
        // feature_size. Each make() overwrites it.
        std::vector<float> f(method.feature_size + method.small_feature_size);
        const auto make = [&] {
            for (float& v : f) v = normal(rng);
            return std::make_unique<BufferedTemplate>(method, f.data(), f.data() + method.feature_size, allocator);
        };
        for (int i = 0; i < count; ++i) templates.push_back(make()), pointers.push_back(templates.back().get());
        // Drawn after the gallery, so the query is a fresh random template and not a copy of an
        // indexed one.
        query = make();
        void* exception = nullptr;
        index.reset(recognizer.createIndex(pointers.size(), pointers.data(), 1, &exception));
    }
};

// Takes total nanoseconds per side and the calls made by each side, not by both together. For
// example, 640,000 direct and 646,400 exported over 64 calls give 10,000 and 10,100 ns, a ratio of
// 1.01 and 100 ns added. Noise can make the added time negative.
void report(benchmark::State& state, double direct_ns, double export_ns, std::int64_t calls) {
    state.counters["direct_ns"] = direct_ns / calls;
    state.counters["export_ns"] = export_ns / calls;
    state.counters["export/direct"] = export_ns / direct_ns;
    state.counters["added_ns"] = (export_ns - direct_ns) / calls;
}

double since(Clock::time_point start) {
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

void BM_SearchExportAgainstDirect(benchmark::State& state) {
    // Static because Google Benchmark may enter this function several times while it settles the
    // iteration count; the 10,000 templates and their index are built only once.
    static Fixture fixture(10000);
    // The cast to apiObject* comes before the conversion to void*, so the handle holds the address
    // of that base, which need not equal the address of the derived object.
    void* handle = static_cast<apiObject*>(&fixture.recognizer);
    void* query_handle = static_cast<apiObject*>(fixture.query.get());
    void* index_handle = static_cast<apiObject*>(fixture.index.get());
    const apiObject* query = fixture.query.get();
    std::int64_t position;
    // One query with k = 1 yields one result, so plain variables serve as the output arrays; a
    // larger k or more queries would need real arrays.
    float distance, far, frr, score;
    void* exception = nullptr;
    double direct = 0, exported = 0;
    std::int64_t calls = 0;
    for (auto _ : state) {
        // Each side has its own clock readings, and the benchmark's own reported time spans both,
        // so the comparison is in the counters.
        auto start = Clock::now();
        fixture.recognizer.search(1, 1, &query, fixture.index.get(), 1, {&position, &distance, &far, &frr, &score},
                                  &exception);
        direct += since(start);
        start = Clock::now();
        VULTEX_FN(Recognizer_search_v2)(handle, 1, 1, &query_handle, index_handle, 1, &position, &distance, &far, &frr,
                                        &score, &exception);
        exported += since(start);
        ++calls;
        benchmark::DoNotOptimize(position);
    }
    if (exception) state.SkipWithError("search failed");
    report(state, direct, exported, calls);
}
BENCHMARK(BM_SearchExportAgainstDirect)->Unit(benchmark::kMicrosecond);

void BM_VerifyMatchV2ExportAgainstDirect(benchmark::State& state) {
    static Fixture fixture(2);
    void* handle = static_cast<apiObject*>(&fixture.recognizer);
    void* a = static_cast<apiObject*>(fixture.templates[0].get());
    void* b = static_cast<apiObject*>(fixture.templates[1].get());
    double d, far, frr, score;
    void* exception = nullptr;
    double direct = 0, exported = 0;
    std::int64_t calls = 0;
    // A single match is short next to a clock reading, so 64 share one: a reading of 32 ns would
    // add only 0.5 ns to each call.
    constexpr int kBatch = 64;  // calls per clock reading
    for (auto _ : state) {
        auto start = Clock::now();
        for (int i = 0; i < kBatch; ++i)
            fixture.recognizer.verifyMatch(fixture.pointers[0], fixture.pointers[1], &d, &far, &frr, &score, &exception);
        direct += since(start);
        start = Clock::now();
        for (int i = 0; i < kBatch; ++i) VULTEX_FN(Recognizer_verifyMatch_v2)(handle, a, b, &d, &far, &frr, &score, &exception);
        exported += since(start);
        // Counts one side's calls; an iteration makes 128 matches in all, 64 on each side.
        calls += kBatch;
        benchmark::DoNotOptimize(d);
    }
    if (exception) state.SkipWithError("verifyMatch failed");
    report(state, direct, exported, calls);
}
BENCHMARK(BM_VerifyMatchV2ExportAgainstDirect);

}  // namespace
