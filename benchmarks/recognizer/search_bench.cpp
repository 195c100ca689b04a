// One-to-many search of "Method_12.30" templates of synthetic identities (ten templates each),
// 100 queries, k = 10, against the library of the faiss project on the same values as floats, one
// thread each (run it pinned to one core), the two sides timed in alternating rounds: our exact
// search against IndexFlatL2, our two-stage search against our exact one, and against
// IndexPQFastScan (64 x 4 bits, trained on a separate sample) refined by an IndexRefine over a
// 4-bit IndexScalarQuantizer on -7.5..7.5, whose k_factor is the smallest (to one candidate)
// whose recall@10 against the exact top 10 reaches ours. The two-stage search against the exact
// one also for the other small-feature sizes of the 512-value methods: 48 ("Method_12.50") and
// 64 ("Method_12.1000").
//
// A template is its identity's centre plus noise of 0.8 of the centre's spread, the small
// features drawn with noise of their own, apart from the main ones. That is harder for the first
// stage than faces are: on the descriptor values of the ORL faces (the model set's "method6v5"),
// 3 % of the genuine pairs have more than 1 % of the impostors nearer by a 32-value random
// projection of the same values, 0.5 % by their first 32 principal axes at 4 bits; here 11 %.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/core/persistence.hpp>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "config/config_with_overrides.h"
#include "recognizer/buffered_template.h"
#include "recognizer/roc_curve.h"
#include "recognizer/templates_index.h"
#include "support/benchmark_once.h"
#include "support/faiss_peer.h"

using namespace murn::vultex;

namespace {

constexpr int kDim = 512, kK = 10, kPerIdentity = 10;

// The 512-value method of each small-feature size: 32 "method12v30", 48 "method12v50", 64
// "method12v1000".
const MethodParams& methodOf(std::int64_t small) {
    return *findMethod(small == 48 ? "method12v50" : small == 64 ? "method12v1000" : "method12v30");
}

// Normalised rows of a centre plus noise, quantised as templates; the float copies hold the
// stored 4-bit values.
struct Data {
    std::unique_ptr<TemplateChunkAllocator> allocator;
    std::vector<std::unique_ptr<BufferedTemplate>> templates, queries;
    std::vector<const apiObject*> entry_ptrs, query_ptrs;
    std::vector<float> values, query_values, training;
    util::ROCCurve roc;
};

void decode(const BufferedTemplate& t, float* out) {
    const unsigned char* row = t.features();
    for (int i = 0; i < kDim; ++i) {
        const unsigned v = (i % 2 ? row[i / 2] >> 4 : row[i / 2]) & 0x0f;
        out[i] = static_cast<float>(v >= 8 ? static_cast<int>(v) - 16 : static_cast<int>(v));
    }
}

// `per` samples of each identity of `m`; new centres are drawn (and appended to `centres`)
// unless `given` holds them; `values` (when not null) gets the stored values as floats.
void makeTemplates(const MethodParams& m, cv::RNG& rng, std::size_t identities, std::size_t per,
                   TemplateChunkAllocator& allocator, std::vector<std::unique_ptr<BufferedTemplate>>& out,
                   std::vector<float>* values, cv::Mat* centres, const cv::Mat* given = nullptr) {
    const int small_size = static_cast<int>(m.small_feature_size);
    cv::Mat centre(1, kDim + small_size, CV_32F), noise(static_cast<int>(per), kDim + small_size, CV_32F);
    for (std::size_t id = 0; id < identities; ++id) {
        if (given) {
            given->row(static_cast<int>(id)).copyTo(centre);
        } else {
            rng.fill(centre, cv::RNG::NORMAL, 0.0, 1.0);
            if (centres) centres->push_back(centre);
        }
        rng.fill(noise, cv::RNG::NORMAL, 0.0, 0.8);
        for (int r = 0; r < noise.rows; ++r) {
            cv::Mat sample = centre + noise.row(r);
            cv::Mat main = sample.colRange(0, kDim), small = sample.colRange(kDim, kDim + small_size);
            main /= cv::norm(main);
            small /= cv::norm(small);
            out.push_back(
                std::make_unique<BufferedTemplate>(m, sample.ptr<float>(), sample.ptr<float>() + kDim, allocator));
            if (!values) continue;
            values->resize(values->size() + kDim);
            decode(*out.back(), values->data() + values->size() - kDim);
        }
    }
}

// The templates of the method of `small` (see methodOf); the float values and the training
// sample only for 32, the faiss peer's.
const Data& data(std::size_t n, std::int64_t small = 32) {
    static std::map<std::pair<std::size_t, std::int64_t>, std::unique_ptr<Data>> cache;
    auto& d = cache[{n, small}];
    if (d) return *d;
    d = std::make_unique<Data>();
    const MethodParams& m = methodOf(small);
    const bool floats = small == 32;
    d->allocator = std::make_unique<TemplateChunkAllocator>(m);
    cv::RNG rng(12345);
    if (floats) d->values.reserve(n * kDim);
    cv::Mat centres;
    makeTemplates(m, rng, n / kPerIdentity, kPerIdentity, *d->allocator, d->templates, floats ? &d->values : nullptr,
                  &centres);
    // Queries: a new sample of each of 100 stored identities spread over the set.
    cv::Mat chosen;
    for (int q = 0; q < 100; ++q) chosen.push_back(centres.row(q * (centres.rows / 100)));
    cv::RNG query_rng(777);
    makeTemplates(m, query_rng, 100, 1, *d->allocator, d->queries, floats ? &d->query_values : nullptr, nullptr,
                  &chosen);
    // A separate training sample for the product quantiser.
    if (floats) {
        cv::RNG train_rng(999);
        std::vector<std::unique_ptr<BufferedTemplate>> scratch;
        makeTemplates(m, train_rng, 5000, kPerIdentity, *d->allocator, scratch, &d->training, nullptr);
    }
    for (const auto& t : d->templates) d->entry_ptrs.push_back(t.get());
    for (const auto& t : d->queries) d->query_ptrs.push_back(t.get());
    cv::FileStorage storage("%YAML:1.0\nroc: [0, 0, 0, 0, 115200, 1, 1, 1]\n",
                            cv::FileStorage::READ | cv::FileStorage::MEMORY);
    ConfigWithOverrides config(&storage, 0, nullptr, nullptr);
    util::readROCCurve(d->roc, config);
    return *d;
}

struct OurResults {
    std::vector<std::int64_t> positions;
    std::vector<float> distances, fars, frrs;
    explicit OurResults(std::size_t n) : positions(n), distances(n), fars(n), frrs(n) {}
    SearchResultPtrs ptrs() { return {positions.data(), distances.data(), fars.data(), frrs.data(), nullptr}; }
};

std::vector<std::int64_t> ourSearch(BufferedTemplatesIndex& index, const Data& d, int queries, bool acceleration) {
    OurResults r(static_cast<std::size_t>(queries) * kK);
    searchTemplates(index.method(), d.roc, acceleration, queries, d.query_ptrs.data(), index, kK, r.ptrs());
    return r.positions;
}

double recall(const std::vector<std::int64_t>& got, const std::vector<std::int64_t>& exact, int queries) {
    return test_support::recallAt(got, exact, queries, kK);
}

// Per size: our index, the exact top 10 of the 100 queries, our two-stage recall.
struct Ours {
    std::map<int, std::unique_ptr<BufferedTemplatesIndex>> by_threads;
    std::vector<std::int64_t> exact;
    double two_stage_recall = 0;
};

Ours& ours(std::size_t n, int threads, std::int64_t small = 32) {
    static std::map<std::pair<std::size_t, std::int64_t>, Ours> cache;
    Ours& o = cache[{n, small}];
    const Data& d = data(n, small);
    auto& index = o.by_threads[threads];
    if (!index) index = std::make_unique<BufferedTemplatesIndex>(methodOf(small), threads, n, d.entry_ptrs.data());
    if (o.exact.empty()) {
        o.exact = ourSearch(*index, d, 100, false);
        o.two_stage_recall = recall(ourSearch(*index, d, 100, true), o.exact, 100);
    }
    return o;
}

std::vector<std::int64_t> faissSearch(faiss::Index& index, const Data& d, int queries) {
    return test_support::faissSearch(index, d.query_values.data(), queries, kK);
}

test_support::FaissPeer& peer(std::size_t n) {
    static std::map<std::size_t, std::unique_ptr<test_support::FaissPeer>> cache;
    auto& f = cache[n];
    if (f) return *f;
    const Data& d = data(n);
    test_support::setPeerThreads(1);
    f = std::make_unique<test_support::FaissPeer>(kDim, n, d.values.data(), d.training);
    f->matchRecall(d.query_values.data(), 100, kK, ours(n, 1).exact, ours(n, 1).two_stage_recall);
    return *f;
}

using test_support::pairedCounters;

// The exact search against IndexFlatL2: faiss/ours is our speed-up.
void BM_ExactAgainstFlatL2(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    test_support::FaissPeer& f = peer(n);
    Ours& o = ours(n, 1);
    const Data& d = data(n);
    test_support::setPeerThreads(1);
    pairedCounters(state, "faiss", [&] { benchmark::DoNotOptimize(faissSearch(*f.flat, d, 100)); }, "ours",
           [&] { benchmark::DoNotOptimize(ourSearch(*o.by_threads[1], d, 100, false)); });
}

// The two-stage search against the exact one: exact/two_stage is its speed-up.
void BM_TwoStageAgainstExact(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    Ours& o = ours(n, 1, state.range(1));
    const Data& d = data(n, state.range(1));
    pairedCounters(state, "exact", [&] { benchmark::DoNotOptimize(ourSearch(*o.by_threads[1], d, 100, false)); },
           "two_stage", [&] { benchmark::DoNotOptimize(ourSearch(*o.by_threads[1], d, 100, true)); });
    state.counters["recall@10"] = o.two_stage_recall;
}

// The two-stage search against the refined fast-scan index at (at least) our recall.
void BM_TwoStageAgainstFastScan(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    test_support::FaissPeer& f = peer(n);
    Ours& o = ours(n, 1);
    const Data& d = data(n);
    test_support::setPeerThreads(1);
    pairedCounters(state, "faiss", [&] { benchmark::DoNotOptimize(faissSearch(*f.refine, d, 100)); }, "two_stage",
           [&] { benchmark::DoNotOptimize(ourSearch(*o.by_threads[1], d, 100, true)); });
    state.counters["recall@10"] = o.two_stage_recall;
    state.counters["faiss_recall@10"] = f.refine_recall;
    state.counters["k_factor"] = f.refine->k_factor;
}

// The index sizes: run once, one small index.
std::vector<std::int64_t> indexSizes() {
    return bench_once::asked() ? std::vector<std::int64_t>{1000} : std::vector<std::int64_t>{100'000, 1'000'000};
}

void sizes(benchmark::internal::Benchmark* b) {
    b->ArgsProduct({indexSizes()})->ArgName("n")->Unit(benchmark::kMillisecond)->Iterations(bench_once::iterations(9));
}

void sizesAndSmallFeatures(benchmark::internal::Benchmark* b) {
    b->ArgsProduct({indexSizes(), {32, 48, 64}})->ArgNames({"n", "small"});
    b->Unit(benchmark::kMillisecond)->Iterations(bench_once::iterations(9));
}

}  // namespace

BENCHMARK(BM_ExactAgainstFlatL2)->Apply(sizes);
BENCHMARK(BM_TwoStageAgainstExact)->Apply(sizesAndSmallFeatures);
BENCHMARK(BM_TwoStageAgainstFastScan)->Apply(sizes);
