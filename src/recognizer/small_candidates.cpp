/*
 * Finds the l smallest distances of each query in three stages, using the fact that the distances
 * are small integers that can be counted per value. start sizes the shared arrays, estimateLimits
 * guesses a cut-off per query from a sample, keepBelowLimits collects the entries under it, and
 * choose merges the threads' lists into exactly l results. Each stage must be finished for a query
 * before the next reads its data: limits_ passes from the first to the second, kept_ from the
 * second to the third. Threads can share one object because they write to separate query ranges or
 * to slots of their own number t.
 */
#include "recognizer/small_candidates.h"

#include <algorithm>

#include "recognizer/templates_index.h"

namespace murn::vultex {

namespace {

// About this many evenly spaced entries estimate the limits.
constexpr std::uint64_t kSampledEntries = 16384;
// Entries measured against a group of queries at a time in stage 2 (their distances stay in
// cache), and the most queries of a group in stages 1 and 2.
constexpr std::size_t kMeasuredEntries = 1024, kQueryGroup = 128;

// The value of the l-th smallest of values counted per value (counts[v] values equal to v),
// with how many values lie below it.
std::pair<std::size_t, std::uint64_t> lthValue(const std::vector<std::uint32_t>& counts, std::uint64_t l) {
    // With counts 2, 3, 4 and l = 4, the two zeros are passed and the answer is value 1 with 2
    // below it. l must lie between 1 and the sum of the counts, or the walk leaves the array.
    std::size_t value = 0;
    std::uint64_t below = 0;
    while (below + counts[value] < l) below += counts[value++];
    return {value, below};
}

}  // namespace

void SmallCandidates::start(std::size_t threads, std::size_t nq, std::uint64_t d, std::uint64_t l,
                            std::size_t bytes) {
    threads_ = threads;
    nq_ = nq;
    d_ = d;
    l_ = l;
    bytes_ = bytes;
    // Distances index the counters directly, so they must stay within 0 to 450 * bytes; 64 bytes
    // give 28801 counters. Limits can reach levels_ itself and are stored in 16 bits, which holds
    // up to 145 bytes.
    levels_ = 450 * bytes + 1;
    limits_.resize(nq);
    // These arrays grow but never shrink, so later runs reuse their memory. Old contents may
    // remain until keepBelowLimits clears them.
    if (kept_.size() < threads * nq) kept_.resize(threads * nq);
    if (thread_memory_.size() < threads) thread_memory_.resize(threads);
}

void SmallCandidates::estimateLimits(kernels::Path path, const unsigned char* const* queries,
                                     const unsigned char* const* rows, std::uint64_t b, std::uint64_t e) {
    if (b == e) return;
    // For 100000 entries the step is 6 and the sample 16667 entries, the last at 99996. With l =
    // 600 the sample's share is 100, raised to 112 and then 128 wanted. d_ must not be zero.
    const std::uint64_t step = std::max<std::uint64_t>(1, d_ / kSampledEntries);
    const std::uint64_t sampled = (d_ + step - 1) / step;
    std::vector<const unsigned char*> sampled_rows(sampled);
    for (std::uint64_t i = 0; i < sampled; ++i) sampled_rows[i] = rows[i * step];
    // An eighth more than the sample's share of l, and 16 more, lie below the limit.
    const std::uint64_t wanted = l_ * sampled / d_ * 9 / 8 + 16;
    std::vector<std::uint16_t> measured(kQueryGroup * sampled);
    std::vector<std::uint32_t> counts(levels_);
    for (std::uint64_t first = b; first < e; first += kQueryGroup) {
        const std::size_t group = static_cast<std::size_t>(std::min<std::uint64_t>(kQueryGroup, e - first));
        kernels::int4SmallDistances(path, queries + first, group, sampled_rows.data(), sampled, bytes_,
                                    measured.data(), sampled);
        for (std::size_t g = 0; g < group; ++g) {
            std::fill(counts.begin(), counts.end(), 0u);
            const std::uint16_t* row = measured.data() + g * sampled;
            for (std::uint64_t i = 0; i < sampled; ++i) ++counts[row[i]];
            // The limit is exclusive and ends just past the value that reaches the wanted count:
            // with 128 wanted and counts 50, 60, 30, it becomes 3 and admits distances 0 to 2. If
            // the sample is smaller than the wanted count, the limit reaches levels_ and admits
            // everything.
            std::size_t limit = 0;
            for (std::uint64_t below = 0; limit < levels_ && below < wanted;) below += counts[limit++];
            limits_[first + g] = static_cast<std::uint16_t>(limit);
        }
    }
}

void SmallCandidates::keepBelowLimits(kernels::Path path, const unsigned char* const* queries,
                                      const unsigned char* const* rows, std::size_t t, std::uint64_t b,
                                      std::uint64_t e) {
    ThreadMemory& memory = thread_memory_[t];
    memory.measured.resize(kQueryGroup * kMeasuredEntries);
    memory.below.resize(kMeasuredEntries);
    // Clearing happens even for an empty entry range. choose reads the lists of all threads_
    // numbers, so each t has to make this call or stale entries would be counted.
    for (std::size_t q = 0; q < nq_; ++q) {
        kept_[t * nq_ + q].positions.clear();
        kept_[t * nq_ + q].distances.clear();
    }
    // Entries form the outer loop and query groups the inner one, so a block of rows is reused for
    // all queries before the next block is loaded.
    for (std::uint64_t j = b; j < e; j += kMeasuredEntries) {
        const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(kMeasuredEntries, e - j));
        for (std::size_t first = 0; first < nq_; first += kQueryGroup) {
            const std::size_t group = std::min(kQueryGroup, nq_ - first);
            kernels::int4SmallDistances(path, queries + first, group, rows + j, count, bytes_, memory.measured.data(),
                                        kMeasuredEntries);
            for (std::size_t g = 0; g < group; ++g) {
                const std::uint16_t* measured = memory.measured.data() + g * kMeasuredEntries;
                // The 0 asks for no entries equal to the limit, which keeps it exclusive.
                const std::uint64_t taken =
                    kernels::selectBelow(path, measured, count, limits_[first + g], 0, memory.below.data());
                Kept& kept = kept_[t * nq_ + first + g];
                const std::size_t old = kept.positions.size();
                kept.positions.resize(old + taken);
                kept.distances.resize(old + taken);
                std::uint32_t* positions = kept.positions.data() + old;
                std::uint16_t* distances = kept.distances.data() + old;
                for (std::uint64_t i = 0; i < taken; ++i) {
                    // Positions found are relative to the block, so its start j is added. They are
                    // held in 32 bits, which bounds the entry numbers.
                    positions[i] = static_cast<std::uint32_t>(j) + memory.below[i];
                    distances[i] = measured[memory.below[i]];
                }
            }
        }
    }
}

void SmallCandidates::choose(kernels::Path path, const unsigned char* const* queries,
                             const unsigned char* const* rows, std::size_t t, std::uint64_t q, DistancePair* chosen) {
    ThreadMemory& memory = thread_memory_[t];
    std::vector<std::uint32_t>& counts = memory.counts;
    counts.assign(levels_, 0u);
    std::uint64_t kept_count = 0;
    for (std::size_t from = 0; from < threads_; ++from) {
        const Kept& kept = kept_[from * nq_ + q];
        kept_count += kept.distances.size();
        // Counting replaces sorting: one pass over the kept distances is enough to locate the l-th
        // smallest.
        for (const std::uint16_t v : kept.distances) ++counts[v];
    }
    // The lists hold each entry below the limit, so once they have l entries the l smallest are
    // among them. With fewer, nothing can be concluded and the query is measured again in full.
    if (kept_count < l_) {
        // The limit was too low: every entry measured and counted.
        memory.measured.resize(d_);
        kernels::int4SmallDistances(path, queries + q, 1, rows, d_, bytes_, memory.measured.data(), d_);
        std::fill(counts.begin(), counts.end(), 0u);
        for (std::uint64_t j = 0; j < d_; ++j) ++counts[memory.measured[j]];
        const auto [threshold, below] = lthValue(counts, l_);
        memory.below.resize(l_);
        // Everything below the threshold is taken, plus as many entries equal to it as are needed
        // to reach l, which must not exceed d_.
        kernels::selectBelow(path, memory.measured.data(), d_, static_cast<std::uint16_t>(threshold), l_ - below,
                             memory.below.data());
        for (std::uint64_t i = 0; i < l_; ++i) {
            chosen[i] = {static_cast<float>(memory.measured[memory.below[i]]), memory.below[i]};
        }
        return;
    }
    const auto [threshold, below] = lthValue(counts, l_);
    // With l = 4 and 2 entries below the threshold, 2 of those equal to it are accepted. Ties
    // therefore go to lower thread numbers first, then to list order.
    std::uint64_t at_threshold = l_ - below, taken = 0;
    for (std::size_t from = 0; from < threads_; ++from) {
        const Kept& kept = kept_[from * nq_ + q];
        for (std::size_t i = 0; i < kept.distances.size(); ++i) {
            const std::uint16_t v = kept.distances[i];
            if (v < threshold || (v == threshold && at_threshold > 0)) {
                // The comparison counts as 1 for a tie and 0 otherwise, so just the ties use up
                // the allowance. The results are left unsorted by distance.
                at_threshold -= v == threshold;
                chosen[taken++] = {static_cast<float>(v), kept.positions[i]};
            }
        }
    }
}

}  // namespace murn::vultex
