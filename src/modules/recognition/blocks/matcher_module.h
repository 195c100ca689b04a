#pragma once
// The matcher block: for every query ("queries": one template, or every template of an index) the
// "knn" nearest templates of the Context's "template_index", with their position, uuid, distance
// and the method's ROC figures, into "results". Each part of the index is searched under its
// lock, split over the block's thread pool; with small features and "use_acceleration", a large
// part is searched in two stages (the small features choose candidates, the features order them).
// Templates the index has removed but still stores are never measured, so they cost nothing and
// every part still offers "knn" candidates. Results do not depend on the number of threads.
// "knn" runs from 1 to kMaxKnn (0x5bd2d745, also for a "knn" that is no integer): each query gets
// exactly "knn" entries, the nearest first; a part holding fewer templates than "knn" offers
// fillers for the rest ("index" -1, "uuid" "", "distance" the ROC table's largest, so "far" 1),
// which come after every template nearer than that. A "template_index" that is no index fails
// with 0x5bd2d747, naming what it holds. An answer
// of more than kMaxResultRows entries (queries × "knn") is refused before the search, and before
// the queries of an index are copied. The distance buffer is freed when the search ends.
// An index given by its address is one handed out to a caller (handed_out_indexes.h): the search
// enters it as one call in progress, as the index's C functions do, so that its destroy waits for
// the search; an address of no index handed out, or of one destroyed, fails with 0x5bd2d741
// ("template_index") or 0x5bd2d744 ("queries").
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "modules/recognition/roc_table.h"
#include "modules/recognition/thread_pool.h"
#include "processing_block/processing_block.h"

namespace qel::modules {

class ResizableTemplateIndex;

class MatcherModule : public ProcessingBlock {
public:
    // "threads_count" (1; beyond the 32-bit range 0x9127a5c6, below 1 and threads the system
    // cannot start: the pool's errors), "use_acceleration" (true), "template_extractor_method"
    // ("1000_1"; another name fails with kUnknownBlockMethodCode). A method without ROC rows
    // fails with 0xa67072e8. An index or query of another method than the block's fails with
    // 0x5bd2d742, naming both.
    explicit MatcherModule(const data::context::v2::Context& config);
    void process(data::context::v2::Context& data) override;

    struct Entry {
        float distance;
        std::uint32_t position;
    };
    struct Candidate {
        double distance;
        std::int64_t index;  // -1: a filler
        std::string uuid;
    };
    // The templates of one part that a search visits: every held position but the removed ones.
    struct PartView {
        std::vector<unsigned char*> features;
        std::vector<unsigned char*> smallFeatures;
        std::vector<std::int64_t> positions;  // the part's position of each entry; empty: the entry's own
        std::int64_t count() const { return static_cast<std::int64_t>(features.size()); }
        std::int64_t positionAt(std::int64_t entry) const {
            return positions.empty() ? entry : positions[static_cast<std::size_t>(entry)];
        }
    };
    struct Queries {
        std::int64_t count = 0;
        std::vector<const unsigned char*> features;
        std::vector<const unsigned char*> smallFeatures;
        std::vector<unsigned char> bytes;  // copies of an index's queries
    };

    // Distance entries a search keeps at once: queries are searched in slices of at most this
    // many entries per part (at least one query a slice), the same results as one slice.
    static constexpr std::int64_t kMaxEntries = std::int64_t{1} << 24;
    // The largest "knn": the entries of a query, fillers included, are made for every run.
    static constexpr std::int64_t kMaxKnn = 10000;
    // The most entries of one answer, all queries together: each costs about 900 bytes while the
    // answer is built (the candidates of every part, then the result map), 0.9 GB at the bound.
    static constexpr std::int64_t kMaxResultRows = 1000000;
    // Internal (tests): the bound of the blocks made afterwards.
    static void setMaxEntriesForTesting(std::int64_t entries);
    // Internal (tests): the bytes the distance buffer holds, capacity included.
    std::size_t distanceBufferBytes() const { return _distances.capacity() * sizeof(Entry); }

private:
    // Runs `job` over `total` jobs split over the pool's workers, one batch.
    void runJobs(std::int64_t total, const std::function<void(std::int64_t, std::int64_t)>& job);
    void searchPart(ResizableTemplateIndex& part, const PartView& view, const Queries& queries, std::int64_t knn,
                    std::vector<Candidate>& found);
    void searchSlice(ResizableTemplateIndex& part, const PartView& view, const Queries& queries, std::int64_t first,
                     std::int64_t rows, std::int64_t knn, std::vector<Candidate>& found);
    void checkMethod(std::int32_t row) const;

    ThreadPool _thread_pool;
    bool _use_acceleration;
    std::int32_t _method_row;
    bool _float_features;
    std::int32_t _features_count;
    std::int32_t _small_features_count;
    // A large part keeps a sixteenth of its templates as candidates: the refinement then compares
    // half as many values as the first stage, and recall@10 stays above 0.99 on a million templates
    // of clustered identities (a two-hundredth kept 1 % there and lost 6 % of the ten nearest).
    std::int32_t _templates_per_candidate = 16;
    std::int32_t _candidates_per_neighbour = 1000;
    std::vector<std::function<void()>> _tasks;
    std::vector<Entry> _distances;
    std::int64_t _max_entries;
    RocTable _roc_table;
};

}  // namespace qel::modules
