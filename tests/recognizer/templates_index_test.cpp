/*
 * Checks the template index and the search over it against plain sorting. Helpers make templates,
 * a ROC curve and marked result arrays, then recompute each expected result: either all entries
 * ranked by verification distance, or first the nearest by small features and then a ranking among
 * those. Further tests cover where the search changes to two stages, how many candidates it takes,
 * which error comes first when input is wrong, and who owns templates and threads. Searches are
 * repeated with several thread counts, which must not change the result.
 */
#include <gtest/gtest.h>

#include <dirent.h>

#include <opencv2/core/persistence.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "config/config_with_overrides.h"
#include "recognizer/buffered_template.h"
#include "recognizer/roc_curve.h"
#include "recognizer/template_kernels.h"
#include "recognizer/templates_index.h"
#include "support/engine_error.h"
#include "support/template_streams.h"
#include "recognizer_test_support.h"

using namespace murn::vultex;
using util::ROCCurve;
using vultex_test::errorOf;

namespace {

using recognizer_test::method;

using Templates = std::vector<std::unique_ptr<BufferedTemplate>>;

// Random templates; every fifth repeats the one before (equal distances), and `nan_at` (when
// set, float methods) holds a value that is not a number.
Templates randomTemplates(const MethodParams& m, TemplateChunkAllocator& allocator, std::size_t count, unsigned seed,
                          std::int64_t nan_at = -1) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> normal(0.0f, 0.04f);
    // These buffers are kept across the loop, so a step that draws no new values repeats the
    // template before it: entry 4 equals entry 3, entry 9 equals entry 8.
    std::vector<float> f(m.feature_size), s(m.small_feature_size);
    Templates out;
    for (std::size_t i = 0; i < count; ++i) {
        if (i % 5 != 4) {
            for (float& v : f) v = normal(rng);
            for (float& v : s) v = normal(rng) * 4.0f;
        }
        if (static_cast<std::int64_t>(i) == nan_at) f[3] = NAN;
        out.push_back(std::make_unique<BufferedTemplate>(m, f.data(), s.data(), allocator));
        // Without this, a repeat made right after the NaN template would hold the NaN too.
        if (static_cast<std::int64_t>(i) == nan_at) f[3] = 0.0f;
    }
    return out;
}

// The pointers are borrowed: they are valid only while the templates live.
std::vector<const apiObject*> indexPointers(const Templates& t) {
    std::vector<const apiObject*> p;
    for (const auto& x : t) p.push_back(x.get());
    return p;
}

// Builds a curve of nine points in memory, with distances from 0 to max_distance in equal steps.
// With 4000 the steps are 500 apart, while the second column grows tenfold per point up to 1 and
// the third rises from 0.5 to 1.
ROCCurve rocTable(float max_distance) {
    std::string text = "%YAML:1.0\nfit_score: 1\nroc: [";
    for (int i = 0; i <= 8; ++i) {
        const float far = i == 8 ? 1.0f : std::pow(10.0f, static_cast<float>(i - 8));
        text += (i ? ", " : "") + std::to_string(max_distance * static_cast<float>(i) / 8) + ", " +
                std::to_string(far) + ", " + std::to_string(0.5f + 0.0625f * i) + ", 0";
    }
    // With the MEMORY flag OpenCV parses the string itself instead of taking it as a file name.
    cv::FileStorage storage(text + "]\n", cv::FileStorage::READ | cv::FileStorage::MEMORY);
    ConfigWithOverrides config(&storage, 0, nullptr, nullptr);
    ROCCurve roc;
    util::readROCCurve(roc, config);
    return roc;
}

// Holds the output of one search, with query q and rank i at index q * k + i in every array. The
// fill of -7 is neither a position nor a distance, so an element the search did not write can be
// recognised.
struct IndexResults {
    std::vector<std::int64_t> positions;
    std::vector<float> distances, fars, frrs, scores;

    IndexResults(std::size_t n) : positions(n, -7), distances(n, -7), fars(n, -7), frrs(n, -7), scores(n, -7) {}
    // The result points into the vectors of this object, which must outlive the search and keep
    // their size.
    SearchResultPtrs ptrs(bool with_scores = true) {
        return {positions.data(), distances.data(), fars.data(), frrs.data(), with_scores ? scores.data() : nullptr};
    }
};

// Sorts numbers before NaN and breaks ties, including NaN against NaN, by position. A plain < on
// the distances would not be a valid order for std::sort once a NaN is present.
bool orderedBefore(std::pair<float, std::uint32_t> a, std::pair<float, std::uint32_t> b) {
    // Exactly one of the two is NaN here, so a comes first just when b is the NaN.
    if (std::isnan(a.first) != std::isnan(b.first)) return std::isnan(b.first);
    if (!std::isnan(a.first) && a.first != b.first) return a.first < b.first;
    return a.second < b.second;
}

// The expected results of one query: the entries `among` (all when empty) ranked by their
// verification distance, then position.
std::vector<std::pair<float, std::uint32_t>> ranked(const MethodParams& m, const apiObject* query, const Templates& entries,
                                                    std::vector<std::uint32_t> among = {}) {
    // An empty list means no restriction, so it is filled with every position. The parameter is a
    // copy, and the caller's list stays as it was.
    if (among.empty()) {
        for (std::uint32_t j = 0; j < entries.size(); ++j) among.push_back(j);
    }
    std::vector<std::pair<float, std::uint32_t>> r;
    for (std::uint32_t j : among) r.push_back({templateDistance(m, query, entries[j].get()), j});
    std::sort(r.begin(), r.end(), orderedBefore);
    return r;
}

// Compares a whole search with the expected results. `candidates` matters only when two_stage is
// set, and must not exceed the number of entries, because that many sorted pairs are read.
void expectResults(const MethodParams& m, const ROCCurve& roc, const IndexResults& got, const Templates& queries,
                   const Templates& entries, std::size_t k, bool two_stage, std::uint64_t candidates) {
    for (std::size_t q = 0; q < queries.size(); ++q) {
        std::vector<std::uint32_t> among;
        if (two_stage) {
            // The candidates: the nearest entries by small features.
            std::vector<std::pair<float, std::uint32_t>> small;
            const auto& qt = *queries[q];
            for (std::uint32_t j = 0; j < entries.size(); ++j) {
                const float d = m.element == ElementType::Float32
                                    ? murn::vultex::kernels::floatDistance(
                                          reinterpret_cast<const float*>(qt.smallFeatures()),
                                          reinterpret_cast<const float*>(entries[j]->smallFeatures()), m.small_feature_size)
                                    : static_cast<float>(murn::vultex::kernels::int4Distance(
                                          qt.smallFeatures(), entries[j]->smallFeatures(), m.smallFeatureBytes()));
                // The small-feature distance only decides which entries take part. It is dropped
                // afterwards, and the ranking uses the verification distance.
                small.push_back({d, j});
            }
            std::sort(small.begin(), small.end(), orderedBefore);
            for (std::uint64_t i = 0; i < candidates; ++i) among.push_back(small[i].second);
        }
        const auto expected = ranked(m, queries[q].get(), entries, among);
        for (std::size_t i = 0; i < k; ++i) {
            const std::size_t at = q * k + i;
            // With fewer ranked entries than k the remaining ranks get position -1 and nothing
            // else: for 29 entries and k 31, ranks 29 and 30.
            if (i >= expected.size()) {
                EXPECT_EQ(got.positions[at], -1);
                EXPECT_EQ(got.distances[at], -7.0f);  // untouched
                EXPECT_EQ(got.fars[at], -7.0f);
                EXPECT_EQ(got.frrs[at], -7.0f);
                EXPECT_EQ(got.scores[at], -7.0f);
                continue;
            }
            // A mismatch ends this function but not the calling test, which goes on with its next
            // case.
            ASSERT_EQ(got.positions[at], expected[i].second) << "query " << q << " rank " << i;
            const float d = expected[i].first;
            // NaN does not equal itself, so a NaN distance needs a test of its own. The two rates
            // below are left open for it, while the score is still compared.
            EXPECT_TRUE(got.distances[at] == d || (std::isnan(d) && std::isnan(got.distances[at])));
            const auto p = roc.getPointByDistanceThreshold(d);
            EXPECT_TRUE(got.fars[at] == p.far || std::isnan(d));
            EXPECT_TRUE(got.frrs[at] == 1.0f - p.tar || std::isnan(d));
            EXPECT_EQ(got.scores[at], static_cast<float>(util::clampRate(1.0f - p.score_column)));
        }
    }
}

int threadCount() {
    int n = 0;
    // Linux lists one directory per thread of the process here. The entries `.` and `..` are
    // skipped by their leading dot, and the count is 0 if the listing can't be opened.
    if (DIR* dir = opendir("/proc/self/task")) {
        while (const dirent* e = readdir(dir)) n += e->d_name[0] != '.';
        closedir(dir);
    }
    return n;
}

// The thread count once it reaches `expected` or after two seconds: a joined thread can stay
// listed for a moment while the kernel finishes its exit.
int threadCountSettlingAt(int expected) {
    int n = threadCount();
    for (int wait = 0; n != expected && wait < 200; ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        n = threadCount();
    }
    // If the expected count was not reached, this is the last one seen, so the caller's comparison
    // fails and shows it.
    return n;
}

}  // namespace

// With 29 entries the search stays exhaustive although acceleration is on, so the expected ranking
// covers all entries. The k values include one equal to the entry count and one above it. Float
// methods also get a NaN in entry 7, which has to rank last.
TEST(TemplatesIndexThreaded, SearchEqualsAnIndependentSortForEveryKind) {
    const char* kinds[] = {"method6", "method6v5", "method6v6", "method12v30", "method12v50", "method12v1000"};
    for (const char* name : kinds) {
        const MethodParams& m = method(name);
        TemplateChunkAllocator allocator(m);
        const std::size_t d = 29;
        const Templates entries = randomTemplates(m, allocator, d, 1, m.element == ElementType::Float32 ? 7 : -1);
        Templates queries = randomTemplates(m, allocator, 3, 2);
        queries.push_back(copyTemplate(m, entries[12].get()));  // distance 0 to entry 12
        const ROCCurve roc = rocTable(m.element == ElementType::Float32 ? 0.5f : 4000.0f);
        const auto q = indexPointers(queries);
        for (int threads : {1, 2, 3, 8}) {
            // The array of pointers is a temporary that ends with this statement, so the index can
            // use it only during construction.
            BufferedTemplatesIndex index(m, threads, d, indexPointers(entries).data());
            for (std::size_t k : {std::size_t{1}, std::size_t{3}, d, d + 2}) {
                SCOPED_TRACE(std::string(name) + " threads " + std::to_string(threads) + " k " + std::to_string(k));
                IndexResults got(q.size() * k);
                searchTemplates(m, roc, true, static_cast<std::int64_t>(q.size()), q.data(), index, k, got.ptrs());
                expectResults(m, roc, got, queries, entries, k, false, 0);
            }
        }
    }
}

// The pairs 1032 and 1033 for method6v6, and 1066 and 1067 for method12v30, lie on the two sides
// of the size at which a search with k = 1 changes to two stages. Entry 0 is built to tell the two
// kinds of search apart.
TEST(TemplatesIndexThreaded, TwoStagesRankTheirOwnCandidatesPastTheSwitch) {
    struct Case {
        const char* method;
        std::size_t d;
        bool two_stage;
    } cases[] = {{"method6v6", 1032, false}, {"method6v6", 1033, true},  {"method12v30", 1066, false},
                 {"method12v30", 1067, true}, {"method6v5", 1033, true}, {"method12v1000", 1500, true}};
    for (const Case& c : cases) {
        const MethodParams& m = method(c.method);
        SCOPED_TRACE(std::string(c.method) + " d " + std::to_string(c.d));
        EXPECT_EQ(twoStageCandidates(m, true, c.d, 1) != 0, c.two_stage);
        // Without acceleration there is no candidate stage at any of these sizes, which the result
        // 0 expresses.
        EXPECT_EQ(twoStageCandidates(m, false, c.d, 1), 0u);
        TemplateChunkAllocator allocator(m);
        Templates entries = randomTemplates(m, allocator, c.d, 3);
        // Entry 0 equals query 0 in its main features, but its small features are far away.
        Templates queries = randomTemplates(m, allocator, 2, 4);
        {
            // With equal main features entry 0 is at distance 0 from query 0, but 0.02 against
            // -0.5 in every small feature puts it far behind the others.
            std::vector<float> f(m.feature_size, 0.03f), s(m.small_feature_size, 0.02f), far(m.small_feature_size, -0.5f);
            queries[0] = std::make_unique<BufferedTemplate>(m, f.data(), s.data(), allocator);
            entries[0] = std::make_unique<BufferedTemplate>(m, f.data(), far.data(), allocator);
        }
        const ROCCurve roc = rocTable(4000.0f);
        const auto q = indexPointers(queries);
        for (int threads : {1, 3}) {
            BufferedTemplatesIndex index(m, threads, c.d, indexPointers(entries).data());
            IndexResults got(q.size());
            searchTemplates(m, roc, true, 2, q.data(), index, 1, got.ptrs());
            expectResults(m, roc, got, queries, entries, 1, c.two_stage, twoStageCandidates(m, true, c.d, 1));
            // Only the exhaustive search can return entry 0. In two stages it drops out before its
            // main features are compared.
            EXPECT_EQ(got.positions[0] == 0, !c.two_stage);
            IndexResults exact(q.size());
            // Searching the same index without acceleration finds entry 0 at every size, so its
            // absence above comes from the candidate stage and not from the index.
            searchTemplates(m, roc, false, 2, q.data(), index, 1, exact.ptrs());
            EXPECT_EQ(exact.positions[0], 0);
        }
    }
}

TEST(TemplatesIndex, CandidatesAreAtLeastATenthOfTheIndex) {
    // Every expected count is the larger of 1000 * k and d / 10. With k = 1, 1067 entries give
    // 1000 and 20000 give 2000. With k = 10, both terms are 10000 at 100000 entries, and at a
    // million the tenth decides with 100000.
    struct Case {
        const char* method;
        std::uint64_t d, k, l;
    } cases[] = {{"method12v30", 1067, 1, 1000},       {"method12v30", 12000, 10, 10000},
                 {"method12v30", 20000, 1, 2000},      {"method12v30", 100'000, 10, 10'000},
                 {"method12v30", 1'000'000, 10, 100'000}, {"method12v1000", 1'000'000, 1, 100'000},
                 {"method6v5", 2'000'000, 3, 200'000}};
    for (const Case& c : cases) {
        EXPECT_EQ(twoStageCandidates(method(c.method), true, c.d, c.k), c.l) << c.method << " d " << c.d << " k " << c.k;
    }
}

// Several cases contain two faults at once, and the code that comes back shows which check runs
// first. After all of them the result arrays must be unchanged.
TEST(TemplatesIndex, ChecksComeBeforeAnyWorkInOrder) {
    const MethodParams& m = method("method12v30");
    const MethodParams& other = method("method12v30m");
    TemplateChunkAllocator allocator(m), other_allocator(other);
    const Templates entries = randomTemplates(m, allocator, 4, 1);
    const Templates foreign = randomTemplates(other, other_allocator, 4, 1);
    BufferedTemplatesIndex index(m, 2, 4, indexPointers(entries).data());
    BufferedTemplatesIndex foreign_index(other, 2, 4, indexPointers(foreign).data());
    // This index is made from a capacity alone and holds no templates, which a search must refuse.
    BufferedTemplatesIndex empty_entries(m, 2, 4);
    const ROCCurve roc = rocTable(4000.0f);
    IndexResults r(40);
    const apiObject* own[] = {entries[0].get()};
    const apiObject* bad[] = {foreign[0].get()};
    const apiObject* null_entry[] = {nullptr};
    // Returns the call for later instead of making it. The curve and the index are captured by
    // reference and must outlive the returned function, while the result pointers are copied.
    auto search = [&](std::int64_t n, const apiObject* const* queries, TemplatesIndex& i, std::uint64_t k,
                      SearchResultPtrs p) { return [=, &roc, &i] { searchTemplates(m, roc, true, n, queries, i, k, p); }; };
    SearchResultPtrs no_distances = r.ptrs();
    no_distances.distances = nullptr;
    // Code 0 marks a call that must succeed. The query arrays hold a single pointer, so the case
    // with 2^31 queries also needs the count to be refused before the array is read.
    struct Case {
        const char* what;
        std::function<void()> call;
        std::uint32_t code;
    } cases[] = {
        {"k 0 before a foreign query", search(1, bad, foreign_index, 0, r.ptrs()), 0x710078b2},
        {"k above 2^31 - 1", search(1, own, index, std::uint64_t{1} << 31, r.ptrs()), 0x1d5c7a90},
        {"2^31 queries", search(std::int64_t{1} << 31, own, index, 1, r.ptrs()), 0x23a7991b},
        {"negative query count", search(-1, own, index, 1, r.ptrs()), 0x23a7991b},
        {"null query array", search(1, nullptr, index, 1, r.ptrs()), 0x0c4e8f31},
        {"null query", search(1, null_entry, index, 1, r.ptrs()), 0x0c4e8f31},
        {"foreign query before a foreign index", search(1, bad, foreign_index, 1, r.ptrs()), 0x2b086de7},
        {"foreign index", search(1, own, foreign_index, 1, r.ptrs()), 0x610f8926},
        {"foreign index without queries", search(0, nullptr, foreign_index, 1, r.ptrs()), 0x610f8926},
        {"entries without templates", search(1, own, empty_entries, 1, r.ptrs()), 0x3c9e57a1},
        {"null distance array", search(1, own, index, 1, no_distances), 0x0c4e8f33},
        {"no queries", search(0, nullptr, index, 1, SearchResultPtrs{}), 0},
    };
    for (const Case& c : cases) {
        const auto e = errorOf(c.call);
        if (c.code) {
            EXPECT_EQ(e.code, c.code) << c.what << ": " << e.message;
        } else {
            EXPECT_FALSE(e.raised) << c.what << ": " << e.message;
        }
    }
    // Neither a refused call nor the one without queries may write a position.
    EXPECT_TRUE(std::all_of(r.positions.begin(), r.positions.end(), [](std::int64_t p) { return p == -7; }));
    // A negative count fails the same check as one that is too large, and the message states the
    // condition on the unsigned value.
    EXPECT_EQ(errorOf(search(-1, own, index, 1, r.ptrs())).message,
              "Assertion 'queries_count < (size_t(1) << 31)' failed, error code: 0x23a7991b.");
}

TEST(TemplatesIndexThreaded, ConstructionCapacityAndEntries) {
    const MethodParams& m = method("method12v50");
    TemplateChunkAllocator allocator(m);
    Templates entries = randomTemplates(m, allocator, 5, 6);
    auto entry_pointers = indexPointers(entries);
    std::thread([] {}).join();  // a sanitizer's runtime starts its own thread with the first one
    const int threads_before = threadCount();
    // Like capacity below, this only prepares a construction. The pointer is copied but not the
    // array behind it, so the lists have to live until the cases have run.
    auto build = [&](std::int32_t threads, std::uint64_t count, const apiObject* const* t) {
        return [=] { BufferedTemplatesIndex index(m, threads, count, t); };
    };
    auto capacity = [&](std::int32_t threads, std::uint64_t count) {
        return [=] { BufferedTemplatesIndex index(m, threads, count); };
    };
    std::vector<const apiObject*> with_null = entry_pointers;
    // The bad template sits in the middle of the list, here and in the foreign list, so the
    // entries before it are valid and a check of the first one alone would miss it.
    with_null[2] = nullptr;
    TemplateChunkAllocator other_allocator(method("method12v50m"));
    const Templates foreign = randomTemplates(method("method12v50m"), other_allocator, 1, 1);
    std::vector<const apiObject*> with_foreign = entry_pointers;
    with_foreign[3] = foreign[0].get();
    // Cut to 32 bits, 2^32 + 5 would be 5, the true length of the list, and would pass unnoticed.
    // Its own error code shows that the full 64-bit count is checked. The case with neither
    // threads nor templates shows that the thread count is checked first.
    struct Case {
        const char* what;
        std::function<void()> call;
        std::uint32_t code;
    } cases[] = {
        {"no threads before an empty list", build(0, 0, nullptr), 0xb1a6559e},
        {"empty list", build(3, 0, entry_pointers.data()), 0x3667b059},
        {"null list", build(3, 5, nullptr), 0x2a80221b},
        {"2^32 + 5 templates", build(3, (std::uint64_t{1} << 32) + 5, entry_pointers.data()), 0x8856e149},
        {"null template", build(4, 5, with_null.data()), 0xa3851f3e},
        {"foreign template", build(4, 5, with_foreign.data()), 0x2b086de7},
        {"capacity 0", capacity(4, 0), 0x3667b059},
        {"capacity with no threads", capacity(-1, 10), 0xb1a6559e},
        {"capacity 2^31", capacity(4, std::uint64_t{1} << 31), 0x3667b059},
        {"capacity 2^32 + 5", capacity(4, (std::uint64_t{1} << 32) + 5), 0x8856e149},
    };
    for (const Case& c : cases) EXPECT_EQ(errorOf(c.call).code, c.code) << c.what;
    EXPECT_EQ(threadCountSettlingAt(threads_before), threads_before);  // failed constructions leave no thread

    BufferedTemplatesIndex by_capacity(m, 4, 1000);
    // An index for 4 threads starts 4 besides the calling one, and does so even when made from a
    // capacity alone.
    EXPECT_EQ(threadCountSettlingAt(threads_before + 4), threads_before + 4);
    EXPECT_EQ(by_capacity.size(), 1000u);
    by_capacity.reserveSearchMemory(3);
    // at() hands over a template that the caller must delete. The delete here matters only if the
    // expected error is not raised, so that the failing test does not leak.
    EXPECT_EQ(errorOf([&] { delete by_capacity.at(0); }).code, 0x3c9e57a1u);

    auto index = std::make_unique<BufferedTemplatesIndex>(m, 2, 5, entry_pointers.data());
    // The saved bytes are taken now, because entry 4 is destroyed before the comparison at the
    // end.
    const test_support::Bytes fifth = [&] {
        test_support::RecordingStream out;
        entries[4]->save(out);
        return out.bytes();
    }();
    // From here on entry_pointers and the lists copied from it point to destroyed templates and
    // must not be used.
    entries.clear();  // the index keeps the features
    EXPECT_EQ(index->size(), 5u);
    std::unique_ptr<Template> at4(index->at(4));
    // The valid positions are 0 to 4, so 5 is the first one past the end.
    EXPECT_EQ(errorOf([&] { delete index->at(5); }).code, 0xa5a7e1d6u);
    EXPECT_EQ(errorOf([&] { delete index->at(-1); }).code, 0xa5a7e1d6u);
    EXPECT_EQ(errorOf([&] { index->reserveSearchMemory(-1); }).code, 0x43231da3u);
    EXPECT_EQ(errorOf([&] { index->reserveSearchMemory(std::int64_t{1} << 31); }).code, 0x1d5c7a91u);
    // The mark stands for a running search: memory can't be reserved while it is set, and once it
    // is cleared the same index accepts the call again. Reserving for 0 queries is allowed.
    ASSERT_TRUE(index->tryMarkSearch());
    EXPECT_EQ(errorOf([&] { index->reserveSearchMemory(1); }).code, 0x4f0b6c2du);
    index->clearSearchMark();
    index->reserveSearchMemory(0);
    index.reset();  // the template taken out outlives the index
    test_support::RecordingStream out;
    at4->save(out);
    // Equal bytes show that the template taken from the index has the features of the original,
    // although both the original and the index are gone.
    EXPECT_EQ(out.bytes(), fifth);
}

TEST(TemplatesIndexThreaded, CandidatesAreTheSmallestPairsInSearchOrder) {
    // Small distances fall with the position in eight groups of equal distance, so the candidates
    // are chosen across ties and the row starts in reverse order.
    const MethodParams& m = method("method6v6");
    const std::size_t d = 1033;
    const std::uint64_t l = twoStageCandidates(m, true, d, 1);
    ASSERT_EQ(l, 1000u);
    // Falls from 7 to 0 as the position grows. Only the first small feature is set and the query's
    // are zero, so the small distance is the square of this level.
    auto level = [](std::size_t j) { return 7 - static_cast<int>(j * 8 / d); };
    std::vector<std::pair<int, std::size_t>> order;
    for (std::size_t j = 0; j < d; ++j) order.push_back({level(j) * level(j), j});
    std::sort(order.begin(), order.end());
    // Levels 0 to 6 hold 903 entries, so 97 of the 130 entries at level 7 (positions 0 to 129) are
    // still taken. The last candidate is position 96 and the first one left out is 97, at the same
    // small distance.
    const std::size_t last_candidate = order[l - 1].second, first_left_out = order[l].second;
    TemplateChunkAllocator allocator(m);
    std::mt19937 rng(8);
    std::normal_distribution<float> normal(0.0f, 0.04f);
    std::vector<float> query(m.feature_size), zeros(m.small_feature_size, 0.0f), f(m.feature_size);
    for (float& v : query) v = normal(rng);
    // With 0 here, the 1 / feature_scale set below quantises to exactly one step away and gives
    // distance 1.
    query[0] = 0.0f;
    Templates entries;
    for (std::size_t j = 0; j < d; ++j) {
        for (float& v : f) v = normal(rng);
        // The entry left out is the better match, 0 against 1. A search that breaks the tie in any
        // other way than by position returns the wrong one of the two.
        if (j == last_candidate) (f = query)[0] = 1.0f / static_cast<float>(m.feature_scale);  // distance 1
        if (j == first_left_out) f = query;                                                     // distance 0
        std::vector<float> small = zeros;
        // Dividing by the scale makes the quantised value the level itself, and 7 is the largest
        // value that is not clamped.
        small[0] = static_cast<float>(level(j)) / static_cast<float>(m.small_feature_scale);
        entries.push_back(std::make_unique<BufferedTemplate>(m, f.data(), small.data(), allocator));
    }
    const BufferedTemplate q(m, query.data(), zeros.data(), allocator);
    const apiObject* queries[] = {&q};
    const ROCCurve roc = rocTable(4000.0f);
    for (int threads : {1, 4}) {
        BufferedTemplatesIndex index(m, threads, d, indexPointers(entries).data());
        for (bool acceleration : {true, false}) {
            IndexResults got(1);
            searchTemplates(m, roc, acceleration, 1, queries, index, 1, got.ptrs());
            // Acceleration returns the best of the candidates, position 96. The exhaustive search
            // sees position 97 as well and prefers it.
            EXPECT_EQ(got.positions[0], static_cast<std::int64_t>(acceleration ? last_candidate : first_left_out));
            EXPECT_EQ(got.distances[0], acceleration ? 1.0f : 0.0f);
        }
    }
}

namespace {

// Features drawn from three levels give many equal distances, so the candidates and the kept
// results are chosen across ties; each case against the sorted selection of every query.
struct SelectionCase {
    const char* method;
    std::size_t d, k;
    bool acceleration;
};

void expectSortedSelections(const std::vector<SelectionCase>& cases) {
    for (const SelectionCase& c : cases) {
        const MethodParams& m = method(c.method);
        SCOPED_TRACE(std::string(c.method) + " d " + std::to_string(c.d) + " k " + std::to_string(c.k));
        TemplateChunkAllocator allocator(m);
        std::mt19937 rng(21);
        // The remainder is converted to int before 1 is subtracted, since an unsigned 0 - 1 would
        // wrap. Divided by the scale, the values quantise to exactly -1, 0 and 1.
        auto levels = [&](std::size_t count, const MethodParams& params) {
            Templates out;
            std::vector<float> f(params.feature_size), s(params.small_feature_size);
            for (std::size_t i = 0; i < count; ++i) {
                for (float& v : f) v = static_cast<float>(static_cast<int>(rng() % 3) - 1) / params.feature_scale;
                for (float& v : s) v = static_cast<float>(static_cast<int>(rng() % 3) - 1) / params.small_feature_scale;
                out.push_back(std::make_unique<BufferedTemplate>(params, f.data(), s.data(), allocator));
            }
            return out;
        };
        // Both sets draw from the same generator, entries first, so the queries continue the
        // sequence instead of repeating the first entries.
        const Templates entries = levels(c.d, m), queries = levels(5, m);
        const ROCCurve roc = rocTable(4000.0f);
        const auto q = indexPointers(queries);
        const std::uint64_t l = twoStageCandidates(m, c.acceleration, c.d, c.k);
        // An accelerated case has to be large enough for two stages, otherwise it would test only
        // the exhaustive search. A case that is not stops the cases after it too.
        ASSERT_EQ(l != 0, c.acceleration);
        for (int threads : {1, 3}) {
            BufferedTemplatesIndex index(m, threads, c.d, indexPointers(entries).data());
            IndexResults got(q.size() * c.k);
            searchTemplates(m, roc, c.acceleration, 5, q.data(), index, c.k, got.ptrs());
            expectResults(m, roc, got, queries, entries, c.k, c.acceleration, l);
        }
    }
}

}  // namespace

// Suites of their own (the longest cases), each a third of the cases, so that each runs well
// within a test's time limit under the thread sanitizer on two busy cores (two suites took up to
// 32 s there).
TEST(TemplatesIndexSelectionThreaded, CountedCandidatesAndKeptResultsEqualTheSortedSelection) {
    // In these cases 1000 * k sets the number of candidates: 1000 of 1500 entries with k = 1, and
    // 10000 of 12000 with k = 10.
    expectSortedSelections({{"method12v30", 1500, 1, true},
                            {"method12v30", 12000, 10, true},
                            {"method12v1000", 1500, 1, true},
                            {"method12v50", 1500, 1, true}});
}

TEST(TemplatesIndexSelectionMoreThreaded, CountedCandidatesAndKeptResultsEqualTheSortedSelection) {
    // At 20000 entries the tenth decides, with 2000 candidates. The other cases search
    // exhaustively, and two of them keep 256 and 257 results out of 300 entries.
    expectSortedSelections({{"method12v30", 20000, 1, true},
                            {"method12v30", 700, 10, false},
                            {"method6v6", 300, 256, false},
                            {"method12v30", 300, 257, false}});
}

TEST(TemplatesIndexSelectionLargestThreaded, CountedCandidatesAndKeptResultsEqualTheSortedSelection) {
    // The tenth decides here as well: 24000 entries give 2400 candidates, more than the 2000 that
    // k = 2 asks for.
    expectSortedSelections({{"method12v50", 24000, 2, true}});
}
