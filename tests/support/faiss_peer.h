#pragma once
// The library of the faiss project as the peer of the template search benchmarks, on the stored
// 4-bit values as floats: an IndexFlatL2 for the exact search, and an IndexPQFastScan (64 x 4
// bits, trained on a separate sample) refined by an IndexRefine over a 4-bit
// IndexScalarQuantizer on -7.5..7.5, whose k_factor is the smallest (to one candidate) whose
// recall@k against the exact top k reaches a target. Also the paired timing of a benchmark's two sides.
#include <benchmark/benchmark.h>

#include <faiss/IndexFlat.h>
#include <faiss/IndexPQFastScan.h>
#include <faiss/IndexRefine.h>
#include <faiss/IndexScalarQuantizer.h>
#include <omp.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/paired_timing.h"

extern "C" void openblas_set_num_threads(int);

namespace test_support {

inline void setPeerThreads(int threads) {
    omp_set_num_threads(threads);
    openblas_set_num_threads(threads);
}

// The top k labels of each of `count` query rows (query q's at q * k).
inline std::vector<std::int64_t> faissSearch(faiss::Index& index, const float* queries, int count, int k) {
    std::vector<float> distances(static_cast<std::size_t>(count) * static_cast<std::size_t>(k));
    std::vector<faiss::Index::idx_t> labels(distances.size());
    index.search(count, queries, k, distances.data(), labels.data());
    return std::vector<std::int64_t>(labels.begin(), labels.end());
}

// The share of each query's exact top k that `got` holds.
inline double recallAt(const std::vector<std::int64_t>& got, const std::vector<std::int64_t>& exact, int queries, int k) {
    int hits = 0;
    for (int q = 0; q < queries; ++q) {
        const std::set<std::int64_t> truth(exact.begin() + q * k, exact.begin() + (q + 1) * k);
        for (int i = 0; i < k; ++i) hits += truth.count(got[static_cast<std::size_t>(q * k + i)]) > 0;
    }
    return static_cast<double>(hits) / (queries * k);
}

struct FaissPeer {
    std::unique_ptr<faiss::IndexFlatL2> flat;
    std::unique_ptr<faiss::IndexPQFastScan> pq;
    std::unique_ptr<faiss::IndexScalarQuantizer> sq;
    std::unique_ptr<faiss::IndexRefine> refine;
    double refine_recall = 0;

    // `n` rows of `dim` values; `training` rows for the product quantiser.
    FaissPeer(int dim, std::size_t n, const float* values, const std::vector<float>& training) {
        flat = std::make_unique<faiss::IndexFlatL2>(dim);
        flat->add(static_cast<faiss::Index::idx_t>(n), values);
        pq = std::make_unique<faiss::IndexPQFastScan>(dim, 64, 4);
        // A heap keeps the candidates at every k: the reservoir faiss picks past k = 20 asserts
        // on tied 16-bit distances in the version Debian 12 ships (partitioning.cpp, n_eq == 0).
        pq->implem = 12;
        pq->train(static_cast<faiss::Index::idx_t>(training.size() / static_cast<std::size_t>(dim)), training.data());
        sq = std::make_unique<faiss::IndexScalarQuantizer>(dim, faiss::ScalarQuantizer::QT_4bit_uniform);
        sq->sq.trained = {-7.5f, 15.0f};
        sq->is_trained = true;
        refine = std::make_unique<faiss::IndexRefine>(pq.get(), sq.get());
        refine->add(static_cast<faiss::Index::idx_t>(n), values);
    }

    // The smallest candidate count k * k_factor (up to 4096 k) whose recall@k of the queries
    // against `exact` reaches `target`: powers of two bracket it, then the count is bisected
    // (the refinement's distances are exact, so more candidates never lose a hit).
    void matchRecall(const float* queries, int count, int k, const std::vector<std::int64_t>& exact, double target) {
        const auto recallWith = [&](std::int64_t candidates) {
            refine->k_factor = (static_cast<float>(candidates) + 0.5f) / static_cast<float>(k);
            return recallAt(faissSearch(*refine, queries, count, k), exact, count, k);
        };
        std::int64_t low = 0, high = k;  // `low` misses the target (or is none), `high` is tried
        double at_high = recallWith(high);
        while (at_high < target && high < 4096 * std::int64_t{k}) {
            low = high;
            high *= 2;
            at_high = recallWith(high);
        }
        while (at_high >= target && high - low > 1 && high > k) {
            const std::int64_t middle = (low + high) / 2;
            const double at_middle = recallWith(middle);
            if (at_middle >= target) {
                high = middle;
                at_high = at_middle;
            } else {
                low = middle;
            }
        }
        refine_recall = recallWith(high);
    }
};

// The two sides timed in alternating rounds (the machine's speed drifts under other work): the
// medians of each side's times and of the rounds' ratios, as counters.
inline void pairedCounters(benchmark::State& state, const char* first_name, const std::function<void()>& first,
                           const char* second_name, const std::function<void()>& second) {
    PairedTiming timing;
    for (auto _ : state) timing.round(first, second);
    state.counters[std::string(first_name) + "_ms"] = timing.firstMs();
    state.counters[std::string(second_name) + "_ms"] = timing.secondMs();
    state.counters[std::string(first_name) + "/" + second_name] = timing.firstOverSecond();
}

}  // namespace test_support
