/*
 * Finds the nearest stored templates for each query by measuring distances part by part and
 * merging the parts' answers. process checks the input, gathers the queries as byte pointers,
 * locks the index and hands each part to searchPart, which cuts the queries into slices;
 * searchSlice fills a table of distances, one row per query, and selects each row's nearest
 * entries. The distance buffer and the task list are members reused by these steps, so a block
 * must run one search at a time. Candidates own their uuid strings, so merging can follow after
 * the locks are released.
 */
#include "modules/recognition/blocks/matcher_module.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>

#include "data/context/v2/context.h"
#include "data/context/v2/context_input.h"
#include "modules/recognition/blocks/block_roc_tables.h"
#include "modules/recognition/blocks/template_distance.h"
#include "modules/recognition/blocks/template_index_module.h"
#include "modules/recognition/handed_out_indexes.h"
#include "modules/recognition/resizable_template_index.h"
#include "recognizer/block_template.h"
#include "recognizer/template_kernels.h"
#include "utils/rassert/error.h"

namespace qel::modules {

using data::context::v2::Context;
using data::context::v2::optionalInput;
using data::context::v2::refuseInput;

namespace {

std::atomic<std::int64_t> gMaxEntries{MatcherModule::kMaxEntries};

// Frees a buffer, capacity included, when the scope ends, by an error too.
class FreedOnExit {
public:
    explicit FreedOnExit(std::vector<MatcherModule::Entry>& buffer_) : buffer(buffer_) {}
    ~FreedOnExit() { std::vector<MatcherModule::Entry>().swap(buffer); }
    FreedOnExit(const FreedOnExit&) = delete;
    FreedOnExit& operator=(const FreedOnExit&) = delete;

private:
    std::vector<MatcherModule::Entry>& buffer;
};

// Equal distances are ordered by position, which makes this a total order over a row. The
// selections below are not stable, so without the tie rule the entries kept could vary: of 0.5 at
// position 7 and 0.5 at position 3, position 3 comes first.
bool nearer(const MatcherModule::Entry& a, const MatcherModule::Entry& b) {
    return a.distance < b.distance || (a.distance == b.distance && a.position < b.position);
}

// "threads_count" as the pool takes it: a count below 1 goes to the pool, which refuses it; one
// beyond the 32-bit range is refused here rather than wrapped into another count.
std::int32_t threadsCountOf(const Context& config) {
    const long long count = config.get<long long>("threads_count", 1);
    QEL_ASSERT_EXPLAINED(count <= std::numeric_limits<std::int32_t>::max(), 0x9127a5c6,
                         "threads_count must be at most " + std::to_string(std::numeric_limits<std::int32_t>::max()),
                         "");
    // Values below 1 become 0 before the cast, because a large negative count could otherwise wrap
    // into a valid one: -4294967295 would turn into 1.
    return count < 1 ? 0 : static_cast<std::int32_t>(count);
}

// The index at a plain address of the Context, entered as the C functions enter it: as one call
// on the index handed out there, so that its destroy waits until the entered index is left. An
// address of no index handed out (never one, or one destroyed) fails with `code`.
class EnteredIndex {
public:
    EnteredIndex(const Context& value, std::uint32_t code) : call(value.get<ResizableTemplateIndex*>()) {
        QEL_ASSERT_EXPLAINED(call.object() != nullptr, code,
                             "the index address names no template index of this library", "");
    }

    ResizableTemplateIndex& index() const { return *call.object(); }

private:
    const murn::vultex::IndexCall call;
};

// The index a search visits: the one a shared array of the Context holds, or the one handed out
// at the Context's address, entered into `entered` for as long as the caller keeps it.
ResizableTemplateIndex& searchedIndex(const Context& data, std::optional<EnteredIndex>& entered) {
    const Context& entry = data.at("template_index");
    // This branch leaves `entered` empty: the array held by the Context is what keeps the index
    // alive, so the entry must stay in place while the returned reference is in use.
    if (entry.is<std::shared_ptr<TemplateIndexArray>>()) {
        const auto& array = entry.get<const std::shared_ptr<TemplateIndexArray>&>();
        QEL_ASSERT_EXPLAINED(array != nullptr && array->index != nullptr, 0x5bd2d740, "the template index is empty", "");
        return *array->index;
    }
    if (!entry.is<ResizableTemplateIndex*>()) {
        refuseInput(data, "template_index",
                    "a template index (a template index block's, or a dynamic template index put into the Context)",
                    0x5bd2d747);
    }
    return entered.emplace(entry, 0x5bd2d741).index();
}

// The part's held positions without those `index` lists as removed; the part's lock is held.
MatcherModule::PartView viewOf(const ResizableTemplateIndex& index, const ResizableTemplateIndex& part) {
    MatcherModule::PartView view{part.getFeaturePointers(), part.getSmallFeaturePointers(), {}};
    const auto n = static_cast<std::size_t>(
        std::min<std::int64_t>(part.size(), static_cast<std::int64_t>(view.features.size())));
    view.features.resize(n);
    view.smallFeatures.resize(n);
    const std::vector<std::int64_t> removed = index.removedPositions(part);
    if (removed.empty()) return view;
    std::size_t kept = 0;
    auto nextRemoved = removed.begin();
    // Both sequences are walked once, which needs the removed positions in ascending order. With
    // five held positions and 1 and 3 removed, entries 0, 1 and 2 stand for positions 0, 2 and 4.
    // Compacting in place works because kept never exceeds j.
    for (std::size_t j = 0; j < n; ++j) {
        if (nextRemoved != removed.end() && *nextRemoved == static_cast<std::int64_t>(j)) {
            ++nextRemoved;
            continue;
        }
        view.features[kept] = view.features[j];
        view.smallFeatures[kept] = view.smallFeatures[j];
        view.positions.push_back(static_cast<std::int64_t>(j));
        ++kept;
    }
    view.features.resize(kept);
    view.smallFeatures.resize(kept);
    return view;
}

}  // namespace

// Members are initialised in the order of their declaration, so _method_row has to stay declared
// ahead of the element counts and the float flag that are looked up with it.
MatcherModule::MatcherModule(const Context& config)
    : _thread_pool(threadsCountOf(config)),
      _use_acceleration(config.get<bool>("use_acceleration", true)),
      _method_row(blockMethodRow(config)),
      _float_features(templateMethodIndex().floatFeatures[_method_row]),
      _features_count(templateMethodIndex().featureElements[_method_row]),
      _small_features_count(templateMethodIndex().smallFeatureElements[_method_row]),
      _max_entries(gMaxEntries.load()),
      _roc_table(blockRocTable(config)) {}

void MatcherModule::setMaxEntriesForTesting(std::int64_t entries) { gMaxEntries = entries; }

void MatcherModule::checkMethod(std::int32_t row) const { checkBlockMethod(row, _method_row, 0x5bd2d742); }

// A worker whose range is empty gets a task that does nothing. The tasks hold job by reference and
// callers read the results straight afterwards, so this depends on the pool's run returning only
// when the batch is finished.
void MatcherModule::runJobs(std::int64_t total, const std::function<void(std::int64_t, std::int64_t)>& job) {
    const std::int32_t workers = _thread_pool.threadsCount();
    _tasks.assign(static_cast<std::size_t>(workers), nullptr);
    for (std::int32_t i = 0; i < workers; ++i) {
        const JobRange range = jobRange(total, workers, i);
        _tasks[static_cast<std::size_t>(i)] = [range, &job] {
            if (range.begin < range.end) job(range.begin, range.end);
        };
    }
    _thread_pool.run(_tasks);
}

void MatcherModule::process(Context& data) {
    const bool hasTemplateIndex = data.contains("template_index");
    QEL_ASSERT_EXPLAINED(hasTemplateIndex, 0x5bd2d73e, "not found template index", "");
    std::optional<EnteredIndex> entered;  // until the search has ended
    ResizableTemplateIndex& index = searchedIndex(data, entered);
    checkMethod(index.getMethodIndex());

    Queries queries;
    const std::int64_t featureSize = featureBytes(_features_count, _float_features);
    const std::int64_t smallSize = featureBytes(_small_features_count, _float_features);
    const bool validQueries =
        data.contains("queries") &&
        (data.at("queries").is<std::shared_ptr<data::Template>>() || data.at("queries").is<ResizableTemplateIndex*>());
    QEL_ASSERT_EXPLAINED(validQueries, 0x5bd2d73d, "queries must be single template or TemplateIndex", "");
    const std::string knnWords = "an integer from 1 to " + std::to_string(kMaxKnn);
    const std::int64_t knn = optionalInput<long long>(data, "knn", 1, knnWords, 0x5bd2d745);
    if (knn < 1 || knn > kMaxKnn) {
        utils::rassert::failWithText("\"knn\" must be " + knnWords + "; it is " + std::to_string(knn), 0x5bd2d745);
    }
    // Checked before the queries of an index are copied, and again as each part is, since the
    // index may grow meanwhile.
    const auto checkAnswerRows = [knn](std::int64_t count) {
        // Dividing the bound avoids a product that could overflow and gives the same answer: with
        // knn 3 the limit is 333333 queries, 999999 entries, and one query more is refused.
        QEL_ASSERT_EXPLAINED(count <= kMaxResultRows / knn, 0x5bd2d746,
                             "the answer would hold " + std::to_string(count) + " queries x knn " +
                                 std::to_string(knn) + " entries, more than " + std::to_string(kMaxResultRows) + ":",
                             "search fewer queries at a time or with a smaller knn");
    };
    const Context& queriesEntry = data.at("queries");
    if (queriesEntry.is<std::shared_ptr<data::Template>>()) {
        // A single query is used in place, without a copy, while the Context keeps holding its
        // template. It needs no row check, as one query gives at most kMaxKnn entries.
        const auto& one = queriesEntry.get<const std::shared_ptr<data::Template>&>();
        QEL_ASSERT_EXPLAINED(one != nullptr, 0x5bd2d743, "the query holds no template", "");
        checkMethod(one->getMethodIndex());
        queries.count = 1;
        queries.features = {one->getFeatures()};
        queries.smallFeatures = {one->getSmallFeatures()};
    } else {
        // The queries' index is copied part by part with all its parts locked: an index that grows
        // in the background counts templates before its pointer tables hold them.
        const EnteredIndex queriesIndex(queriesEntry, 0x5bd2d744);
        ResizableTemplateIndex& source = queriesIndex.index();
        checkMethod(source.getMethodIndex());
        checkAnswerRows(source.size());
        const std::int64_t stride = featureSize + smallSize;
        // The queries are copied because these locks end with this block, before the searched
        // index is locked. The two sets of locks are therefore never held together, even when both
        // entries name the same index.
        const LockedIndexParts locked(source);
        for (ResizableTemplateIndex& part : locked) {
            const PartView view = viewOf(locked.owner(), part);
            checkAnswerRows(queries.count + view.count());
            const std::size_t at = queries.bytes.size();
            queries.bytes.resize(at + static_cast<std::size_t>(view.count() * stride));
            for (std::int64_t j = 0; j < view.count(); ++j) {
                unsigned char* to = queries.bytes.data() + at + j * stride;
                std::memcpy(to, view.features[static_cast<std::size_t>(j)], static_cast<std::size_t>(featureSize));
                std::memcpy(to + featureSize, view.smallFeatures[static_cast<std::size_t>(j)],
                            static_cast<std::size_t>(smallSize));
            }
            queries.count += view.count();
        }
        // Pointers are taken only after the last resize, since growing the byte vector can move
        // it. With 256 and 64 bytes per query the stride is 320: query 2 starts at 640 and its
        // small features at 896.
        for (std::int64_t q = 0; q < queries.count; ++q) {
            queries.features.push_back(queries.bytes.data() + q * stride);
            queries.smallFeatures.push_back(queries.bytes.data() + q * stride + featureSize);
        }
    }

    // From here on a failing search leaves an empty list rather than an earlier answer; the checks
    // above fail with the old results untouched.
    data["results"] = Context::createArray();

    std::vector<std::vector<Candidate>> parts;
    {
        const FreedOnExit freed(_distances);
        // The locks are declared after the buffer's guard and so are released first. They have to
        // span the whole loop, because the views point into the parts' own storage.
        const LockedIndexParts locked(index);
        for (ResizableTemplateIndex& part : locked) {
            parts.emplace_back();
            searchPart(part, viewOf(locked.owner(), part), queries, knn, parts.back());
        }
    }

    Context results = Context::createArray();
    results.reserve(static_cast<std::size_t>(queries.count * knn));
    const auto append = [&](const Candidate& c) {
        const RocTable::Figures figures = _roc_table.figures(static_cast<float>(c.distance));
        Context entry;
        entry["index"] = static_cast<long long>(c.index);
        entry["uuid"] = c.uuid;
        entry["distance"] = c.distance;
        entry["far"] = figures.far;
        entry["frr"] = figures.frr;
        entry["score"] = figures.score;
        results.push_back(std::move(entry));
    };
    std::vector<const Candidate*> merged;
    for (std::int64_t q = 0; q < queries.count; ++q) {
        merged.clear();
        for (const std::vector<Candidate>& found : parts) {
            // Each part's list is laid out by query, knn entries apiece, so query q starts at q *
            // knn. With three parts and knn 5, fifteen candidates compete for five places.
            for (std::int64_t p = 0; p < knn; ++p) merged.push_back(&found[static_cast<std::size_t>(q * knn + p)]);
        }
        // Only distances are compared, so stability settles ties: the earlier part wins, and
        // within a part the order made by searchSlice is kept.
        std::stable_sort(merged.begin(), merged.end(),
                         [](const Candidate* a, const Candidate* b) { return a->distance < b->distance; });
        // Every part offers knn candidates, fillers included.
        for (std::int64_t p = 0; p < knn; ++p) append(*merged[static_cast<std::size_t>(p)]);
    }
    data["results"] = std::move(results);
}

void MatcherModule::searchPart(ResizableTemplateIndex& part, const PartView& view, const Queries& queries,
                               std::int64_t knn, std::vector<Candidate>& found) {
    // Starting from fillers means the search only has to overwrite the places it can fill. An
    // empty part returns with its fillers intact, before n would be used as a divisor.
    const Candidate filler{static_cast<double>(_roc_table.threshold_max), -1, std::string()};
    found.assign(static_cast<std::size_t>(queries.count * knn), filler);
    const std::int64_t n = view.count();
    if (n == 0 || queries.count == 0) return;
    // At the default bound of 16777216 entries, a part of 1000000 templates takes 16 queries a
    // slice, so 100 queries run as six slices of 16 and one of 4. A part larger than the bound
    // gives 0, which is raised to 1.
    const std::int64_t rows = std::max<std::int64_t>(1, _max_entries / n);
    for (std::int64_t first = 0; first < queries.count; first += rows) {
        searchSlice(part, view, queries, first, std::min(rows, queries.count - first), knn, found);
    }
}

// Keeps one row of n entries for each query of the slice, row q starting at q * n. Either one pass
// measures the full features, or the small features pick candidates whose distances are then
// replaced by full ones; both ways end in the same final selection.
void MatcherModule::searchSlice(ResizableTemplateIndex& part, const PartView& view, const Queries& queries,
                                std::int64_t first, std::int64_t rows, std::int64_t knn,
                                std::vector<Candidate>& found) {
    const std::int64_t n = view.count();
    const std::vector<unsigned char*>& features = view.features;
    const std::vector<unsigned char*>& smallFeatures = view.smallFeatures;
    // Entries store a 32-bit position, so the positions of a view must fit in 32 bits. Later
    // slices reuse the capacity.
    _distances.resize(static_cast<std::size_t>(n * rows));
    Entry* const buffer = _distances.data();
    const bool small = _small_features_count > 0;
    // With 1000000 templates and knn 10 this is max(62500, 10000) = 62500; with 100000 templates
    // it is max(6250, 10000) = 10000, so the per-neighbour minimum takes over in smaller parts.
    const std::uint64_t candidates =
        small ? std::max<std::uint64_t>(static_cast<std::uint64_t>(n / _templates_per_candidate),
                                        static_cast<std::uint64_t>(knn) * _candidates_per_neighbour)
              : 0;
    // Weighs the values compared in two stages against those of one full pass. As the small count
    // is above zero, this can hold only when candidates < n, which the selection and the second
    // stage rely on. With 512 and 128 values, 1000000 templates and 62500 candidates, 160 million
    // against 512 million chooses two stages.
    const bool twoStages = _use_acceleration && small &&
                           static_cast<std::uint64_t>(_small_features_count) * static_cast<std::uint64_t>(n) +
                                   static_cast<std::uint64_t>(_features_count) * candidates <
                               static_cast<std::uint64_t>(_features_count) * static_cast<std::uint64_t>(n);
    const bool floats = _float_features;

    // Distances of every query of the slice to the templates [begin, end) on one kind of features.
    // 4-bit features go through the block kernel, several queries against a block of templates
    // at once (the same sums as the pair kernel, exact in float).
    const auto pass = [&](const std::vector<const unsigned char*>& query, const std::vector<unsigned char*>& stored,
                          std::int32_t count) {
        // The work is split by templates, not by queries, so even a single query can use several
        // workers. Each worker writes its own columns of the rows.
        runJobs(n, [&, count](std::int64_t begin, std::int64_t end) {
            constexpr std::int64_t kBlock = 256;        // templates kept in the cache across the slice's queries
            constexpr std::int64_t kQueryBlock = 32;    // queries a kernel call takes
            std::vector<float> block(floats ? 0 : static_cast<std::size_t>(kBlock * kQueryBlock));
            const std::size_t bytes = static_cast<std::size_t>(featureBytes(count, false));
            const murn::vultex::kernels::Path path = murn::vultex::kernels::bestPath();
            for (std::int64_t from = begin; from < end; from += kBlock) {
                const std::int64_t to = std::min(end, from + kBlock);
                if (floats) {
                    for (std::int64_t q = 0; q < rows; ++q) {
                        const unsigned char* const mine = query[static_cast<std::size_t>(first + q)];
                        Entry* const row = buffer + q * n;
                        for (std::int64_t j = from; j < to; ++j) {
                            row[j] = {templateDistance(mine, stored[static_cast<std::size_t>(j)], count, true),
                                      static_cast<std::uint32_t>(j)};
                        }
                    }
                    continue;
                }
                for (std::int64_t q0 = 0; q0 < rows; q0 += kQueryBlock) {
                    const std::int64_t qn = std::min(kQueryBlock, rows - q0);
                    // Each query's distances start kBlock floats after the previous query's, also
                    // when the last block of templates is shorter. For query 2 of the call and a
                    // block starting at template 256, template 259 is at 2 * 256 + 3 = 515.
                    murn::vultex::kernels::int4DistanceBlock(
                        path, query.data() + first + q0, static_cast<std::size_t>(qn), stored.data() + from,
                        static_cast<std::size_t>(to - from), bytes, block.data(), static_cast<std::size_t>(kBlock));
                    for (std::int64_t q = 0; q < qn; ++q) {
                        Entry* const row = buffer + (q0 + q) * n;
                        const float* const measured = block.data() + q * kBlock - from;
                        for (std::int64_t j = from; j < to; ++j) row[j] = {measured[j], static_cast<std::uint32_t>(j)};
                    }
                }
            }
        });
    };

    std::int64_t valid = n;
    if (twoStages) {
        const auto f = static_cast<std::int64_t>(candidates);
        pass(queries.smallFeatures, smallFeatures, _small_features_count);
        // Moves the f nearest entries of each row to its front in no particular order. Entries
        // carry their position, so they can be rearranged without losing their template.
        runJobs(rows, [&](std::int64_t begin, std::int64_t end) {
            for (std::int64_t q = begin; q < end; ++q) {
                Entry* const row = buffer + q * n;
                std::nth_element(row, row + f, row + n, nearer);
            }
        });
        // The candidates' rows are scattered over the index: the next block's rows are fetched
        // while a block is measured.
        runJobs(f, [&](std::int64_t begin, std::int64_t end) {
            constexpr std::int64_t kBlock = 16;
            const std::size_t bytes = static_cast<std::size_t>(featureBytes(_features_count, floats));
            const murn::vultex::kernels::Path path = murn::vultex::kernels::bestPath();
            // Two pointer sets take turns: one is measured while the other is filled for the next
            // block, and `at` flips between 0 and 1 after each round.
            const unsigned char* stored[2][kBlock];
            float measured[kBlock];
            const auto fetch = [&](const Entry* row, std::int64_t from, const unsigned char** into) {
                for (std::int64_t i = 0; i < std::min(kBlock, end - from); ++i) {
                    into[i] = features[row[from + i].position];
                    for (std::size_t line = 0; line < bytes; line += 64) __builtin_prefetch(into[i] + line);
                }
            };
            for (std::int64_t q = 0; q < rows; ++q) {
                const unsigned char* const mine = queries.features[static_cast<std::size_t>(first + q)];
                Entry* const row = buffer + q * n;
                fetch(row, begin, stored[0]);
                for (std::int64_t from = begin, at = 0; from < end; from += kBlock, at ^= 1) {
                    const std::int64_t count = std::min(kBlock, end - from);
                    if (from + kBlock < end) fetch(row, from + kBlock, stored[at ^ 1]);
                    if (floats) {
                        for (std::int64_t i = 0; i < count; ++i) {
                            row[from + i].distance = templateDistance(mine, stored[at][i], _features_count, true);
                        }
                        continue;
                    }
                    murn::vultex::kernels::int4DistanceBlock(path, &mine, 1, stored[at], static_cast<std::size_t>(count),
                                                             bytes, measured, static_cast<std::size_t>(kBlock));
                    for (std::int64_t i = 0; i < count; ++i) row[from + i].distance = measured[i];
                }
            }
        });
        // Only the first f entries now hold full-feature distances. The rest still carry
        // small-feature ones, which must not be compared with them, so the final sort has to stop
        // at f.
        valid = f;
    } else {
        pass(queries.features, features, _features_count);
    }

    runJobs(rows, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t q = begin; q < end; ++q) {
            Entry* const row = buffer + q * n;
            // A part with 3 visited templates and knn 10 fills three places and leaves seven
            // fillers. After two stages there are at least 1000 candidates per neighbour, so all
            // knn places are filled.
            const std::int64_t kept = std::min(knn, valid);
            std::partial_sort(row, row + kept, row + valid, nearer);
            Candidate* const out = found.data() + (first + q) * knn;
            for (std::int64_t p = 0; p < kept; ++p) {
                out[p].distance = static_cast<double>(row[p].distance);
                // Maps the view's entry back to the part's own position, which is what the uuid
                // lookup takes; once templates have been removed the two can differ.
                out[p].index = view.positionAt(row[p].position);
                out[p].uuid = part.at(out[p].index);
            }
        }
    });
}

}  // namespace qel::modules
