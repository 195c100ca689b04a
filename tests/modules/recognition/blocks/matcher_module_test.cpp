#include "modules/recognition/blocks/matcher_module.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <random>
#include <tuple>

#include "modules/recognition/async_resizable_template_index.h"
#include "modules/recognition/blocks/block_runs.h"
#include "modules/recognition/blocks/template_index_module.h"
#include "modules/recognition/distance_kernels.h"
#include "modules/recognition/handed_out_index.h"
#include "modules/recognition/resizable_template_index_wrapper.h"
#include "modules/recognition/sync_resizable_template_index.h"
#include "support/engine_error.h"

namespace {

using qel::data::Template;
using qel::data::context::v2::Context;
using qel::modules::SyncResizableTemplateIndex;
using qel::modules::TemplateIndexArray;
using murn::vultex::ResizableTemplateIndexWrapper;
using vultex_test::errorOf;
using vultex_test::HandedOutIndex;
using vultex_test::makeBlockTemplate;
using vultex_test::makeRecognitionBlock;

// A "1000_1" template of the given features and small features (4-bit values, -7 to 7).
Template templateOf(const std::vector<int>& features, const std::vector<int>& small) {
    const auto& table = qel::modules::templateMethodIndex();
    std::shared_ptr<unsigned char> buffer(new unsigned char[296](), std::default_delete<unsigned char[]>());
    std::memcpy(buffer.get(), &table.beginLabels[0], 4);
    const auto pack = [](const std::vector<int>& values, unsigned char* to) {
        for (std::size_t i = 0; i < values.size(); i += 2)
            to[i / 2] = static_cast<unsigned char>((values[i] & 0xF) | ((values[i + 1] & 0xF) << 4));
    };
    pack(features, buffer.get() + 4);
    pack(small, buffer.get() + 260);
    std::memcpy(buffer.get() + 292, &table.endLabels[0], 4);
    return Template(buffer, 296);
}

Template randomTemplate(std::mt19937& random) {
    std::uniform_int_distribution<int> value(-7, 7);
    std::vector<int> f(512), s(64);
    for (int& v : f) v = value(random);
    for (int& v : s) v = value(random);
    return templateOf(f, s);
}

// An index of several synchronous parts, each searched under its own mutex, with uuids whose
// removal is pending.
class PartedIndex : public SyncResizableTemplateIndex {
public:
    explicit PartedIndex(int parts) : SyncResizableTemplateIndex(1, "1000_1"), mutexes(parts) {
        for (int k = 0; k < parts; ++k) this->parts.push_back(std::make_unique<SyncResizableTemplateIndex>(1, "1000_1"));
    }
    std::vector<qel::modules::IndexPart> getParts() override {
        std::vector<qel::modules::IndexPart> list;
        for (std::size_t k = 0; k < parts.size(); ++k) list.push_back({parts[k].get(), &mutexes[k]});
        return list;
    }
    std::vector<std::int64_t> removedPositions(const qel::modules::ResizableTemplateIndex& part) const override {
        const auto& held = static_cast<const SyncResizableTemplateIndex&>(part);
        std::vector<std::int64_t> positions;
        for (const std::string& uuid : removed) {
            if (held.holds(uuid)) positions.push_back(held.positionOf(uuid));
        }
        std::sort(positions.begin(), positions.end());
        return positions;
    }

    std::vector<std::unique_ptr<SyncResizableTemplateIndex>> parts;
    std::vector<std::mutex> mutexes;
    std::unordered_set<std::string> removed;
};

struct Found {
    long long index;
    std::string uuid;
    double distance;
    bool operator==(const Found& o) const { return index == o.index && uuid == o.uuid && distance == o.distance; }
};
std::ostream& operator<<(std::ostream& out, const Found& f) { return out << f.index << " " << f.uuid << " " << f.distance; }

std::vector<Found> resultsOf(const Context& data) {
    std::vector<Found> list;
    for (const Context& entry : data.at("results"))
        list.push_back({entry.at("index").get<long long>(), entry.at("uuid").get<std::string>(),
                        entry.at("distance").get<double>()});
    return list;
}

// The exact answer: every template of every part by (distance, part, position), removed uuids
// left out, fillers where fewer than knn are left. The index has an empty part, which offers
// knn fillers: a template past the last threshold comes after them.
std::vector<Found> exactSearch(PartedIndex& index, const std::vector<Template>& queries, long long knn) {
    std::vector<Found> all;
    for (const Template& query : queries) {
        std::vector<std::tuple<double, std::size_t, long long, std::string>> sorted;
        for (std::size_t k = 0; k < index.parts.size(); ++k) {
            const auto pointers = index.parts[k]->getFeaturePointers();
            for (long long j = 0; j < index.parts[k]->size(); ++j) {
                const double d = qel::modules::int4SquaredL2Distance(query.getFeatures(), pointers[j], 512);
                sorted.emplace_back(std::min(d, 15311.3), k, j, index.parts[k]->at(j));
                if (d > 15311.3) std::get<0>(sorted.back()) = d;
            }
        }
        std::sort(sorted.begin(), sorted.end());
        long long taken = 0;
        for (const auto& [d, k, j, uuid] : sorted) {
            if (taken == knn) break;
            if (index.removed.count(uuid)) continue;
            if (d > static_cast<double>(15311.3f)) break;  // the fillers come first
            all.push_back({j, uuid, d});
            ++taken;
        }
        for (; taken < knn; ++taken) all.push_back({-1, "", static_cast<double>(15311.3f)});
    }
    return all;
}

Context searchContext(const std::shared_ptr<TemplateIndexArray>& array, const Template& query, long long knn) {
    Context data;
    data["template_index"] = array;
    data["queries"] = std::make_shared<Template>(query);
    data["knn"] = knn;
    return data;
}

TEST(MatcherModule, ExactSearchOverParts) {
    std::mt19937 random(7);
    auto array = std::make_shared<TemplateIndexArray>(1, "1000_1", false);
    auto parted = std::make_unique<PartedIndex>(3);
    PartedIndex& index = *parted;
    array->index = std::move(parted);
    const int sizes[] = {5, 0, 4};
    int uuid = 0;
    for (int k = 0; k < 3; ++k)
        for (int j = 0; j < sizes[k]; ++j) index.parts[k]->add(randomTemplate(random), "u" + std::to_string(uuid++));
    // Two equal templates in two parts, and one farther than the last threshold.
    const Template twin = randomTemplate(random);
    index.parts[0]->add(twin, "twin0");
    index.parts[2]->add(twin, "twin2");
    std::vector<int> far(512, 7), farSmall(64, 0);
    index.parts[2]->add(templateOf(far, farSmall), "far");
    std::vector<Template> queries = {twin, randomTemplate(random), templateOf(std::vector<int>(512, -7), farSmall)};
    const long long n = 12;
    for (const bool wrapped : {false, true}) {
        // Wrapped as the dynamic index handed to callers, the index gives the same answers.
        if (wrapped) array->index = std::make_unique<ResizableTemplateIndexWrapper>(std::move(array->index));
        for (const int threads : {1, 4}) {
            Context config;
            config["threads_count"] = static_cast<long long>(threads);
            const auto block =
                makeRecognitionBlock("MATCHER_MODULE", "1000", vultex_test::rocRootForAllMethods(), config);
            for (const bool removal : {false, true}) {
                index.removed =
                    removal ? std::unordered_set<std::string>{"twin0", "u3"} : std::unordered_set<std::string>{};
                for (const long long knn : {1LL, 3LL, n, n + 2}) {
                    for (const Template& query : queries) {
                        Context data = searchContext(array, query, knn);
                        block->process(data);
                        EXPECT_EQ(resultsOf(data), exactSearch(index, {query}, knn))
                            << "threads " << threads << " knn " << knn << " removal " << removal
                            << " wrapped " << wrapped;
                    }
                }
            }
        }
    }
    // The figures of a filler are the last row's; of the twin, those of distance 0.
    index.removed.clear();
    const auto block = makeRecognitionBlock("MATCHER_MODULE", "1000");
    Context data = searchContext(array, twin, n + 1);
    block->process(data);
    const Context& first = data.at("results")[0];
    EXPECT_EQ(first.at("uuid").get<std::string>(), "twin0");
    EXPECT_EQ(first.at("far").get<double>(), 0.0);
    EXPECT_EQ(first.at("score").get<double>(), 1.0);
    EXPECT_EQ(first.at("frr").get<double>(), static_cast<double>(1.0f - 0.0174188f));
    const Context& filler = data.at("results")[n - 1];
    EXPECT_EQ(filler.at("index").get<long long>(), -1);
    EXPECT_EQ(filler.at("far").get<double>(), 1.0);
    EXPECT_EQ(filler.at("frr").get<double>(), 0.0);
    EXPECT_NEAR(filler.at("score").get<double>(), 5.1e-5, 1e-6);
    // A template farther than the last threshold comes after the fillers of its part.
    auto single = std::make_shared<TemplateIndexArray>(1, "1000_1", false);
    single->index->add(twin, "near");
    single->index->add(templateOf(far, farSmall), "far");
    Context past = searchContext(single, twin, 3);
    block->process(past);
    EXPECT_EQ(resultsOf(past), (std::vector<Found>{{0, "near", 0}, {-1, "", 15311.3f}, resultsOf(past)[2]}));
    EXPECT_EQ(resultsOf(past)[2].uuid, "far");
}

// Templates whose small features mislead: the nearest on the features has the farthest small
// features, so a two-stage search misses it and a one-stage search finds it.
TEST(MatcherModule, CostRuleChoosesTwoStages) {
    struct Case {
        int size;
        bool acceleration;
        bool found;
    };
    const Case cases[] = {{1000, true, true}, {1200, true, false}, {10000, true, false}, {10000, false, true}};
    std::mt19937 random(3);
    const std::vector<int> query(512, 1), querySmall(64, 0);
    for (const Case& c : cases) {
        auto array = std::make_shared<TemplateIndexArray>(1, "1000_1", false);
        std::vector<int> features(512), small(64);
        for (int j = 0; j < c.size - 1; ++j) {
            for (int& v : features) v = random() % 2 ? 4 : -2;
            for (int& v : small) v = static_cast<int>(random() % 3) - 1;
            array->index->add(templateOf(features, small), "t" + std::to_string(j));
        }
        array->index->add(templateOf(query, std::vector<int>(64, 7)), "nearest");
        Context config;
        config["use_acceleration"] = c.acceleration;
        config["threads_count"] = 3LL;
        const auto block = makeRecognitionBlock("MATCHER_MODULE", "1000", vultex_test::rocRootForAllMethods(), config);
        Context data = searchContext(array, templateOf(query, querySmall), 1);
        block->process(data);
        EXPECT_EQ(data.at("results")[0].at("uuid").get<std::string>() == "nearest", c.found) << c.size;
    }
}

// A large part keeps a sixteenth of its templates as candidates: of 32,000, the 2,000 nearest on
// the small features. The target is nearest on the features and next after the decoys on the
// small features.
TEST(MatcherModule, CandidatesGrowWithThePart) {
    const std::vector<int> query(512, 1), querySmall(64, 0), far(512, -3);
    const std::vector<int> decoySmall(64, 0), targetSmall(64, 1), otherSmall(64, 3);
    for (const int decoys : {1999, 2000}) {
        auto array = std::make_shared<TemplateIndexArray>(32000, "1000_1", false);
        for (int j = 0; j < 31999; ++j) {
            array->index->add(templateOf(far, j < decoys ? decoySmall : otherSmall), "t" + std::to_string(j));
        }
        array->index->add(templateOf(query, targetSmall), "target");
        Context config;
        config["threads_count"] = 2LL;
        const auto block = makeRecognitionBlock("MATCHER_MODULE", "1000", vultex_test::rocRootForAllMethods(), config);
        Context data = searchContext(array, templateOf(query, querySmall), 1);
        block->process(data);
        EXPECT_EQ(data.at("results")[0].at("uuid").get<std::string>() == "target", decoys < 2000) << decoys;
    }
}

// Identities as clusters: ten photos of each of 2,000 people around the person's own point. People
// differ most along the first 64 values, which the small features keep; the photos of one person
// scatter in every direction. Ordering the candidates by the small features alone finds about
// 60 % of the ten nearest.
TEST(MatcherModule, TwoStageRecallOnClusteredIdentities) {
    std::mt19937 random(11);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    const int people = 2000, photos = 10, dims = 512;
    const float kNoise = 0.9f;
    const auto quantize = [](float v, float scale) { return std::clamp(static_cast<int>(v * scale + 0.5f), -7, 7); };
    const auto make = [&](const std::vector<float>& x) {
        float norm = 0;
        for (float v : x) norm += v * v;
        norm = std::sqrt(norm);
        std::vector<int> f(dims), s(64);
        for (int i = 0; i < dims; ++i) f[i] = quantize(x[i] / norm, 88);
        for (int a = 0; a < 64; ++a) s[a] = quantize(x[a] / norm, 30);
        return templateOf(f, s);
    };
    auto array = std::make_shared<TemplateIndexArray>(people * photos, "1000_1", false);
    std::vector<Template> queries;
    std::vector<float> centre(dims), x(dims);
    for (int p = 0; p < people; ++p) {
        for (int i = 0; i < dims; ++i) centre[i] = normal(random) * (i < 64 ? 1.0f : 0.8f);
        for (int k = 0; k <= photos; ++k) {
            for (int i = 0; i < dims; ++i) x[i] = centre[i] + kNoise * normal(random);
            if (k == photos) {
                if (p % 20 == 0) queries.push_back(make(x));
            } else {
                array->index->add(make(x), std::to_string(p) + "_" + std::to_string(k));
            }
        }
    }
    Context config;
    config["threads_count"] = 4LL;
    const auto fast = makeRecognitionBlock("MATCHER_MODULE", "1000", vultex_test::rocRootForAllMethods(), config);
    config["use_acceleration"] = false;
    const auto exact = makeRecognitionBlock("MATCHER_MODULE", "1000", vultex_test::rocRootForAllMethods(), config);
    long long hits = 0, total = 0;
    for (const Template& query : queries) {
        Context a = searchContext(array, query, 10), b = searchContext(array, query, 10);
        fast->process(a);
        exact->process(b);
        std::vector<Found> two = resultsOf(a), one = resultsOf(b);
        for (const Found& f : one) {
            total += 1;
            const auto same = std::find_if(two.begin(), two.end(), [&](const Found& t) { return t.uuid == f.uuid; });
            if (same == two.end()) continue;
            hits += 1;
            EXPECT_EQ(*same, f);  // the refinement measures the candidates on their features
        }
    }
    EXPECT_GE(static_cast<double>(hits) / total, 0.99) << static_cast<double>(hits) / total;
}

TEST(MatcherModule, IndexAsQueriesInSlices) {
    std::mt19937 random(5);
    auto array = std::make_shared<TemplateIndexArray>(1, "1000_1", true);
    auto queries = std::make_unique<SyncResizableTemplateIndex>(40, "1000_1");
    for (int j = 0; j < 40; ++j) {
        const Template one = randomTemplate(random);
        array->index->add(one, "q" + std::to_string(j));
        queries->add(one, "q" + std::to_string(j));
    }
    const HandedOutIndex queriesIndex(std::move(queries));
    // A merge finishing between the two runs would move templates between parts, and equal
    // distances are ordered by part and position.
    dynamic_cast<qel::modules::AsyncResizableTemplateIndex&>(*array->index).waitForMerge();
    std::vector<std::vector<Found>> runs;
    for (const std::int64_t entries : {std::int64_t{1} << 24, std::int64_t{100}}) {
        qel::modules::MatcherModule::setMaxEntriesForTesting(entries);
        Context config;
        config["threads_count"] = 2LL;
        const auto block = makeRecognitionBlock("MATCHER_MODULE", "1000", vultex_test::rocRootForAllMethods(), config);
        Context data;
        data["template_index"] = array;
        data["queries"] = queriesIndex.address();
        data["knn"] = 2LL;
        block->process(data);
        runs.push_back(resultsOf(data));
    }
    qel::modules::MatcherModule::setMaxEntriesForTesting(qel::modules::MatcherModule::kMaxEntries);
    ASSERT_EQ(runs[0].size(), 80u);
    EXPECT_EQ(runs[0], runs[1]);
    // Every template finds itself first at distance 0 (the async index's parts may hold it anywhere).
    std::unordered_set<std::string> seen;
    for (std::size_t q = 0; q < 40; ++q) {
        EXPECT_EQ(runs[0][2 * q].distance, 0.0);
        seen.insert(runs[0][2 * q].uuid);
    }
    EXPECT_EQ(seen.size(), 40u);
}

// The block's distance buffer, as large as the search's slice (up to 128 MB), is freed when a
// search ends, also when a part fails while it is searched.
TEST(MatcherModule, DistanceBufferFreedAfterTheSearch) {
    // A part that hands out no uuid by position: its search fails after the distances are measured.
    class RefusingPart : public SyncResizableTemplateIndex {
    public:
        RefusingPart() : SyncResizableTemplateIndex(1, "1000_1") {}
        using SyncResizableTemplateIndex::at;
        std::string at(std::int64_t) const override { throw std::out_of_range("refused"); }
    };
    std::mt19937 random(9);
    std::vector<Template> queries;
    for (int q = 0; q < 8; ++q) queries.push_back(randomTemplate(random));
    for (const bool failing : {false, true}) {
        auto array = std::make_shared<TemplateIndexArray>(1, "1000_1", false);
        auto parted = std::make_unique<PartedIndex>(1);
        if (failing) parted->parts[0] = std::make_unique<RefusingPart>();
        for (int j = 0; j < 300; ++j) parted->parts[0]->add(randomTemplate(random), "t" + std::to_string(j));
        array->index = std::move(parted);
        auto made = std::make_unique<SyncResizableTemplateIndex>(1, "1000_1");
        for (std::size_t q = 0; q < queries.size(); ++q) made->add(queries[q], "q" + std::to_string(q));
        const HandedOutIndex source(std::move(made));
        Context config;
        config["@sdk_path"] = vultex_test::rocRootForAllMethods();
        qel::modules::MatcherModule block(config);
        Context data;
        data["template_index"] = array;
        data["queries"] = source.address();
        data["knn"] = 3LL;
        if (failing) {
            EXPECT_THROW(block.process(data), std::out_of_range);
        } else {
            block.process(data);
            EXPECT_EQ(data.at("results").size(), 24u);
        }
        EXPECT_EQ(block.distanceBufferBytes(), 0u) << "failing " << failing;
    }
}

// An answer past the bound of rows is refused before any part of the queries' index is visited
// (a million queries would be copied first); an index that grows past the bound while its parts
// are copied is refused at the part that takes it there.
TEST(MatcherModule, AnswerPastTheBoundRefusedBeforeTheQueriesAreCopied) {
    // Queries in one part, whose visits it counts; its count may fall short of what the part
    // holds, as that of an index growing between the count and the visit does.
    class CountedQueries : public SyncResizableTemplateIndex {
    public:
        explicit CountedQueries(std::int64_t counted_) : SyncResizableTemplateIndex(1, "1000_1"), counted(counted_) {}
        std::vector<qel::modules::IndexPart> getParts() override {
            ++visits;
            return {{&part, nullptr}};
        }
        std::int64_t size() const override { return counted; }
        SyncResizableTemplateIndex part{1, "1000_1"};
        std::int64_t counted;
        int visits = 0;
    };
    constexpr std::int64_t knn = qel::modules::MatcherModule::kMaxKnn;
    constexpr std::int64_t fitting = qel::modules::MatcherModule::kMaxResultRows / knn;
    struct Case {
        const char* name;
        std::int64_t knn;
        std::int64_t counted;
        std::uint32_t code;
        int visits;
    };
    // The part holds one query more than fit at the largest knn.
    const Case cases[] = {
        {"a knn they fit", 1, fitting + 1, 0, 1},
        {"past the bound", knn, fitting + 1, 0x5bd2d746, 0},
        {"past the bound once visited", knn, fitting, 0x5bd2d746, 1},
    };
    auto array = std::make_shared<TemplateIndexArray>(1, "1000_1", false);
    array->index->add(makeBlockTemplate("1000_1", 1), "a");
    Context config;
    config["@sdk_path"] = vultex_test::rocRootForAllMethods();
    qel::modules::MatcherModule block(config);
    for (const Case& c : cases) {
        auto made = std::make_unique<CountedQueries>(c.counted);
        const CountedQueries& queries = *made;
        for (std::int64_t q = 0; q <= fitting; ++q)
            made->part.add(makeBlockTemplate("1000_1", static_cast<unsigned char>(q)), "q" + std::to_string(q));
        const HandedOutIndex handed(std::move(made));
        Context data;
        data["template_index"] = array;
        data["queries"] = handed.address();
        data["knn"] = static_cast<long long>(c.knn);
        const vultex_test::EngineError error = errorOf([&] { block.process(data); });
        EXPECT_EQ(error.code, c.code) << c.name;
        // The bound, then what to do about it, each as its own clause.
        const std::string bound = "x knn " + std::to_string(c.knn) + " entries, more than " +
                                  std::to_string(qel::modules::MatcherModule::kMaxResultRows) +
                                  ": search fewer queries at a time or with a smaller knn)";
        if (c.code != 0) {
            EXPECT_NE(error.message.find(bound), std::string::npos) << error.message;
        }
        EXPECT_EQ(queries.visits, c.visits) << c.name;
        EXPECT_EQ(data.contains("results"), c.code == 0) << c.name;
    }
}

TEST(MatcherModule, Refusals) {
    const auto block = makeRecognitionBlock("MATCHER_MODULE", "1000");
    auto array = std::make_shared<TemplateIndexArray>(1, "1000_1", false);
    array->index->add(makeBlockTemplate("1000_1", 1), "a");
    auto other = std::make_shared<TemplateIndexArray>(1, "100_1", false);
    auto masked = std::make_shared<TemplateIndexArray>(1, "1000m_1", false);
    masked->index->add(makeBlockTemplate("1000m_1", 1), "m");
    const auto maskedQuery = std::make_shared<Template>(makeBlockTemplate("1000m_1", 1));
    const auto query = std::make_shared<Template>(makeBlockTemplate("1000_1", 1));
    // Queries enough for one answer row past the bound at the largest knn.
    constexpr std::int64_t knnBound = qel::modules::MatcherModule::kMaxKnn;
    auto many = std::make_unique<SyncResizableTemplateIndex>(1, "1000_1");
    for (std::int64_t q = 0; q <= qel::modules::MatcherModule::kMaxResultRows / knnBound; ++q)
        many->add(makeBlockTemplate("1000_1", static_cast<unsigned char>(q)), "q" + std::to_string(q));
    const HandedOutIndex manyQueries(std::move(many));
    auto maskedIndex = std::make_unique<SyncResizableTemplateIndex>(1, "1000m_1");
    maskedIndex->add(makeBlockTemplate("1000m_1", 1), "m");
    const HandedOutIndex maskedQueries(std::move(maskedIndex));
    // Addresses of no index handed out: one destroyed, and one of an index never handed out.
    void* const destroyed = murn::vultex::handOutIndex(std::make_unique<SyncResizableTemplateIndex>(1, "1000_1"));
    murn::vultex::releaseHandedOutIndex(destroyed);
    auto* const deadAddress = static_cast<qel::modules::ResizableTemplateIndex*>(destroyed);
    SyncResizableTemplateIndex notHandedOut(1, "1000_1");
    notHandedOut.add(makeBlockTemplate("1000_1", 1), "a");
    struct Case {
        const char* name;
        std::function<void(Context&)> fill;
        std::uint32_t code;
    };
    const Case cases[] = {
        {"no index", [&](Context& d) { d["queries"] = query; }, 0x5bd2d73e},
        {"no queries", [&](Context& d) { d["template_index"] = array; }, 0x5bd2d73d},
        {"queries of another kind",
         [&](Context& d) {
             d["template_index"] = array;
             d["queries"] = array;
         },
         0x5bd2d73d},
        {"knn 0",
         [&](Context& d) {
             d["template_index"] = array;
             d["queries"] = query;
             d["knn"] = 0LL;
         },
         0x5bd2d745},
        {"knn past the bound",
         [&](Context& d) {
             d["template_index"] = array;
             d["queries"] = query;
             d["knn"] = static_cast<long long>(qel::modules::MatcherModule::kMaxKnn + 1);
         },
         0x5bd2d745},
        {"an answer past the bound of rows",
         [&](Context& d) {
             d["template_index"] = array;
             d["queries"] = manyQueries.address();
             d["knn"] = static_cast<long long>(knnBound);
         },
         0x5bd2d746},
        {"index of other sizes",
         [&](Context& d) {
             d["template_index"] = other;
             d["queries"] = query;
         },
         0x5bd2d742},
        {"query of other sizes",
         [&](Context& d) {
             d["template_index"] = array;
             d["queries"] = std::make_shared<Template>(makeBlockTemplate("50_1", 1));
         },
         0x5bd2d742},
        // Methods of the same sizes as the block's are other methods all the same.
        {"index of another method",
         [&](Context& d) {
             d["template_index"] = masked;
             d["queries"] = maskedQuery;
         },
         0x5bd2d742},
        {"query of another method",
         [&](Context& d) {
             d["template_index"] = array;
             d["queries"] = maskedQuery;
         },
         0x5bd2d742},
        {"queries' index of another method",
         [&](Context& d) {
             d["template_index"] = array;
             d["queries"] = maskedQueries.address();
         },
         0x5bd2d742},
        {"the address of a destroyed index",
         [&](Context& d) {
             d["template_index"] = deadAddress;
             d["queries"] = query;
         },
         0x5bd2d741},
        {"an address of an index never handed out",
         [&](Context& d) {
             d["template_index"] = static_cast<qel::modules::ResizableTemplateIndex*>(&notHandedOut);
             d["queries"] = query;
         },
         0x5bd2d741},
        {"queries at the address of a destroyed index",
         [&](Context& d) {
             d["template_index"] = array;
             d["queries"] = deadAddress;
         },
         0x5bd2d744},
        {"queries at the address of an index never handed out",
         [&](Context& d) {
             d["template_index"] = array;
             d["queries"] = static_cast<qel::modules::ResizableTemplateIndex*>(&notHandedOut);
         },
         0x5bd2d744},
    };
    for (const Case& c : cases) {
        Context data;
        c.fill(data);
        EXPECT_EQ(errorOf([&] { block->process(data); }).code, c.code) << c.name;
    }
    Context mixed;
    mixed["template_index"] = array;
    mixed["queries"] = maskedQuery;
    EXPECT_NE(errorOf([&] { block->process(mixed); })
                  .message.find("the templates are of method \"1000m_1\" and the block compares those of \"1000_1\""),
              std::string::npos);
    EXPECT_FALSE(mixed.contains("results"));
    Context wrongType;
    wrongType["template_index"] = 5LL;
    wrongType["queries"] = query;
    EXPECT_EQ(errorOf([&] { block->process(wrongType); }).code, 0x5bd2d747u);
    wrongType["template_index"] = array;
    wrongType["knn"] = "3";
    EXPECT_EQ(errorOf([&] { block->process(wrongType); }).code, 0x5bd2d745u);
    // The block is still usable, and an empty index gives fillers.
    Context empty;
    empty["template_index"] = std::make_shared<TemplateIndexArray>(1, "1000_1", false);
    empty["queries"] = query;
    empty["knn"] = 2LL;
    block->process(empty);
    EXPECT_EQ(resultsOf(empty), (std::vector<Found>{{-1, "", 15311.3f}, {-1, "", 15311.3f}}));
    // The largest knn still gets every entry, fillers included.
    empty["knn"] = static_cast<long long>(qel::modules::MatcherModule::kMaxKnn);
    block->process(empty);
    EXPECT_EQ(empty.at("results").size(), static_cast<std::size_t>(qel::modules::MatcherModule::kMaxKnn));
}

}  // namespace
