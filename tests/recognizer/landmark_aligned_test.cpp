// The landmark-aligned recognizers as matchers: each member keeps to its own templates and
// indexes, and its one-to-many search equals a brute-force search over the saved forms, in one
// stage and in two, on either side of the switch between them; on templates of ORL features and
// on templates the members extract from captured ORL faces.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "landmark_support.h"
#include "landmark_templates.h"
#include "support/template_streams.h"

using namespace murn::vultex;
using landmark_test::Bytes;
using landmark_test::Faces;
using landmark_test::create;
using landmark_test::method;
using recognizer_test::ConfTree;
using recognizer_test::reported;

namespace {

struct Released {
    void operator()(apiObject* object) const { delete object; }
};
using Owned = std::unique_ptr<apiObject, Released>;

Owned loadOwned(Recognizer& r, const Bytes& saved) {
    test_support::BytesStream stream(saved);
    void* exception = nullptr;
    Owned t(r.loadTemplate(stream, &exception));
    EXPECT_FALSE(reported(exception).raised) << reported(exception).message;
    return t;
}

std::vector<const apiObject*> ownedPointers(const std::vector<Owned>& owned) {
    std::vector<const apiObject*> p;
    for (const Owned& o : owned) p.push_back(o.get());
    return p;
}

Owned index(Recognizer& r, const std::vector<const apiObject*>& templates, int threads) {
    void* exception = nullptr;
    Owned i(r.createIndex(templates.size(), templates.data(), threads, &exception));
    EXPECT_FALSE(reported(exception).raised) << reported(exception).message;
    return i;
}

struct LandmarkResults {
    std::vector<std::int64_t> positions;
    std::vector<float> distances, fars, frrs, scores;
    explicit LandmarkResults(std::size_t n) : positions(n, -9), distances(n, -9), fars(n, -9), frrs(n, -9), scores(n, -9) {}
    SearchResultPtrs ptrs() { return {positions.data(), distances.data(), fars.data(), frrs.data(), scores.data()}; }
};

// Entries and queries loaded from saved forms, with the queries' brute-force rankings (of every
// entry in one stage, or the two-stage ranking for k = 1).
struct Ranked {
    std::vector<Owned> templates, queries;
    std::vector<std::vector<std::pair<int, std::int64_t>>> expected;
    std::size_t missed = 0;  // two stages: queries whose nearest entry is not among their candidates

    Ranked(Recognizer& r, const std::vector<Bytes>& entries, const std::vector<Bytes>& query_forms,
           std::size_t small_size, bool two_stage) {
        std::vector<std::vector<int>> values;
        for (const Bytes& b : entries) values.push_back(landmark_test::nibbles(b)), templates.push_back(loadOwned(r, b));
        const std::size_t candidates = two_stage ? landmark_test::twoStageCandidates(entries.size(), small_size, 1) : 0;
        for (const Bytes& b : query_forms) {
            queries.push_back(loadOwned(r, b));
            const std::vector<int> query = landmark_test::nibbles(b);
            expected.push_back(landmark_test::bruteForce(values, query, two_stage ? 1 : entries.size(), candidates));
            if (two_stage) missed += landmark_test::bruteForce(values, query, 1)[0] != expected.back()[0];
        }
    }
};

// Searches and compares every result with the brute-force ranking and the ROC point of its
// distance; ranks past the index hold -1 and leave the rest untouched.
void expectBruteForce(Recognizer& r, const Ranked& ranked, int threads, std::size_t k) {
    const std::vector<const apiObject*> queries = ownedPointers(ranked.queries);
    const Owned i = index(r, ownedPointers(ranked.templates), threads);
    LandmarkResults got(queries.size() * k);
    void* exception = nullptr;
    r.search(1, static_cast<std::int32_t>(queries.size()), queries.data(), i.get(), k, got.ptrs(), &exception);
    ASSERT_FALSE(reported(exception).raised) << reported(exception).message;
    for (std::size_t q = 0; q < queries.size(); ++q) {
        const auto& expected = ranked.expected[q];
        for (std::size_t rank = 0; rank < k; ++rank) {
            const std::size_t at = q * k + rank;
            if (rank >= expected.size()) {
                ASSERT_EQ(got.positions[at], -1);
                ASSERT_EQ(got.distances[at], -9.f);
                ASSERT_EQ(got.fars[at], -9.f);
                ASSERT_EQ(got.frrs[at], -9.f);
                ASSERT_EQ(got.scores[at], -9.f);
                continue;
            }
            ASSERT_EQ(got.positions[at], expected[rank].second) << "query " << q << " rank " << rank;
            ASSERT_EQ(got.distances[at], static_cast<float>(expected[rank].first));
            double distance, far, frr, score;
            r.getROCCurvePointByDistanceThreshold(expected[rank].first, &distance, &far, &frr, &score, &exception);
            ASSERT_EQ(got.fars[at], static_cast<float>(far));
            ASSERT_EQ(got.frrs[at], static_cast<float>(frr));
            ASSERT_EQ(got.scores[at], static_cast<float>(score));
        }
    }
}

// Every template of `impl` as a query of an index of all: the brute-force ranking for each k
// and thread count, in one stage.
void expectOneStageForEveryKAndThreadCount(const char* impl, const std::vector<Bytes>& saved) {
    ASSERT_EQ(saved.size(), 400u);
    const ConfTree tree;
    const auto r = create(tree.method("m.yml", impl), kMatchingFlag);
    const Ranked ranked(*r, saved, saved, 32, false);
    for (int threads : {1, 3, 8}) {
        for (std::size_t k : {1, 10, 400, 402}) {
            SCOPED_TRACE("threads " + std::to_string(threads) + " k " + std::to_string(k));
            ASSERT_EQ(landmark_test::twoStageCandidates(saved.size(), 32, k), 0u);
            expectBruteForce(*r, ranked, threads, k);
        }
    }
}

// 1,200 entries of `impl` searched in two stages for k = 1: the brute-force selection, which
// leaves some queries' nearest entries out.
void expectTwoStagesAtK1(const std::string& impl, const std::vector<Bytes>& entries, const std::vector<Bytes>& queries) {
    ASSERT_EQ(entries.size(), 1200u);
    ASSERT_EQ(landmark_test::twoStageCandidates(entries.size(), 32, 1), 1000u);
    const ConfTree tree;
    const auto r = create(tree.method("m.yml", impl), kMatchingFlag);
    const Ranked ranked(*r, entries, queries, 32, true);
    EXPECT_GT(ranked.missed, 10u);
    for (int threads : {1, 3}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        expectBruteForce(*r, ranked, threads, 1);
    }
}

}  // namespace

TEST(LandmarkAlignedMembers, EachWorksWithoutProcessingAndKeepsToItsOwnTemplatesAndIndexes) {
    const ConfTree tree;
    // Pairs of members that must not take each other's templates or indexes: the two sets of one
    // method name, and the labels one apart.
    const std::vector<std::pair<const char*, const char*>> pairs{
        {"method12v30", "method12v30m"},   {"method12v50", "method12v50m"}, {"method12v100", "method12v100m"},
        {"method12v1000", "method12v1000m"}, {"method10v30", "method9v30mask"}};
    for (const auto& [first, second] : pairs) {
        SCOPED_TRACE(std::string(first) + " / " + second);
        const auto a = create(tree.method(std::string(first) + ".yml", first), kMatchingFlag);
        const auto b = create(tree.method(std::string(second) + ".yml", second), kMatchingFlag);
        const Owned own = loadOwned(*a, recognizer_test::savedTemplate(method(first), 0.02f));
        const Owned other = loadOwned(*b, recognizer_test::savedTemplate(method(second), 0.02f));
        const std::vector<const apiObject*> own_list{own.get()}, other_list{other.get()};
        const Owned own_index = index(*a, own_list, 2), other_index = index(*b, other_list, 2);
        void* exception = nullptr;
        double d, far, frr, score;
        a->verifyMatch(own.get(), other.get(), &d, &far, &frr, &score, &exception);
        EXPECT_EQ(reported(exception).code, 0x2b086de7u);
        EXPECT_EQ(a->createIndex(1, other_list.data(), 1, &exception), nullptr);
        EXPECT_EQ(reported(exception).code, 0x2b086de7u);
        LandmarkResults r(1);
        a->search(1, 1, own_list.data(), other_index.get(), 1, r.ptrs(), &exception);
        const std::string refusal =
            "Assertion 'templates_index_ptr' failed (cast error: got wrong TemplatesIndex ), error code: 0x610f8926.";
        EXPECT_EQ(reported(exception).message.substr(0, refusal.size()), refusal);
        b->search(1, 1, other_list.data(), own_index.get(), 1, r.ptrs(), &exception);
        EXPECT_EQ(reported(exception).code, 0x610f8926u);
        EXPECT_EQ(r.positions[0], -9);
        a->search(1, 1, own_list.data(), own_index.get(), 1, r.ptrs(), &exception);
        EXPECT_FALSE(reported(exception).raised);
        EXPECT_EQ(r.positions[0], 0);
    }
    // Every member matches with bit 8 alone: saved size, name and a verification of its own.
    for (const landmark_test::Member& m : landmark_test::members()) {
        SCOPED_TRACE(m.impl);
        const auto r = create(tree.method(std::string(m.impl) + ".yml", m.impl), kMatchingFlag);
        EXPECT_EQ(recognizer_test::methodName(*r), method(m.impl).method_name);
        const Bytes saved = recognizer_test::savedTemplate(method(m.impl), 0.05f);
        EXPECT_EQ(saved.size(), m.saved_bytes);
        const Owned t = loadOwned(*r, saved);
        void* exception = nullptr;
        double d = -1, far, frr, score;
        r->verifyMatch(t.get(), t.get(), &d, &far, &frr, &score, &exception);
        EXPECT_FALSE(reported(exception).raised);
        EXPECT_EQ(d, 0.0);
    }
}

TEST(LandmarkAlignedSearchThreaded, OneStageEqualsBruteForceForEveryKAndThreadCount) {
    const test_support::OrlSet orl = test_support::orlFeatures(test_support::orlDirectory(), 3);
    ASSERT_EQ(orl.gallery.size(), 200u) << "ORL faces missing under " << test_support::orlDirectory();
    expectOneStageForEveryKAndThreadCount("method10v30", landmark_test::savedOrlTemplates(method("method10v30"), orl));
}

// A suite of its own, so that each of the two runs well within a test's time limit under the
// thread sanitizer on two cores.
TEST(LandmarkAlignedTwoStageSearchThreaded, TwoStagesEqualTheBruteForceSelection) {
    // 1,200 entries: the ORL templates and two copies with seeded noise. Queries, not among
    // them: a third copy, every third one with its small features negated, so that its nearest
    // entries fall outside its candidates.
    const test_support::OrlSet orl = test_support::orlFeatures(test_support::orlDirectory(), 5);
    ASSERT_EQ(orl.gallery.size(), 200u) << "ORL faces missing under " << test_support::orlDirectory();
    const MethodParams& m = method("method9v300mask");
    std::vector<std::vector<float>> values;
    std::mt19937 random(4);
    std::normal_distribution<float> noise(0.f, 0.02f);
    for (float spread : {0.f, 1.f, 2.f, 1.f}) {
        for (const auto* faces : {&orl.gallery, &orl.probes}) {
            for (const test_support::OrlFace& face : *faces) {
                values.push_back(face.features);
                values.back().insert(values.back().end(), face.small.begin(), face.small.end());
                for (float& v : values.back()) v += spread * noise(random);
                if (values.size() > 1200 && values.size() % 3 == 0)
                    for (std::size_t i = 512; i < values.back().size(); ++i) values.back()[i] *= -1.f;
            }
        }
    }
    const std::vector<Bytes> saved = landmark_test::savedTemplates(m, values);
    std::vector<Bytes> queries;
    for (std::size_t i = 1200; i < saved.size(); i += 2) queries.push_back(saved[i]);
    expectTwoStagesAtK1(m.impl_name, {saved.begin(), saved.begin() + 1200}, queries);
}

// Templates extracted from the captured ORL faces by writer-made networks (Release build only).
TEST(LandmarkAlignedSearchThreadedLong, OneStageOnExtractedTemplatesEqualsBruteForce) {
    const std::vector<Bytes>& saved = landmark_test::extractedTemplates("method10v30", Faces::orl);
    // Faces apart give templates apart.
    EXPECT_EQ(std::set<Bytes>(saved.begin(), saved.end()).size(), saved.size());
    expectOneStageForEveryKAndThreadCount("method10v30", saved);
}

TEST(LandmarkAlignedSearchThreadedLong, TwoStagesOnExtractedTemplatesEqualTheBruteForceSelection) {
    // Entries: the ORL faces, mirrored and turned 10 degrees. Queries: the ORL faces through
    // another small head, so that each query's main features are those of its own entry while
    // its candidates are chosen by unrelated small features.
    const char* impl = "method9v300mask";
    std::vector<Bytes> entries;
    for (Faces faces : {Faces::orl, Faces::mirrored, Faces::turned}) {
        const std::vector<Bytes>& saved = landmark_test::extractedTemplates(impl, faces);
        entries.insert(entries.end(), saved.begin(), saved.end());
    }
    expectTwoStagesAtK1(impl, entries, landmark_test::extractedTemplates(impl, Faces::orl, 10));
}

TEST(LandmarkAlignedSearch, TwoStagesMissTheNearestBeyondTheCandidatesFromTheSwitchOn) {
    // Small features all equal: the candidates are the first 1,000 positions, so the true nearest
    // at position 1,050 is found exactly while the search has one stage.
    const ConfTree tree;
    struct Case {
        const char* impl;
        std::size_t last_one_stage;
    } cases[] = {{"method12v50", 1103}, {"method12v1000m", 1142}, {"method11v1000", 1142}};
    for (const Case& c : cases) {
        const MethodParams& m = method(c.impl);
        const auto r = create(tree.method(std::string(c.impl) + ".yml", c.impl), kMatchingFlag);
        std::mt19937 random(11);
        std::uniform_real_distribution<float> value(-0.08f, 0.08f);
        std::vector<float> query(m.feature_size + m.small_feature_size, 0.03f);
        for (std::size_t i = 0; i < m.feature_size; ++i) query[i] = value(random);
        std::vector<std::vector<float>> values{query};
        for (std::size_t j = 0; j <= c.last_one_stage; ++j) {
            values.push_back(query);
            for (std::size_t i = 0; i < m.feature_size; ++i)
                values.back()[i] = j == 1050 ? query[i] + (i == 7 ? 0.02f : 0.f) : value(random);
        }
        const std::vector<Bytes> saved = landmark_test::savedTemplates(m, values);
        const Owned q = loadOwned(*r, saved[0]);
        for (std::size_t n : {c.last_one_stage, c.last_one_stage + 1}) {
            SCOPED_TRACE(std::string(c.impl) + " n " + std::to_string(n));
            std::vector<Owned> entries;
            for (std::size_t j = 0; j < n; ++j) entries.push_back(loadOwned(*r, saved[j + 1]));
            const Owned i = index(*r, ownedPointers(entries), 2);
            const apiObject* queries[] = {q.get()};
            void* exception = nullptr;
            LandmarkResults one_stage(1), two_stage(1);
            r->search(0, 1, queries, i.get(), 1, one_stage.ptrs(), &exception);
            r->search(1, 1, queries, i.get(), 1, two_stage.ptrs(), &exception);
            EXPECT_FALSE(reported(exception).raised);
            EXPECT_EQ(one_stage.positions[0], 1050);
            if (n == c.last_one_stage)
                EXPECT_EQ(two_stage.positions[0], 1050);
            else
                EXPECT_LT(two_stage.positions[0], 1000);
        }
    }
}
