#pragma once
// The candidates of a two-stage search over int4 small rows of at most 32 bytes: for each query
// the l entries of smallest small distance (equal distances by position, the smaller first), in
// position order, without holding every query's distance to every entry. Three stages, each
// split over the index's threads by its caller:
//   1. limits (over queries): each query's distances to evenly spaced entries give a limit
//      below which a little more than l entries are expected;
//   2. kept entries (over entries): each thread measures its entries a block at a time and keeps,
//      per query, the entries below the query's limit with their distances;
//   3. choice (over queries): the kept distances, counted per value, give the l-th distance; the
//      entries below it and the first ones at it are the candidates. When fewer than l were
//      kept, the query's distances to every entry are measured again and counted.
// The object is search memory: it keeps its buffers from one search to the next. Stages of one
// search touch disjoint parts of it (their thread's or their queries').
#include <cstdint>
#include <vector>

#include "recognizer/template_kernels.h"

namespace murn::vultex {

struct DistancePair;

class SmallCandidates {
public:
    // A search of `nq` queries on `threads` threads for `l` candidates among `d` entries of
    // small rows of `bytes` bytes (a distance is below 450 per byte).
    void start(std::size_t threads, std::size_t nq, std::uint64_t d, std::uint64_t l, std::size_t bytes);
    // Stage 1 for the queries [b, e).
    void estimateLimits(kernels::Path path, const unsigned char* const* queries, const unsigned char* const* rows,
                        std::uint64_t b, std::uint64_t e);
    // Stage 2 for the entries [b, e) on thread `t`.
    void keepBelowLimits(kernels::Path path, const unsigned char* const* queries, const unsigned char* const* rows,
                         std::size_t t, std::uint64_t b, std::uint64_t e);
    // Stage 3 for query q on thread `t`: its l candidates, (small distance, position) in position
    // order, into `chosen`.
    void choose(kernels::Path path, const unsigned char* const* queries, const unsigned char* const* rows,
                std::size_t t, std::uint64_t q, DistancePair* chosen);

private:
    struct Kept {
        std::vector<std::uint32_t> positions;
        std::vector<std::uint16_t> distances;
    };
    struct ThreadMemory {
        std::vector<std::uint16_t> measured;
        std::vector<std::uint32_t> below, counts;
    };

    std::size_t threads_ = 0, nq_ = 0, bytes_ = 0, levels_ = 0;
    std::uint64_t d_ = 0, l_ = 0;
    std::vector<std::uint16_t> limits_;
    std::vector<Kept> kept_;  // thread t, query q at t * nq + q
    std::vector<ThreadMemory> thread_memory_;
};

}  // namespace murn::vultex
