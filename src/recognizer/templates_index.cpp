#include "recognizer/templates_index.h"

#include <algorithm>
#include <cmath>

#include "recognizer/buffered_template.h"
#include "recognizer/roc_curve.h"
#include "recognizer/template_kernels.h"
#include "utils/parallel_worker.h"
#include "utils/rassert/error.h"

namespace murn::vultex {

namespace {

constexpr std::uint64_t kLimit31 = std::uint64_t{1} << 31;

// The search order: distance, a NaN after every number, then position.
bool pairLess(const DistancePair& a, const DistancePair& b) {
    if (a.distance < b.distance) return true;
    if (b.distance < a.distance) return false;
    const bool a_nan = std::isnan(a.distance), b_nan = std::isnan(b.distance);
    if (a_nan != b_nan) return b_nan;
    return a.position < b.position;
}

// One-stage searches for at most this many results keep only the best pairs.
constexpr std::uint64_t kStreamedResults = 256;
// Two-stage searches of int4 methods whose small rows hold at most this many bytes choose their
// candidates from small distances kept as 16-bit values (small_candidates.h).
constexpr std::uint32_t kCountedSmallBytes = 32;
// A two-stage search takes at least this part of the index (a tenth) as candidates: with fewer,
// true neighbours whose small features order them worse than their main ones fall out of the
// candidates (recall@10 0.93 with a 200th of a million synthetic templates, 0.995 with a tenth).
constexpr std::uint64_t kLeastCandidateShare = 10;
// Counted candidates, which come in position order, are measured in blocks of this many entries:
// each query against its candidates of the block, so that every entry row is read once from
// memory and then from the cache.
constexpr std::uint64_t kRefinedRows = 1024;

// The match results of query q from its pairs ranked in search order (`ranked` of them; ranks
// from there up to k get position -1).
void writeResults(const util::ROCCurve& roc, const DistancePair* row, std::uint64_t ranked, std::uint64_t k,
                  std::uint64_t q, const SearchResultPtrs& results) {
    for (std::uint64_t i = 0; i < k; ++i) {
        const std::uint64_t at = q * k + i;
        if (i >= ranked) {
            results.positions[at] = -1;
            continue;
        }
        const auto p = roc.getPointByDistanceThreshold(row[i].distance);
        results.positions[at] = row[i].position;
        results.distances[at] = row[i].distance;
        results.fars[at] = p.far;
        results.frrs[at] = 1.0f - p.tar;
        if (results.scores) results.scores[at] = static_cast<float>(util::clampRate(1.0f - p.score_column));
    }
}

// Search memory grows only, so that searches of other kinds in between fill none of it again.
template <class T>
void atLeast(std::vector<T>& memory, std::size_t size) {
    if (memory.size() < size) memory.resize(size);
}

void requireEntry(const unsigned char* features) {
    QEL_ASSERT_EXPLAINED(features, 0x3c9e57a1, "TemplatesIndex: the entry holds no template", "");
}

// Distances of one query row to `count` rows.
void rowDistances(const MethodParams& m, kernels::Path path, bool small, const unsigned char* query,
                  const unsigned char* const* rows, std::size_t count, float* out) {
    const std::uint32_t values = small ? m.small_feature_size : m.feature_size;
    if (m.element == ElementType::Float32) {
        kernels::floatDistances(path, query, rows, count, values, out);
    } else {
        kernels::int4Distances(path, query, rows, count, m.bytesOf(values), out);
    }
}

// The ranges of `count` items over the threads: sizes differ by at most one, in order.
void splitWork(std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges, std::size_t threads,
               std::uint64_t count) {
    ranges.resize(threads);
    std::uint64_t begin = 0;
    for (std::size_t i = 0; i < threads; ++i) {
        const std::uint64_t size = count / threads + (i < count % threads ? 1 : 0);
        ranges[i] = {begin, begin + size};
        begin += size;
    }
}

}  // namespace

std::uint64_t twoStageCandidates(const MethodParams& m, bool acceleration, std::uint64_t d, std::uint64_t k) {
    if (!acceleration || !m.hasSmallFeatures()) return 0;
    const std::uint64_t l = std::max({std::uint64_t{m.preselect_per_result} * k, d / m.preselect_divisor,
                                      d / kLeastCandidateShare});
    const std::uint64_t f = m.feature_size, s = m.small_feature_size;
    return l * f + d * s < d * f ? l : 0;
}

void BufferedTemplatesIndex::startWorker(std::int32_t threads) {
    threads_count_ = threads;
    search_worker = std::make_unique<util::ParallelWorker>(threads);
}

BufferedTemplatesIndex::BufferedTemplatesIndex(const MethodParams& method, std::int32_t search_threads_count,
                                               std::uint64_t templates_count, const apiObject* const* templates)
    : TemplatesIndex(search_threads_count, templates_count), method_(&method) {
    startWorker(search_threads_count);
    QEL_ASSERT(templates, 0x2a80221b);
    QEL_ASSERT(templates_count < (size_t(1) << 31), 0x8856e149);
    entry_chunks.resize(templates_count);
    entry_slots.resize(templates_count);
    index_features.resize(templates_count);
    if (method.hasSmallFeatures()) index_small_features.resize(templates_count);
    for (std::uint64_t i = 0; i < templates_count; ++i) {
        QEL_ASSERT(templates[i], 0xa3851f3e);
        const BufferedTemplate& t = castTemplate(method, templates[i]);
        entry_chunks[i] = t.chunk();
        entry_slots[i] = t.slot();
        index_features[i] = t.features();
        if (method.hasSmallFeatures()) index_small_features[i] = t.smallFeatures();
    }
}

BufferedTemplatesIndex::BufferedTemplatesIndex(const MethodParams& method, std::int32_t search_threads_count,
                                               std::uint64_t capacity)
    : TemplatesIndex(search_threads_count, capacity), method_(&method) {
    startWorker(search_threads_count);
    const std::uint64_t templates_count = capacity;
    QEL_ASSERT(templates_count < (size_t(1) << 31), 0x8856e149);
    entry_chunks.resize(templates_count);
    entry_slots.resize(templates_count);
    index_features.resize(templates_count);
    if (method.hasSmallFeatures()) index_small_features.resize(templates_count);
}

BufferedTemplatesIndex::~BufferedTemplatesIndex() {
    pairs = {};
    tasks = {};
    search_worker.reset();
}

Template* BufferedTemplatesIndex::atImpl(std::int64_t position) const {
    const auto index = static_cast<std::uint64_t>(position);
    QEL_ASSERT(index < size(), 0xa5a7e1d6);
    requireEntry(index_features[index]);
    return new BufferedTemplate(*method_, entry_chunks[index], entry_slots[index]);
}

void BufferedTemplatesIndex::reserveSearchMemoryImpl(std::int64_t queries_count) {
    QEL_ASSERT(queries_count >= 0, 0x43231da3);
    QEL_ASSERT(static_cast<std::uint64_t>(queries_count) < kLimit31, 0x1d5c7a91);
    const std::uint64_t count = size() * static_cast<std::uint64_t>(queries_count);
    pairs.clear();
    pairs.reserve(count);
    pairs.resize(count, DistancePair{1.0f, 1});
    tasks.clear();
    ranges.clear();
    const auto queries = static_cast<std::size_t>(queries_count);
    query_features.clear();
    query_features.reserve(queries);
    query_features.resize(queries, nullptr);
    if (method_->hasSmallFeatures()) {
        query_small_features.clear();
        query_small_features.reserve(queries);
        query_small_features.resize(queries, nullptr);
    }
}

void searchTemplates(const MethodParams& m, const util::ROCCurve& roc, bool acceleration, std::int64_t queries_count,
                     const apiObject* const* queries, TemplatesIndex& index_base, std::uint64_t k,
                     const SearchResultPtrs& results) {
    QEL_ASSERT(k > 0, 0x710078b2);
    QEL_ASSERT_EXPLAINED(k < kLimit31, 0x1d5c7a90, "search: k must be below 2^31", "");
    if (static_cast<std::uint64_t>(queries_count) >= (size_t(1) << 31))
        qel::utils::rassert::failAssertion("queries_count < (size_t(1) << 31)", 0x23a7991b);
    const auto nq = static_cast<std::size_t>(queries_count);
    QEL_ASSERT_EXPLAINED(nq == 0 || queries, 0x0c4e8f31, "search: null query array", "");
    for (std::size_t q = 0; q < nq; ++q) {
        QEL_ASSERT_EXPLAINED(queries[q], 0x0c4e8f31, "search: null query template", "");
        castTemplate(m, queries[q]);
    }
    auto* index = dynamic_cast<BufferedTemplatesIndex*>(&index_base);
    const bool templates_index_ptr = index && index->method_->end_label == m.end_label;
    QEL_ASSERT_EXPLAINED(templates_index_ptr, 0x610f8926, "cast error: got wrong TemplatesIndex", "");
    const std::uint64_t d = index->size();
    QEL_ASSERT(d > 0, 0x5f56457c);
    for (const unsigned char* row : index->index_features) requireEntry(row);
    const bool small = m.hasSmallFeatures();
    if (small) {
        for (std::size_t q = 0; q < nq; ++q) castTemplate(m, queries[q]).smallFeatures();
    }
    QEL_ASSERT_EXPLAINED(nq == 0 || (results.positions && results.distances && results.fars && results.frrs),
                         0x0c4e8f33, "search: null result array", "");
    if (nq == 0) return;

    // Memory: keeps its capacity between searches.
    index->query_features.resize(nq);
    if (small) index->query_small_features.resize(nq);
    for (std::size_t q = 0; q < nq; ++q) {
        const BufferedTemplate& t = castTemplate(m, queries[q]);
        index->query_features[q] = t.features();
        if (small) index->query_small_features[q] = t.smallFeatures();
    }
    if (index->index_features.size() < d)
        qel::utils::rassert::failAssertion("index_features.size() >= index_size", 0xb0da2cda);
    if (!((index->index_small_features.empty() && !small) || index->index_small_features.size() >= d)) {
        qel::utils::rassert::failAssertion("(index_small_features.empty() && (Template::SMALL_FEATURE_SIZE == 0)) || "
                                           "(index_small_features.size() >= index_size)",
                                           0x57ef087b);
    }
    const std::size_t threads = static_cast<std::size_t>(index->threads_count_);
    index->tasks.resize(threads);
    const kernels::Path path = kernels::bestPath();
    const std::uint64_t candidates = twoStageCandidates(m, acceleration, d, k);
    const std::uint64_t l = candidates ? candidates : d;
    auto& ranges = index->ranges;
    auto run = [&](std::uint64_t count, auto body) {
        splitWork(ranges, threads, count);
        for (std::size_t t = 0; t < threads; ++t) {
            const auto range = ranges[t];
            index->tasks[t] = [t, range, &body] { body(t, range.first, range.second); };
        }
        index->search_worker->run(index->tasks);
    };
    const auto& query_rows = index->query_features;
    constexpr std::uint64_t kBlock = 64;
    // Distances of every query to the entries [j, j + count) of `rows` into out[q * kBlock + i].
    auto blockDistances = [&](bool small_rows, const unsigned char* const* rows, std::uint64_t j, std::size_t count,
                              float* out) {
        const auto& queries_of_kind = small_rows ? index->query_small_features : query_rows;
        if (m.element == ElementType::Float32) {
            for (std::size_t q = 0; q < nq; ++q) {
                rowDistances(m, path, small_rows, queries_of_kind[q], rows + j, count, out + q * kBlock);
            }
        } else {
            kernels::int4DistanceBlock(path, queries_of_kind.data(), nq, rows + j, count,
                                       small_rows ? m.smallFeatureBytes() : m.featureBytes(), out, kBlock);
        }
    };

    // Few results of a one-stage search: each thread keeps the k best pairs of every query over
    // its entries (a heap whose top is the worst kept), a block of entries at a time so that a
    // block stays in cache while every query passes over it; the threads' pairs are merged.
    if (!candidates && k < d && k <= kStreamedResults) {
        atLeast(index->pairs, threads * nq * k);
        DistancePair* kept = index->pairs.data();
        run(d, [&](std::size_t t, std::uint64_t b, std::uint64_t e) {
            std::vector<float> out(nq * kBlock);
            for (std::uint64_t j = b; j < e; j += kBlock) {
                const std::size_t count = static_cast<std::size_t>(std::min(kBlock, e - j));
                blockDistances(false, index->index_features.data(), j, count, out.data());
                for (std::size_t q = 0; q < nq; ++q) {
                    DistancePair* heap = kept + (t * nq + q) * k;
                    const float* row = out.data() + q * kBlock;
                    for (std::size_t i = 0; i < count; ++i) {
                        const DistancePair pair{row[i], static_cast<std::uint32_t>(j + i)};
                        const std::uint64_t held = j + i - b;
                        if (held < k) {
                            heap[held] = pair;
                            std::push_heap(heap, heap + held + 1, pairLess);
                        } else if (pairLess(pair, heap[0])) {
                            std::pop_heap(heap, heap + k, pairLess);
                            heap[k - 1] = pair;
                            std::push_heap(heap, heap + k, pairLess);
                        }
                    }
                }
            }
        });
        std::vector<DistancePair> merged;
        for (std::size_t q = 0; q < nq; ++q) {
            merged.clear();
            for (std::size_t t = 0; t < threads; ++t) {
                const std::uint64_t held = std::min<std::uint64_t>(k, ranges[t].second - ranges[t].first);
                const DistancePair* heap = kept + (t * nq + q) * k;
                merged.insert(merged.end(), heap, heap + held);
            }
            std::partial_sort(merged.begin(), merged.begin() + static_cast<std::ptrdiff_t>(k), merged.end(), pairLess);
            writeResults(roc, merged.data(), k, k, q, results);
        }
        return;
    }

    DistancePair* pairs = nullptr;
    // Distances of every query to the entries [b, e) in search memory, a row of d pairs a query.
    auto entryDistances = [&](bool small_rows) {
        const unsigned char* const* rows =
            (small_rows ? index->index_small_features : index->index_features).data();
        return [&, rows, small_rows](std::size_t, std::uint64_t b, std::uint64_t e) {
            std::vector<float> out(nq * kBlock);
            for (std::uint64_t j = b; j < e; j += kBlock) {
                const std::size_t count = static_cast<std::size_t>(std::min(kBlock, e - j));
                blockDistances(small_rows, rows, j, count, out.data());
                for (std::size_t q = 0; q < nq; ++q) {
                    DistancePair* row = pairs + q * d + j;
                    for (std::size_t i = 0; i < count; ++i) {
                        row[i] = {out[q * kBlock + i], static_cast<std::uint32_t>(j + i)};
                    }
                }
            }
        };
    };
    // The row of the l pairs of query q left for the final ranking.
    std::uint64_t row_stride = d;
    // Whether each query's candidates lie in position order.
    bool in_position_order = false;

    if (!candidates) {
        atLeast(index->pairs, nq * d);
        pairs = index->pairs.data();
        run(d, entryDistances(false));
    } else if (m.element != ElementType::Float32 && m.smallFeatureBytes() <= kCountedSmallBytes) {
        // Small int4 distances are integers below 450 * bytes: the candidates of each query, its
        // l smallest pairs, are chosen in position order without a row of d distances a query.
        SmallCandidates& chooser = index->small_candidates;
        const unsigned char* const* small_queries = index->query_small_features.data();
        const unsigned char* const* small_rows = index->index_small_features.data();
        chooser.start(threads, nq, d, l, m.smallFeatureBytes());
        run(nq, [&](std::size_t, std::uint64_t b, std::uint64_t e) {
            chooser.estimateLimits(path, small_queries, small_rows, b, e);
        });
        run(d, [&](std::size_t t, std::uint64_t b, std::uint64_t e) {
            chooser.keepBelowLimits(path, small_queries, small_rows, t, b, e);
        });
        atLeast(index->pairs, nq * l);
        pairs = index->pairs.data();
        row_stride = l;
        in_position_order = true;
        run(nq, [&](std::size_t t, std::uint64_t b, std::uint64_t e) {
            for (std::uint64_t q = b; q < e; ++q) chooser.choose(path, small_queries, small_rows, t, q, pairs + q * l);
        });
    } else {
        atLeast(index->pairs, nq * d);
        pairs = index->pairs.data();
        run(d, entryDistances(true));
        run(nq, [&](std::size_t, std::uint64_t b, std::uint64_t e) {
            for (std::uint64_t q = b; q < e; ++q) {
                DistancePair* row = pairs + q * d;
                std::nth_element(row, row + (l - 1), row + d, pairLess);
            }
        });
    }
    if (candidates && in_position_order) {
        run(d, [&](std::size_t, std::uint64_t b, std::uint64_t e) {
            std::vector<std::uint64_t> next(nq);
            for (std::size_t q = 0; q < nq; ++q) {
                const DistancePair* row = pairs + q * l;
                next[q] = static_cast<std::uint64_t>(
                    std::partition_point(row, row + l, [b](const DistancePair& p) { return p.position < b; }) - row);
            }
            std::vector<const unsigned char*> rows(kRefinedRows);
            std::vector<float> out(kRefinedRows);
            const std::size_t row_lines = (m.featureBytes() + 63) / 64;
            for (std::uint64_t j = b; j < e; j += kRefinedRows) {
                const std::uint64_t end = std::min(e, j + kRefinedRows), ahead = std::min(e, end + kRefinedRows);
                for (std::size_t q = 0; q < nq; ++q) {
                    // The next block's rows are fetched, a share of them with each query.
                    for (std::uint64_t r = end + (ahead - end) * q / nq, last = end + (ahead - end) * (q + 1) / nq;
                         r < last; ++r) {
                        for (std::size_t line = 0; line < row_lines; ++line) {
                            __builtin_prefetch(index->index_features[r] + line * 64);
                        }
                    }
                    DistancePair* row = pairs + q * l;
                    const std::uint64_t first = next[q];
                    std::uint64_t p = first;
                    for (; p < l && row[p].position < end; ++p) rows[p - first] = index->index_features[row[p].position];
                    if (p == first) continue;
                    kernels::int4DistanceBlock(path, &query_rows[q], 1, rows.data(), p - first, m.featureBytes(),
                                               out.data(), kRefinedRows);
                    for (std::uint64_t i = first; i < p; ++i) row[i].distance = out[i - first];
                    next[q] = p;
                }
            }
        });
    } else if (candidates) {
        // Candidate rows are scattered over the index: the rows of the next block are fetched
        // while a block is measured.
        run(l, [&](std::size_t, std::uint64_t b, std::uint64_t e) {
            const unsigned char* rows[2][kBlock];
            float out[kBlock];
            const std::size_t row_lines = (m.featureBytes() + 63) / 64;
            auto gather = [&](const DistancePair* row, std::uint64_t p, const unsigned char** into) {
                const std::size_t count = static_cast<std::size_t>(std::min(kBlock, e - p));
                for (std::size_t i = 0; i < count; ++i) {
                    into[i] = index->index_features[row[p + i].position];
                    for (std::size_t line = 0; line < row_lines; ++line) __builtin_prefetch(into[i] + line * 64);
                }
            };
            for (std::size_t q = 0; q < nq; ++q) {
                DistancePair* row = pairs + q * row_stride;
                if (b < e) gather(row, b, rows[0]);
                for (std::uint64_t p = b, block = 0; p < e; p += kBlock, block ^= 1) {
                    const std::size_t count = static_cast<std::size_t>(std::min(kBlock, e - p));
                    if (p + kBlock < e) gather(row, p + kBlock, rows[block ^ 1]);
                    if (m.element == ElementType::Float32) {
                        rowDistances(m, path, false, query_rows[q], rows[block], count, out);
                    } else {
                        kernels::int4DistanceBlock(path, &query_rows[q], 1, rows[block], count, m.featureBytes(), out,
                                                   kBlock);
                    }
                    for (std::size_t i = 0; i < count; ++i) row[p + i].distance = out[i];
                }
            }
        });
    }

    run(nq, [&](std::size_t, std::uint64_t b, std::uint64_t e) {
        for (std::uint64_t q = b; q < e; ++q) {
            DistancePair* row = pairs + q * row_stride;
            if (k < l) {
                std::partial_sort(row, row + k, row + l, pairLess);
            } else {
                std::sort(row, row + l, pairLess);
            }
            writeResults(roc, row, l, k, q, results);
        }
    });
}

}  // namespace murn::vultex
