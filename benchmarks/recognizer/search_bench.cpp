// One-to-many search of "Method_12.30" templates of synthetic identities (ten templates each),
// k = 10, against the library of the faiss project on the same values as floats (OpenMP
// threads as ours): exact search against IndexFlatL2, and the two-stage search against
// IndexPQFastScan (64 x 4 bits, trained on a separate sample) refined by an IndexRefine over a
// 4-bit IndexScalarQuantizer on -7.5..7.5, whose k_factor is raised until its recall@10 against
// the exact top 10 reaches ours. Counters: recall@10 and bytes per template on both sides.
#include <benchmark/benchmark.h>

#include <faiss/IndexFlat.h>
#include <faiss/IndexPQFastScan.h>
#include <faiss/IndexRefine.h>
#include <faiss/IndexScalarQuantizer.h>
#include <omp.h>
#include <opencv2/core.hpp>
#include <opencv2/core/persistence.hpp>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "config/config_with_overrides.h"
#include "recognizer/buffered_template.h"
#include "recognizer/roc_curve.h"
#include "recognizer/templates_index.h"

extern "C" void openblas_set_num_threads(int);

using namespace murn::vultex;

namespace {

constexpr int kDim = 512, kSmall = 32, kK = 10, kPerIdentity = 10;

const MethodParams& method() { return *findMethod("method12v30"); }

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

// `per` samples of each identity; new centres are drawn (and appended to `centres`) unless
// `given` holds them.
void makeTemplates(cv::RNG& rng, std::size_t identities, std::size_t per, TemplateChunkAllocator& allocator,
                   std::vector<std::unique_ptr<BufferedTemplate>>& out, std::vector<float>& values, cv::Mat* centres,
                   const cv::Mat* given = nullptr) {
    cv::Mat centre(1, kDim + kSmall, CV_32F), noise(static_cast<int>(per), kDim + kSmall, CV_32F);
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
            cv::Mat main = sample.colRange(0, kDim), small = sample.colRange(kDim, kDim + kSmall);
            main /= cv::norm(main);
            small /= cv::norm(small);
            out.push_back(std::make_unique<BufferedTemplate>(method(), sample.ptr<float>(), sample.ptr<float>() + kDim,
                                                             allocator));
            values.resize(values.size() + kDim);
            decode(*out.back(), values.data() + values.size() - kDim);
        }
    }
}

const Data& data(std::size_t n) {
    static std::map<std::size_t, std::unique_ptr<Data>> cache;
    auto& d = cache[n];
    if (d) return *d;
    d = std::make_unique<Data>();
    d->allocator = std::make_unique<TemplateChunkAllocator>(method());
    cv::RNG rng(12345);
    d->values.reserve(n * kDim);
    cv::Mat centres;
    makeTemplates(rng, n / kPerIdentity, kPerIdentity, *d->allocator, d->templates, d->values, &centres);
    // Queries: a new sample of each of 100 stored identities spread over the set.
    cv::Mat chosen;
    for (int q = 0; q < 100; ++q) chosen.push_back(centres.row(q * (centres.rows / 100)));
    cv::RNG query_rng(777);
    makeTemplates(query_rng, 100, 1, *d->allocator, d->queries, d->query_values, nullptr, &chosen);
    // A separate training sample for the product quantiser.
    cv::RNG train_rng(999);
    std::vector<std::unique_ptr<BufferedTemplate>> scratch;
    makeTemplates(train_rng, 5000, kPerIdentity, *d->allocator, scratch, d->training, nullptr);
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
    searchTemplates(method(), d.roc, acceleration, queries, d.query_ptrs.data(), index, kK, r.ptrs());
    return r.positions;
}

double recall(const std::vector<std::int64_t>& got, const std::vector<std::int64_t>& exact, int queries) {
    int hits = 0;
    for (int q = 0; q < queries; ++q) {
        const std::set<std::int64_t> truth(exact.begin() + q * kK, exact.begin() + (q + 1) * kK);
        for (int i = 0; i < kK; ++i) hits += truth.count(got[static_cast<std::size_t>(q * kK + i)]) > 0;
    }
    return static_cast<double>(hits) / (queries * kK);
}

void setThreads(int threads) {
    omp_set_num_threads(threads);
    openblas_set_num_threads(threads);
}

// Per size: our index, the exact top 10 of the 100 queries, our two-stage recall.
struct Ours {
    std::map<int, std::unique_ptr<BufferedTemplatesIndex>> by_threads;
    std::vector<std::int64_t> exact;
    double two_stage_recall = 0;
};

Ours& ours(std::size_t n, int threads) {
    static std::map<std::size_t, Ours> cache;
    Ours& o = cache[n];
    const Data& d = data(n);
    auto& index = o.by_threads[threads];
    if (!index) index = std::make_unique<BufferedTemplatesIndex>(method(), threads, n, d.entry_ptrs.data());
    if (o.exact.empty()) {
        o.exact = ourSearch(*index, d, 100, false);
        o.two_stage_recall = recall(ourSearch(*index, d, 100, true), o.exact, 100);
    }
    return o;
}

struct Faiss {
    std::unique_ptr<faiss::IndexFlatL2> flat;
    std::unique_ptr<faiss::IndexPQFastScan> pq;
    std::unique_ptr<faiss::IndexScalarQuantizer> sq;
    std::unique_ptr<faiss::IndexRefine> refine;
    double refine_recall = 0;
};

std::vector<std::int64_t> faissSearch(faiss::Index& index, const Data& d, int queries) {
    std::vector<float> distances(static_cast<std::size_t>(queries) * kK);
    std::vector<faiss::Index::idx_t> labels(distances.size());
    index.search(queries, d.query_values.data(), kK, distances.data(), labels.data());
    return std::vector<std::int64_t>(labels.begin(), labels.end());
}

Faiss& peer(std::size_t n) {
    static std::map<std::size_t, Faiss> cache;
    Faiss& f = cache[n];
    if (f.flat) return f;
    const Data& d = data(n);
    setThreads(4);
    f.flat = std::make_unique<faiss::IndexFlatL2>(kDim);
    f.flat->add(static_cast<faiss::Index::idx_t>(n), d.values.data());
    f.pq = std::make_unique<faiss::IndexPQFastScan>(kDim, 64, 4);
    f.pq->train(static_cast<faiss::Index::idx_t>(d.training.size() / kDim), d.training.data());
    f.sq = std::make_unique<faiss::IndexScalarQuantizer>(kDim, faiss::ScalarQuantizer::QT_4bit_uniform);
    f.sq->sq.trained = {-7.5f, 15.0f};
    f.sq->is_trained = true;
    f.refine = std::make_unique<faiss::IndexRefine>(f.pq.get(), f.sq.get());
    f.refine->add(static_cast<faiss::Index::idx_t>(n), d.values.data());
    const double target = ours(n, 4).two_stage_recall;
    const auto& exact = ours(n, 4).exact;
    for (float factor = 1; factor <= 4096; factor *= 2) {
        f.refine->k_factor = factor;
        f.refine_recall = recall(faissSearch(*f.refine, d, 100), exact, 100);
        if (f.refine_recall >= target) break;
    }
    return f;
}

void counters(benchmark::State& state, double recall_at_10, double bytes) {
    state.counters["recall@10"] = recall_at_10;
    state.counters["bytes/template"] = bytes;
}

void BM_OursExact(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const int queries = static_cast<int>(state.range(1)), threads = static_cast<int>(state.range(2));
    Ours& o = ours(n, threads);
    const Data& d = data(n);
    for (auto _ : state) benchmark::DoNotOptimize(ourSearch(*o.by_threads[threads], d, queries, false));
    counters(state, 1.0, method().savedBytes() - 8);
}

void BM_FaissFlatL2(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const int queries = static_cast<int>(state.range(1)), threads = static_cast<int>(state.range(2));
    Faiss& f = peer(n);
    setThreads(threads);
    std::vector<std::int64_t> got;
    for (auto _ : state) got = faissSearch(*f.flat, data(n), queries);
    std::vector<std::int64_t> exact(ours(n, 4).exact.begin(), ours(n, 4).exact.begin() + queries * kK);
    counters(state, recall(got, exact, queries), kDim * 4);
}

void BM_OursTwoStage(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const int queries = static_cast<int>(state.range(1)), threads = static_cast<int>(state.range(2));
    Ours& o = ours(n, threads);
    const Data& d = data(n);
    for (auto _ : state) benchmark::DoNotOptimize(ourSearch(*o.by_threads[threads], d, queries, true));
    counters(state, o.two_stage_recall, method().savedBytes() - 8);
}

void BM_FaissPQFastScanRefined(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const int queries = static_cast<int>(state.range(1)), threads = static_cast<int>(state.range(2));
    Faiss& f = peer(n);
    setThreads(threads);
    for (auto _ : state) benchmark::DoNotOptimize(faissSearch(*f.refine, data(n), queries));
    counters(state, f.refine_recall, 32 + 256);
    state.counters["k_factor"] = f.refine->k_factor;
}

void sizes(benchmark::internal::Benchmark* b) {
    for (long n : {100'000L, 1'000'000L}) {
        for (long q : {1L, 100L}) {
            for (long t : {1L, 4L}) b->Args({n, q, t});
        }
    }
    b->ArgNames({"n", "queries", "threads"})->Unit(benchmark::kMillisecond)->UseRealTime();
}

}  // namespace

BENCHMARK(BM_OursExact)->Apply(sizes);
BENCHMARK(BM_FaissFlatL2)->Apply(sizes);
BENCHMARK(BM_OursTwoStage)->Apply(sizes);
BENCHMARK(BM_FaissPQFastScanRefined)->Apply(sizes);
