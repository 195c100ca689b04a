/*
 * Checks that the chooser picks, for each query, the same l nearest entries as a full sort of the
 * scalar distances. A run goes through four stages in a fixed order: start sets the sizes,
 * estimateLimits works through ranges of queries, keepBelowLimits through ranges of entries, and
 * choose writes one query's result. The stages are called one after another on the test's own
 * thread, with the work split as several threads would split it. Rows come from a fixed seed, so a
 * failure repeats.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "recognizer/small_candidates.h"
#include "recognizer/template_kernels.h"
#include "recognizer/templates_index.h"

namespace k = murn::vultex::kernels;
using murn::vultex::DistancePair;
using murn::vultex::SmallCandidates;

namespace {

// A row of 16 bytes holds 32 nibbles, so the largest distance is 32 * 15 * 15 = 7200, which fits
// the 16-bit distances used below.
constexpr std::size_t kBytes = 16;

enum class Rows { Random, ThreeLevels, NearestOnlyWhereSampled };

// Query 0 and the entries of `kind`: random bytes; nibbles of -1, 0 and 1 only (long runs of
// equal distances); or random bytes except that every fourth of the first 8000 entries equals
// query 0, so the evenly spaced entries of an index of 65536 (every fourth) suggest far more
// entries at distance 0 than the index holds. The other `nq` - 1 queries are random.
void makeRows(Rows kind, std::size_t d, std::size_t nq, std::vector<std::vector<unsigned char>>& queries,
              std::vector<std::vector<unsigned char>>& entries) {
    std::mt19937 rng(41);
    // As a signed nibble 0xf is -1. Two such nibbles differ by at most 2, so a distance is at most
    // 32 * 4 = 128 and large groups of entries tie.
    const unsigned char three[] = {0xf, 0x0, 0x1};
    auto row = [&](bool levels) {
        std::vector<unsigned char> r(kBytes);
        for (auto& v : r) {
            v = levels ? static_cast<unsigned char>(three[rng() % 3] | (three[rng() % 3] << 4))
                       : static_cast<unsigned char>(rng());
        }
        return r;
    };
    // Query 0 has to exist before the entries are made, because some of them copy it.
    queries = {row(kind == Rows::ThreeLevels)};
    while (queries.size() < nq) queries.push_back(row(false));
    entries.clear();
    for (std::size_t j = 0; j < d; ++j) {
        // This makes 2000 copies. A sample of every fourth of 65536 entries sees 2000 of them
        // among 16384 and scales that to 8000, more than the 6553 wanted, so a limit of 0 taken
        // from the sample would leave too few entries.
        const bool copy = kind == Rows::NearestOnlyWhereSampled && j % 4 == 0 && j < 8000;
        entries.push_back(copy ? queries[0] : row(kind == Rows::ThreeLevels));
    }
}

std::vector<const unsigned char*> pointers(const std::vector<std::vector<unsigned char>>& rows) {
    std::vector<const unsigned char*> p;
    for (const auto& r : rows) p.push_back(r.data());
    return p;
}

// The l smallest (distance, position) pairs, in position order.
std::vector<std::pair<std::uint16_t, std::uint32_t>> expected(const unsigned char* query,
                                                             const std::vector<const unsigned char*>& entries,
                                                             std::uint64_t l) {
    std::vector<std::pair<std::uint16_t, std::uint32_t>> pairs;
    for (std::uint32_t j = 0; j < entries.size(); ++j) {
        pairs.push_back({static_cast<std::uint16_t>(k::scalar::int4Distance(query, entries[j], kBytes)), j});
    }
    // Pairs compare by distance first and position second, so among equal distances the lower
    // position wins.
    std::sort(pairs.begin(), pairs.end());
    // l must not exceed the number of entries, or this would append zero pairs instead of cutting.
    pairs.resize(l);
    std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    return pairs;
}

}  // namespace

TEST(SmallCandidates, TheLSmallestPairsInPositionOrderOnEveryThreadCount) {
    // One chooser for every case, as an index keeps it from search to search; 300 queries
    // make groups of queries measured together and a last smaller group.
    struct Case {
        Rows kind;
        std::size_t d, nq;
        std::uint64_t l;
    } cases[] = {{Rows::Random, 1500, 3, 150},           {Rows::Random, 1500, 300, 1500},
                 {Rows::ThreeLevels, 1500, 3, 150},      {Rows::ThreeLevels, 40000, 3, 4000},
                 {Rows::Random, 65536, 3, 6553},         {Rows::NearestOnlyWhereSampled, 65536, 3, 6553},
                 {Rows::ThreeLevels, 65536, 3, 1}};
    SmallCandidates chooser;
    std::vector<k::Path> paths{k::Path::Scalar};
    if (k::bestPath() != k::Path::Scalar) paths.push_back(k::bestPath());
    for (const Case& c : cases) {
        std::vector<std::vector<unsigned char>> query_rows, entry_rows;
        makeRows(c.kind, c.d, c.nq, query_rows, entry_rows);
        const auto queries = pointers(query_rows), entries = pointers(entry_rows);
        const std::size_t nq = c.nq;
        for (const k::Path path : paths) {
            for (std::size_t threads : {1u, 3u}) {
                SCOPED_TRACE("rows " + std::to_string(static_cast<int>(c.kind)) + " d " + std::to_string(c.d) + " l " +
                             std::to_string(c.l) + " threads " + std::to_string(threads) + " path " +
                             std::to_string(static_cast<int>(path)));
                // Neighbouring ranges share their bound, so nothing is skipped or repeated: 65536
                // entries on 3 threads split at 21845 and 43690.
                auto range = [&](std::size_t t, std::uint64_t count) {
                    return std::make_pair(count * t / threads, count * (t + 1) / threads);
                };
                chooser.start(threads, nq, c.d, c.l, kBytes);
                for (std::size_t t = 0; t < threads; ++t) {
                    chooser.estimateLimits(path, queries.data(), entries.data(), range(t, nq).first, range(t, nq).second);
                }
                // This stage is split by entries and gets no query range, so the limits of all
                // queries have to be ready before its first call.
                for (std::size_t t = 0; t < threads; ++t) {
                    chooser.keepBelowLimits(path, queries.data(), entries.data(), t, range(t, c.d).first,
                                            range(t, c.d).second);
                }
                for (std::size_t q = 0; q < nq; ++q) {
                    // One element more than asked for, holding position 7, shows a write past the
                    // end.
                    std::vector<DistancePair> chosen(c.l + 1, DistancePair{-1.0f, 7});
                    // The thread number here need not be the one that estimated this query: with
                    // 300 queries on 3 threads, query 1 is estimated in the first range but chosen
                    // as thread 1.
                    chooser.choose(path, queries.data(), entries.data(), q % threads, q, chosen.data());
                    EXPECT_EQ(chosen[c.l].position, 7u) << "written past the candidates";
                    const auto want = expected(queries[q], entries, c.l);
                    for (std::uint64_t i = 0; i < c.l; ++i) {
                        ASSERT_EQ(chosen[i].position, want[i].second) << "query " << q << " candidate " << i;
                        ASSERT_EQ(chosen[i].distance, static_cast<float>(want[i].first)) << "query " << q << " candidate " << i;
                    }
                }
            }
        }
    }
}
