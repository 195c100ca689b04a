#pragma once
// The template index of every method: per entry a chunk reference, its slot and pointers to its
// main and small feature rows (no template objects, no feature copies), a pool of search
// threads and reusable search memory. Searched by searchTemplates: the k nearest entries of
// each query by squared distance, in one stage, or in two for methods with small features
// (small distances over all entries choose candidates, full distances rank the candidates).
#include <cstdint>
#include <memory>
#include <vector>

#include <boost/function.hpp>

#include "recognizer/method_params.h"
#include "recognizer/small_candidates.h"
#include "recognizer/template.h"
#include "recognizer/template_chunk.h"

namespace murn::vultex {

namespace util {
class ParallelWorker;
class ROCCurve;
}  // namespace util

// Caller arrays of a search: element q * k + i holds rank i of query q. `scores` may be null.
struct SearchResultPtrs {
    std::int64_t* positions;
    float* distances;
    float* fars;
    float* frrs;
    float* scores;
};

// A (distance, entry position) pair of the search memory.
struct DistancePair {
    float distance;
    std::uint32_t position;
};

class BufferedTemplatesIndex final : public TemplatesIndex {
public:
    // Over `templates_count` templates of `method` (checks: base, null array 0x2a80221b, count
    // of 2^31 or more 0x8856e149, null entry 0xa3851f3e, type 0x2b086de7, small chunk 0xabec7f4b).
    BufferedTemplatesIndex(const MethodParams& method, std::int32_t search_threads_count,
                           std::uint64_t templates_count, const apiObject* const* templates);
    // By capacity: `capacity` entries that hold no template (capacity 0: 0x3667b059).
    BufferedTemplatesIndex(const MethodParams& method, std::int32_t search_threads_count, std::uint64_t capacity);
    ~BufferedTemplatesIndex() override;

    const MethodParams& method() const { return *method_; }

protected:
    std::string getMethodNameImpl() const override { return method_->method_name; }
    std::uint64_t sizeImpl() const override { return index_features.size(); }
    // Position not below the size (a negative one included): 0xa5a7e1d6; an entry that holds
    // no template: 0x3c9e57a1.
    Template* atImpl(std::int64_t position) const override;
    // Negative: 0x43231da3; 2^31 or more: 0x1d5c7a91.
    void reserveSearchMemoryImpl(std::int64_t queries_count) override;

private:
    friend void searchTemplates(const MethodParams&, const util::ROCCurve&, bool, std::int64_t,
                                const apiObject* const*, TemplatesIndex&, std::uint64_t, const SearchResultPtrs&);
    void startWorker(std::int32_t threads);

    const MethodParams* method_;
    std::vector<ChunkRef> entry_chunks;
    std::vector<std::uint32_t> entry_slots;
    std::vector<const unsigned char*> index_features;
    std::vector<const unsigned char*> index_small_features;
    std::int32_t threads_count_;
    std::unique_ptr<util::ParallelWorker> search_worker;
    // Search memory.
    std::vector<DistancePair> pairs;
    SmallCandidates small_candidates;
    std::vector<boost::function<void()>> tasks;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    std::vector<const unsigned char*> query_features;
    std::vector<const unsigned char*> query_small_features;
};

// Searches `index` (an index of `method`) for the k nearest entries of each of `queries_count`
// queries and writes their match results; ranks past the index size get position -1 and leave
// the other arrays untouched. Pairs order by distance, then position; a NaN distance after every
// number. Results do not depend on the thread count. Every check fails before any work:
// k (0x710078b2, above 2^31 - 1: 0x1d5c7a90), queries_count (0x23a7991b), null query array or
// entry (0x0c4e8f31), null result array (0x0c4e8f33), query type (0x2b086de7), index type
// (0x610f8926), entries without a template (0x3c9e57a1), small chunks (0xabec7f4b).
void searchTemplates(const MethodParams& method, const util::ROCCurve& roc, bool acceleration,
                     std::int64_t queries_count, const apiObject* const* queries, TemplatesIndex& index,
                     std::uint64_t k, const SearchResultPtrs& results);

// The number of candidates of a two-stage search, or 0 for a one-stage search.
std::uint64_t twoStageCandidates(const MethodParams& method, bool acceleration, std::uint64_t index_size,
                                 std::uint64_t k);

}  // namespace murn::vultex
