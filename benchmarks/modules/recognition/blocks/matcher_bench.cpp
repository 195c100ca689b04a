// The matcher block on seeded "1000_1" templates of synthetic identities (ten templates each),
// k = 10, against the library of the faiss project on the same values as floats, at 1 and 4
// threads, the two sides timed in alternating rounds: the one-stage search against
// IndexFlatL2 (same results) with 1 and 100 queries, and the two-stage search against
// IndexPQFastScan (64 x 4 bits, trained on a separate sample) refined by an IndexRefine over a
// 4-bit IndexScalarQuantizer, whose k_factor is the smallest power of two whose recall@10 against
// the exact top 10 reaches ours; single adds into a synchronous index against IndexIDMap2 over a
// flat index, and single removals.
#include <benchmark/benchmark.h>

#include <faiss/IndexFlat.h>
#include <faiss/IndexIDMap.h>
#include <faiss/IndexPQFastScan.h>
#include <faiss/IndexRefine.h>
#include <faiss/IndexScalarQuantizer.h>
#include <faiss/impl/IDSelector.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "data/context/v2/context.h"
#include "modules/recognition/blocks/matcher_module.h"
#include "modules/recognition/blocks/roc_installation.h"
#include "modules/recognition/blocks/template_index_module.h"
#include "modules/recognition/sync_resizable_template_index.h"
#include "support/paired_timing.h"

extern "C" void openblas_set_num_threads(int);

namespace {

using qel::data::Template;
using qel::data::context::v2::Context;

constexpr int kDim = 512, kSmall = 64, kK = 10, kPerIdentity = 10, kQueries = 100;

void setThreads(int threads) {
    omp_set_num_threads(threads);
    openblas_set_num_threads(threads);
}

// People differ most along the first 64 values (which the small features keep, as the
// descriptor's principal axes do); photos scatter in every direction.
struct Sampler {
    std::mt19937 random{2026};
    std::normal_distribution<float> normal{0.0f, 1.0f};
    std::vector<float> centre = std::vector<float>(kDim);

    void newIdentity() {
        for (int i = 0; i < kDim; ++i) centre[i] = normal(random) * (i < kSmall ? 1.0f : 0.8f);
    }
    // A template of the current identity and its features as floats.
    Template sample(float* values) {
        std::vector<float> x(kDim);
        float norm = 0;
        for (int i = 0; i < kDim; ++i) {
            x[i] = centre[i] + 0.9f * normal(random);
            norm += x[i] * x[i];
        }
        norm = std::sqrt(norm);
        const auto& table = qel::modules::templateMethodIndex();
        std::shared_ptr<unsigned char> buffer(new unsigned char[296](), std::default_delete<unsigned char[]>());
        std::memcpy(buffer.get(), &table.beginLabels[0], 4);
        const auto pack = [&](int from, int count, float scale, unsigned char* to, float* decoded) {
            for (int i = 0; i < count; ++i) {
                const int v = std::clamp(static_cast<int>(x[from + i] / norm * scale + 0.5f), -7, 7);
                to[i / 2] = static_cast<unsigned char>(to[i / 2] | ((v & 0xF) << (i % 2 ? 4 : 0)));
                if (decoded) decoded[i] = static_cast<float>(v);
            }
        };
        pack(0, kDim, 88, buffer.get() + 4, values);
        pack(0, kSmall, 30, buffer.get() + 260, nullptr);
        std::memcpy(buffer.get() + 292, &table.endLabels[0], 4);
        return Template(buffer, 296);
    }
};

struct Data {
    std::shared_ptr<qel::modules::TemplateIndexArray> index;
    std::vector<Template> queries;
    std::vector<float> values, query_values, training;
};

const Data& data(std::size_t n) {
    static std::map<std::size_t, Data> cache;
    Data& d = cache[n];
    if (d.index) return d;
    Sampler sampler;
    d.index = std::make_shared<qel::modules::TemplateIndexArray>(static_cast<std::int64_t>(n), "1000_1", false);
    d.values.resize(n * kDim);
    for (std::size_t i = 0; i < n; ++i) {
        if (i % kPerIdentity == 0) {
            sampler.newIdentity();
            if (d.queries.size() < kQueries && (i / kPerIdentity) % 97 == 0) {
                d.query_values.resize(d.query_values.size() + kDim);
                d.queries.push_back(sampler.sample(d.query_values.data() + d.query_values.size() - kDim));
            }
        }
        d.index->index->add(sampler.sample(d.values.data() + i * kDim), std::to_string(i));
    }
    d.training.resize(20'000 * kDim);
    for (std::size_t i = 0; i < 20'000; ++i) {
        if (i % kPerIdentity == 0) sampler.newIdentity();
        sampler.sample(d.training.data() + i * kDim);
    }
    return d;
}

std::unique_ptr<qel::modules::MatcherModule> matcher(int threads, bool twoStages) {
    static const std::string root = vultex_test::rocInstallation({{"1000_1", vultex_test::table1000()}});
    Context config;
    config["@sdk_path"] = root;
    config["threads_count"] = static_cast<long long>(threads);
    config["use_acceleration"] = twoStages;
    return std::make_unique<qel::modules::MatcherModule>(config);
}

// Positions of the top k of each query (query q's at q * k).
std::vector<std::int64_t> ourSearch(qel::modules::MatcherModule& block, const Data& d, int queries) {
    std::vector<std::int64_t> found;
    for (int q = 0; q < queries; ++q) {
        Context run;
        run["template_index"] = d.index;
        run["queries"] = std::make_shared<Template>(d.queries[static_cast<std::size_t>(q)]);
        run["knn"] = static_cast<long long>(kK);
        block.process(run);
        for (const Context& entry : run.at("results")) found.push_back(entry.at("index").get<long long>());
    }
    return found;
}

std::vector<std::int64_t> faissSearch(faiss::Index& index, const Data& d, int queries) {
    std::vector<float> distances(static_cast<std::size_t>(queries) * kK);
    std::vector<faiss::Index::idx_t> labels(distances.size());
    index.search(queries, d.query_values.data(), kK, distances.data(), labels.data());
    return std::vector<std::int64_t>(labels.begin(), labels.end());
}

double recall(const std::vector<std::int64_t>& got, const std::vector<std::int64_t>& exact, int queries) {
    int hits = 0;
    for (int q = 0; q < queries; ++q) {
        const std::set<std::int64_t> truth(exact.begin() + q * kK, exact.begin() + (q + 1) * kK);
        for (int i = 0; i < kK; ++i) hits += truth.count(got[static_cast<std::size_t>(q * kK + i)]) > 0;
    }
    return static_cast<double>(hits) / (queries * kK);
}

struct Peer {
    std::unique_ptr<faiss::IndexFlatL2> flat;
    std::unique_ptr<faiss::IndexPQFastScan> pq;
    std::unique_ptr<faiss::IndexScalarQuantizer> sq;
    std::unique_ptr<faiss::IndexRefine> refine;
    double our_recall = 0, refine_recall = 0;
};

Peer& peer(std::size_t n) {
    static std::map<std::size_t, Peer> cache;
    Peer& p = cache[n];
    if (p.flat) return p;
    const Data& d = data(n);
    setThreads(4);
    p.flat = std::make_unique<faiss::IndexFlatL2>(kDim);
    p.flat->add(static_cast<faiss::Index::idx_t>(n), d.values.data());
    const std::vector<std::int64_t> exact = ourSearch(*matcher(4, false), d, kQueries);
    p.our_recall = recall(ourSearch(*matcher(4, true), d, kQueries), exact, kQueries);
    p.pq = std::make_unique<faiss::IndexPQFastScan>(kDim, 64, 4);
    p.pq->train(static_cast<faiss::Index::idx_t>(d.training.size() / kDim), d.training.data());
    p.sq = std::make_unique<faiss::IndexScalarQuantizer>(kDim, faiss::ScalarQuantizer::QT_4bit_uniform);
    p.sq->sq.trained = {-7.5f, 15.0f};
    p.sq->is_trained = true;
    p.refine = std::make_unique<faiss::IndexRefine>(p.pq.get(), p.sq.get());
    p.refine->add(static_cast<faiss::Index::idx_t>(n), d.values.data());
    for (float factor = 1; factor <= 4096; factor *= 2) {
        p.refine->k_factor = factor;
        p.refine_recall = recall(faissSearch(*p.refine, d, kQueries), exact, kQueries);
        if (p.refine_recall >= p.our_recall) break;
    }
    return p;
}

void paired(benchmark::State& state, const char* first_name, const std::function<void()>& first,
            const char* second_name, const std::function<void()>& second) {
    test_support::PairedTiming timing;
    for (auto _ : state) timing.round(first, second);
    state.counters[std::string(first_name) + "_ms"] = timing.firstMs();
    state.counters[std::string(second_name) + "_ms"] = timing.secondMs();
    state.counters[std::string(first_name) + "/" + second_name] = timing.firstOverSecond();
}

// One stage against IndexFlatL2: faiss/ours is our speed-up. Args: n, queries, threads.
void BM_OneStageAgainstFlatL2(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const int queries = static_cast<int>(state.range(1)), threads = static_cast<int>(state.range(2));
    Peer& p = peer(n);
    const Data& d = data(n);
    const auto block = matcher(threads, false);
    state.counters["same_results"] = ourSearch(*block, d, queries) == faissSearch(*p.flat, d, queries);
    setThreads(threads);
    paired(state, "faiss", [&] { benchmark::DoNotOptimize(faissSearch(*p.flat, d, queries)); }, "ours",
           [&] { benchmark::DoNotOptimize(ourSearch(*block, d, queries)); });
}

// Two stages against the refined fast-scan index at (at least) our recall@10.
void BM_TwoStagesAgainstFastScan(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const int queries = static_cast<int>(state.range(1)), threads = static_cast<int>(state.range(2));
    Peer& p = peer(n);
    const Data& d = data(n);
    const auto block = matcher(threads, true);
    setThreads(threads);
    paired(state, "faiss", [&] { benchmark::DoNotOptimize(faissSearch(*p.refine, d, queries)); }, "ours",
           [&] { benchmark::DoNotOptimize(ourSearch(*block, d, queries)); });
    state.counters["recall@10"] = p.our_recall;
    state.counters["faiss_recall@10"] = p.refine_recall;
    state.counters["k_factor"] = p.refine->k_factor;
}

// 1,000 single adds into an index of 10^5, then 1,000 single removals, against IndexIDMap2.
void BM_AddsAndRemovals(benchmark::State& state) {
    const Data& d = data(100'000);
    setThreads(1);
    std::vector<Template> extra;
    for (std::size_t i = 0; i < 1000; ++i) extra.push_back(d.index->index->getTemplate(static_cast<std::int64_t>(i)));
    test_support::PairedTiming adds, removals;
    for (auto _ : state) {
        state.PauseTiming();
        qel::modules::SyncResizableTemplateIndex ours(100'000, "1000_1");
        for (std::int64_t i = 0; i < 100'000; ++i) ours.add(d.index->index->getTemplate(i), "s" + std::to_string(i));
        faiss::IndexIDMap2 theirs(new faiss::IndexFlatL2(kDim));
        theirs.own_fields = true;
        std::vector<faiss::Index::idx_t> ids(100'000);
        for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<faiss::Index::idx_t>(i);
        theirs.add_with_ids(100'000, d.values.data(), ids.data());
        state.ResumeTiming();
        adds.round(
            [&] {
                for (std::size_t i = 0; i < 1000; ++i) ours.add(extra[i], "x" + std::to_string(i));
            },
            [&] {
                for (std::size_t i = 0; i < 1000; ++i) {
                    const faiss::Index::idx_t id = static_cast<faiss::Index::idx_t>(200'000 + i);
                    theirs.add_with_ids(1, d.values.data() + i * kDim, &id);
                }
            });
        removals.round(
            [&] {
                for (std::size_t i = 0; i < 1000; ++i) ours.remove("s" + std::to_string(i * 97));
            },
            [&] {
                for (std::size_t i = 0; i < 1000; ++i) {
                    const faiss::IDSelectorRange one(static_cast<faiss::Index::idx_t>(i * 97), static_cast<faiss::Index::idx_t>(i * 97 + 1));
                    theirs.remove_ids(one);
                }
            });
    }
    state.counters["ours_add_ms"] = adds.firstMs();
    state.counters["faiss_add_ms"] = adds.secondMs();
    state.counters["ours_remove_ms"] = removals.firstMs();
    state.counters["faiss_remove_ms"] = removals.secondMs();
    state.counters["faiss/ours_remove"] = 1.0 / removals.firstOverSecond();
}

void searches(benchmark::internal::Benchmark* b) {
    for (const long long n : {100'000LL, 1'000'000LL})
        for (const long long queries : {1LL, 100LL})
            for (const long long threads : {1LL, 4LL}) b->Args({n, queries, threads});
    b->ArgNames({"n", "queries", "threads"})->Unit(benchmark::kMillisecond)->Iterations(5);
}

}  // namespace

BENCHMARK(BM_OneStageAgainstFlatL2)->Apply(searches);
BENCHMARK(BM_TwoStagesAgainstFastScan)->Apply(searches);
BENCHMARK(BM_AddsAndRemovals)->Unit(benchmark::kMillisecond)->Iterations(3);
