// The matcher block on seeded "1000_1" templates of synthetic identities (ten templates each),
// k = 10, against the library of the faiss project on the same values as floats, at 1 and 4
// threads, the two sides timed in alternating rounds: the one-stage search against
// IndexFlatL2 (same results) with 1 and 100 queries (the 100 handed over as an index, searched
// in one run as faiss searches its batch), and the two-stage search against
// IndexPQFastScan (64 x 4 bits, trained on a separate sample) refined by an IndexRefine over a
// 4-bit IndexScalarQuantizer, whose k_factor is the smallest (to one candidate) whose recall@10
// against the exact top 10 reaches ours (the peer: support/faiss_peer.h); single adds into a synchronous index against IndexIDMap2 over a
// flat index, and single removals.
#include <benchmark/benchmark.h>

#include <faiss/IndexIDMap.h>
#include <faiss/impl/IDSelector.h>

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
#include "modules/recognition/handed_out_index.h"
#include "modules/recognition/sync_resizable_template_index.h"
#include "support/benchmark_once.h"
#include "support/faiss_peer.h"

namespace {

using qel::data::Template;
using qel::data::context::v2::Context;

constexpr int kDim = 512, kSmall = 64, kK = 10, kPerIdentity = 10, kQueries = 100;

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
    std::unique_ptr<vultex_test::HandedOutIndex> query_index;  // the queries, searched in one run
    std::vector<float> values, query_values, training;
};

const Data& data(std::size_t n) {
    static std::map<std::size_t, Data> cache;
    Data& d = cache[n];
    if (d.index) return d;
    Sampler sampler;
    // Every stride-th identity gives a query: kQueries of them spread over the index at any size.
    const std::size_t stride = std::clamp<std::size_t>(n / kPerIdentity / kQueries, 1, 97);
    d.index = std::make_shared<qel::modules::TemplateIndexArray>(static_cast<std::int64_t>(n), "1000_1", false);
    d.values.resize(n * kDim);
    for (std::size_t i = 0; i < n; ++i) {
        if (i % kPerIdentity == 0) {
            sampler.newIdentity();
            if (d.queries.size() < kQueries && (i / kPerIdentity) % stride == 0) {
                d.query_values.resize(d.query_values.size() + kDim);
                d.queries.push_back(sampler.sample(d.query_values.data() + d.query_values.size() - kDim));
            }
        }
        d.index->index->add(sampler.sample(d.values.data() + i * kDim), std::to_string(i));
    }
    auto queries = std::make_unique<qel::modules::SyncResizableTemplateIndex>(kQueries, "1000_1");
    for (std::size_t q = 0; q < d.queries.size(); ++q) queries->add(d.queries[q], "q" + std::to_string(q));
    d.query_index = std::make_unique<vultex_test::HandedOutIndex>(std::move(queries));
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

// Positions of the top k of each query (query q's at q * k): one query as a template, more as
// an index of the first `queries`, searched in one run.
std::vector<std::int64_t> ourSearch(qel::modules::MatcherModule& block, const Data& d, int queries) {
    Context run;
    run["template_index"] = d.index;
    std::unique_ptr<vultex_test::HandedOutIndex> some;
    if (queries == 1) {
        run["queries"] = std::make_shared<Template>(d.queries[0]);
    } else if (queries == kQueries) {
        run["queries"] = d.query_index->address();
    } else {
        auto first = std::make_unique<qel::modules::SyncResizableTemplateIndex>(queries, "1000_1");
        for (int q = 0; q < queries; ++q) first->add(d.queries[static_cast<std::size_t>(q)], "q" + std::to_string(q));
        some = std::make_unique<vultex_test::HandedOutIndex>(std::move(first));
        run["queries"] = some->address();
    }
    run["knn"] = static_cast<long long>(kK);
    block.process(run);
    std::vector<std::int64_t> found;
    for (const Context& entry : run.at("results")) found.push_back(entry.at("index").get<long long>());
    return found;
}

std::vector<std::int64_t> faissSearch(faiss::Index& index, const Data& d, int queries) {
    return test_support::faissSearch(index, d.query_values.data(), queries, kK);
}

struct Peer {
    std::unique_ptr<test_support::FaissPeer> faiss;
    double our_recall = 0;
};

Peer& peer(std::size_t n) {
    static std::map<std::size_t, Peer> cache;
    Peer& p = cache[n];
    if (p.faiss) return p;
    const Data& d = data(static_cast<std::size_t>(n));
    test_support::setPeerThreads(4);
    const std::vector<std::int64_t> exact = ourSearch(*matcher(4, false), d, kQueries);
    p.our_recall = test_support::recallAt(ourSearch(*matcher(4, true), d, kQueries), exact, kQueries, kK);
    p.faiss = std::make_unique<test_support::FaissPeer>(kDim, n, d.values.data(), d.training);
    p.faiss->matchRecall(d.query_values.data(), kQueries, kK, exact, p.our_recall);
    return p;
}

using test_support::pairedCounters;

// One stage against IndexFlatL2: faiss/ours is our speed-up. Args: n, queries, threads.
void BM_OneStageAgainstFlatL2(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const int queries = static_cast<int>(state.range(1)), threads = static_cast<int>(state.range(2));
    Peer& p = peer(n);
    const Data& d = data(static_cast<std::size_t>(n));
    const auto block = matcher(threads, false);
    state.counters["same_results"] = ourSearch(*block, d, queries) == faissSearch(*p.faiss->flat, d, queries);
    test_support::setPeerThreads(threads);
    pairedCounters(state, "faiss", [&] { benchmark::DoNotOptimize(faissSearch(*p.faiss->flat, d, queries)); }, "ours",
           [&] { benchmark::DoNotOptimize(ourSearch(*block, d, queries)); });
}

// Two stages against the refined fast-scan index at (at least) our recall@10.
void BM_TwoStagesAgainstFastScan(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const int queries = static_cast<int>(state.range(1)), threads = static_cast<int>(state.range(2));
    Peer& p = peer(n);
    const Data& d = data(static_cast<std::size_t>(n));
    const auto block = matcher(threads, true);
    test_support::setPeerThreads(threads);
    pairedCounters(state, "faiss", [&] { benchmark::DoNotOptimize(faissSearch(*p.faiss->refine, d, queries)); }, "ours",
           [&] { benchmark::DoNotOptimize(ourSearch(*block, d, queries)); });
    state.counters["recall@10"] = p.our_recall;
    state.counters["faiss_recall@10"] = p.faiss->refine_recall;
    state.counters["k_factor"] = p.faiss->refine->k_factor;
}

// 1,000 single adds into an index of 10^5 (2 x 10^4 when run once), then 1,000 single removals,
// against IndexIDMap2.
void BM_AddsAndRemovals(benchmark::State& state) {
    const std::int64_t n = bench_once::size(100'000, 20'000);
    const std::int64_t stride = bench_once::size(97, 19);  // the removed templates: 0, stride, 2 stride, ...
    const Data& d = data(static_cast<std::size_t>(n));
    test_support::setPeerThreads(1);
    std::vector<Template> extra;
    for (std::size_t i = 0; i < 1000; ++i) extra.push_back(d.index->index->getTemplate(static_cast<std::int64_t>(i)));
    test_support::PairedTiming adds, removals;
    for (auto _ : state) {
        state.PauseTiming();
        qel::modules::SyncResizableTemplateIndex ours(n, "1000_1");
        for (std::int64_t i = 0; i < n; ++i) ours.add(d.index->index->getTemplate(i), "s" + std::to_string(i));
        faiss::IndexIDMap2 theirs(new faiss::IndexFlatL2(kDim));
        theirs.own_fields = true;
        std::vector<faiss::Index::idx_t> ids(static_cast<std::size_t>(n));
        for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<faiss::Index::idx_t>(i);
        theirs.add_with_ids(n, d.values.data(), ids.data());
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
                for (std::size_t i = 0; i < 1000; ++i) ours.remove("s" + std::to_string(static_cast<std::int64_t>(i) * stride));
            },
            [&] {
                for (std::size_t i = 0; i < 1000; ++i) {
                    const auto id = static_cast<faiss::Index::idx_t>(static_cast<std::int64_t>(i) * stride);
                    const faiss::IDSelectorRange one(id, id + 1);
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
    for (const long long n : {bench_once::size(100'000, 20'000), bench_once::size(1'000'000, 40'000)})
        for (const long long queries : {1LL, 100LL})
            for (const long long threads : {1LL, 4LL}) b->Args({n, queries, threads});
    b->ArgNames({"n", "queries", "threads"})->Unit(benchmark::kMillisecond)->Iterations(bench_once::iterations(5));
}

}  // namespace

BENCHMARK(BM_OneStageAgainstFlatL2)->Apply(searches);
BENCHMARK(BM_TwoStagesAgainstFastScan)->Apply(searches);
BENCHMARK(BM_AddsAndRemovals)->Unit(benchmark::kMillisecond)->Iterations(bench_once::iterations(3));
