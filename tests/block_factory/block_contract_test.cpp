// Every block the factory makes keeps one contract, checked row by row of the block registry (each
// unit type, modification and version, made as the factory makes it): a refusal of any input
// leaves the caller's Context as it was, with a message in the engine's own words; objects of
// another class than the block answers are left as they came; a run on the next frame of one
// Context answers as a fresh Context does; every value written reads through the C getters'
// kinds. A row the suite has no entry for fails, and every cell an entry leaves out names why.
// Blocks whose models the build's installation lacks run on stub models; the pictures are small.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "block_factory/block_factory.h"
#include "block_factory/block_registry.h"
#include "data/context/v2/context_numbers.h"
#include "data/context/v2/ndarray.h"
#include "liveness/blocks/liveness_tree.h"
#include "modules/functions/image_functions.h"
#include "modules/recognition/blocks/block_runs.h"
#include "modules/recognition/resizable_template_index.h"
#include "support/engine_error.h"
#include "support/same_tree.h"
#include "support/stub_installation.h"

namespace {

using murn::vultex::zqu::BlockRow;
using murn::vultex::zqu::ObjectsRead;
using murn::vultex::zqu::ProcessingBlock;
using qel::data::context::v2::Context;
namespace ts = test_support;

// ---- What the blocks are given: two frames of one portrait, its face, a body, templates.

struct Scene {
    cv::Mat frames[2];  // RGB: the portrait and its mirror image
    Context face;       // "id", "class", "bbox" and the FDA fitter's "keypoints"
    Context body;

    static const Scene& shared() {
        static const Scene made = [] {
            Scene s;
            cv::Mat bgr = cv::imread(std::string(VULTEX_SHARED_DIR) + "/data/photos/portrait.jpg");
            cv::resize(bgr, bgr, {204, 134}, 0, 0, cv::INTER_AREA);
            cv::cvtColor(bgr, s.frames[0], cv::COLOR_BGR2RGB);
            cv::flip(s.frames[0], s.frames[1], 1);
            Context found;
            qel::data::cvMatToBsm(found["image"], s.frames[0], true);
            for (const char* modification : {"uld", "fda"}) {
                Context config;
                config["unit_type"] = std::string(modification == std::string("uld") ? "FACE_DETECTOR" : "FACE_FITTER");
                config["modification"] = std::string(modification);
                ProcessingBlock(config, VULTEX_BINARY_DIR).process(found);
            }
            s.face = found.at("objects").at(0);
            s.body = Context::fromJsonString(R"({"id": 7, "class": "body", "bbox": [0.05, 0.1, 0.95, 0.98], "tag": 1})");
            return s;
        }();
        return made;
    }

    Context image(int frame) const {
        Context ctx;
        qel::data::cvMatToBsm(ctx["image"], frames[frame], true);
        return ctx;
    }
    Context withObjects(int frame, const std::vector<Context>& objects) const {
        Context ctx = image(frame);
        ctx["objects"] = Context::createArray();
        for (const Context& object : objects) ctx["objects"].push_back(object);
        return ctx;
    }
};

// A template object of `method` ("1000_1", ...) whose bytes are all `fill`.
Context templateOf(const std::string& method, unsigned char fill) {
    return vultex_test::templateObject(vultex_test::makeBlockTemplate(method, fill), "uuid-" + std::to_string(fill));
}

// ---- How a row's block is made.

struct Made {
    std::string root;
    Context config;
    std::shared_ptr<const void> keep;  // a tree removed with the block
};

Made installed(const BlockRow& row, long long version) {
    Made made{VULTEX_BINARY_DIR, Context(), nullptr};
    made.config["unit_type"] = row.unit_type;
    made.config["modification"] = row.modification;
    made.config["version"] = version;
    return made;
}

Made stub(const ts::StubInstallation& tree) { return {tree.root, tree.config, nullptr}; }

// The face quality model: one score over a 16 x 16 crop.
Made qualityStub(const BlockRow&, long long version) {
    ts::StubInstallation tree("QUALITY_ASSESSMENT_ESTIMATOR", "estimation", version);
    tree.write("estimation/1.enc", ts::constantNetwork({3, 16, 16}, {0.75f}), "quality_face_estimation");
    return stub(tree);
}

// The PAD pipeline ("2d" 1): two-scale stages and their fusion; the presentation-attack block
// ("2d" 2 to 4, "2d_light"): a network of two heads, six and three values.
Made livenessStub(const BlockRow& row, long long version) {
    if (row.modification == "2d" && version == 1) {
        auto tree = std::make_shared<liveness_test::Tree>(liveness_test::constantScalePart(1.f),
                                                          liveness_test::constantScalePart(2.f));
        return {tree->root, tree->config(), tree};
    }
    ts::StubInstallation tree("LIVENESS_ESTIMATOR", row.modification, version);
    const std::vector<float> zeros(6 * 3 * 8 * 8, 0.f);
    tree.write(row.modification + "/" + std::to_string(version) + ".enc",
               ts::onnxLinearHeadsNetwork({1, 3, 8, 8}, {{6, zeros}, {3, std::vector<float>(3 * 3 * 8 * 8, 0.f)}}));
    return stub(tree);
}

// The glasses model: one score over a 16 x 16 crop, the record of its eye band after it.
Made glassesStub(const BlockRow& row, long long version) {
    ts::StubInstallation tree(row.unit_type, row.modification, version);
    const std::vector<float> band = {0.25f, 0.125f, 0.5f, 0.75f, 128.f, 40.f};
    const std::string band_bytes(reinterpret_cast<const char*>(band.data()), band.size() * sizeof(float));
    tree.write(row.modification + "/1.enc", ts::framedModel(ts::constantNetwork({3, 16, 16}, {0.f}), band_bytes));
    return stub(tree);
}

// A cascade of the installed "uld" detector alone.
Made cascade(const BlockRow& row, long long version) {
    Made made = installed(row, version);
    made.config["face_detectors"] = Context::fromJsonString(R"([{"modification": "uld"}])");
    return made;
}

Made recognition(const BlockRow& row, long long version) {
    Made made = installed(row, version);
    made.root = vultex_test::rocRootForAllMethods();
    return made;
}

// ---- The suite's entries: one per registry row.

using Maker = std::function<Made(const BlockRow&, long long version)>;
// The Context a block is given on frame 0 or 1.
using Inputs = std::function<Context(const BlockRow&, int frame)>;

struct Entry {
    const char* unit_type;
    const char* modification;  // null: every modification of the unit
    Maker make;                // null: the row's block is not made here
    const char* not_made;      // why, when it is not
    Inputs inputs;
    std::vector<const char*> required;  // keys whose absence is refused
    std::vector<const char*> typed;     // keys whose value of another type is refused
    bool reads_box = false;  // crops by the object's "bbox"
    // Why a run on the next frame of one Context is not a fresh Context's run (the header says).
    const char* second_frame = nullptr;
    // Keys that differ on every run, fresh or not ("uuid": new each time), left out of comparisons.
    std::vector<const char*> fresh_keys = {};
    // Leaves no C getter reads, each with its reason.
    std::map<std::string, const char*> unread = {};
    // The values the block reads from a float image, as its refusal names them (blocks.md of the
    // header); null: the block reads no "image".
    const char* range = nullptr;
    long long version = 0;  // 0: every version of the row
};

Context imageInput(const BlockRow&, int frame) { return Scene::shared().image(frame); }
Context facesInput(const BlockRow&, int frame) { return Scene::shared().withObjects(frame, {Scene::shared().face}); }
Context bodiesInput(const BlockRow&, int frame) { return Scene::shared().withObjects(frame, {Scene::shared().body}); }

std::string methodOf(const BlockRow& row) { return row.modification + "_1"; }

Context verificationInput(const BlockRow& row, int frame) {
    Context ctx;
    ctx["template1"] = templateOf(methodOf(row), 3);
    ctx["template2"] = templateOf(methodOf(row), frame ? 9 : 5);
    return ctx;
}

Context indexInput(const BlockRow& row, int frame) {
    Context ctx;
    ctx["templates"] = Context::createArray();
    for (unsigned char fill : {3, 5}) ctx["templates"].push_back(templateOf(methodOf(row), fill + 10 * frame));
    return ctx;
}

Context matcherInput(const BlockRow& row, int frame) {
    Context ctx = indexInput(row, 0);
    vultex_test::makeRecognitionBlock("TEMPLATE_INDEX", row.modification)->process(ctx);
    ctx.erase("templates");
    ctx["queries"] = templateOf(methodOf(row), frame ? 9 : 4).at("template");
    ctx["knn"] = 2ll;
    return ctx;
}

// Three frames of the face: too few for an analysis, answered with "FEW_FRAMES_WITH_FACE".
Context patternInput(const BlockRow&, int frame) {
    Context ctx;
    for (const char* key : {"video_frames", "pattern", "pts"}) ctx[key] = Context::createArray();
    for (int i = 0; i < 3; ++i) {
        ctx["video_frames"].push_back(Scene::shared().withObjects(frame, {Scene::shared().face}));
        ctx["pattern"].push_back(double(i % 2));
        ctx["pts"].push_back(static_cast<long long>(40 * i));
    }
    return ctx;
}

const char* const kNoModel = "the installation lacks its model and no test writes one of its form";
const char* const kFitterAppends =
    "FACE_FITTER appends each run's points to \"points\" after those already there (the header says)";

const std::vector<Entry>& entries() {
    static const std::vector<Entry> table = [] {
        const std::vector<const char*> image_keys = {"image"};
        const std::vector<const char*> object_keys = {"image", "objects"};
        const Entry detector{nullptr, nullptr, installed, nullptr, imageInput, image_keys, image_keys};
        Entry face{nullptr, nullptr, installed, nullptr, facesInput, image_keys, object_keys, true};
        // `entry` for `unit` and `modification` (null: every one), reading `range`.
        const auto with = [](Entry entry, const char* unit, const char* modification, const char* range) {
            entry.unit_type = unit;
            entry.modification = modification;
            entry.range = range;
            return entry;
        };
        const auto not_made = [](const char* unit, const char* modification, const char* why) {
            Entry entry{unit, modification, nullptr, why, nullptr, {}, {}};
            return entry;
        };
        const char* const kByte = "0 to 255";
        const char* const kUnit = "0 to 1";
        const char* const kSigned = "-1 to 1";
        Entry fitter = with(face, "FACE_FITTER", "mesh", kSigned);
        fitter.second_frame = kFitterAppends;
        Entry cascade_of_uld = with(detector, "FACE_DETECTOR", "cascade", kByte);
        cascade_of_uld.make = cascade;
        Entry sunglasses = with(face, "GLASSES_ESTIMATOR", "sunglasses", kByte);
        sunglasses.make = glassesStub;
        Entry pose = with(face, "HUMAN_POSE_ESTIMATOR", "heavy", kUnit);
        pose.inputs = bodiesInput;
        Entry by_landmarks = face;  // crops by "keypoints", not by "bbox"
        by_landmarks.reads_box = false;
        // The versions that crop by the landmarks.
        const auto landmark_version = [&](const char* unit, long long version) {
            Entry entry = with(by_landmarks, unit, "light", kUnit);
            entry.version = version;
            return entry;
        };
        Entry extractor = with(by_landmarks, "FACE_TEMPLATE_EXTRACTOR", "1000", kByte);
        extractor.fresh_keys = {"uuid"};
        Entry quality = with(by_landmarks, "QUALITY_ASSESSMENT_ESTIMATOR", "estimation", kByte);
        quality.make = qualityStub;
        Entry liveness = with(by_landmarks, "LIVENESS_ESTIMATOR", "2d", kUnit);
        liveness.make = livenessStub;
        Entry pipeline = with(liveness, "LIVENESS_ESTIMATOR", "2d", kByte);  // its two-scale stages read first
        pipeline.version = 1;
        const Entry verification{"VERIFICATION_MODULE", nullptr, recognition, nullptr, verificationInput,
                           {"template1", "template2"}, {"template1", "template2"}};
        const Entry matcher{"MATCHER_MODULE", nullptr, recognition, nullptr, matcherInput,
                      {"template_index", "queries"}, {"template_index", "queries", "knn"}};
        Entry index{"TEMPLATE_INDEX", nullptr, recognition, nullptr, indexInput, {}, {"templates"}};
        index.second_frame = "TEMPLATE_INDEX adds to the index the Context's \"template_index\" holds (the header says)";
        index.unread["template_index"] =
            "the index a block made travels to MATCHER_MODULE as the engine's shared index, which no getter reads";
        const Entry pattern{"PATTERN_DETECTOR", "default", installed, nullptr, patternInput,
                            {"video_frames", "pattern", "pts"}, {"video_frames", "pattern", "pts", "color_value"}};
        const char* const kObjectInterface =
            "runs the object interface from the engine's own library file, which a test program is not: its "
            "cells are those of its own tests over the stand-in library";
        return std::vector<Entry>{
            with(detector, "FACE_DETECTOR", "uld", kByte),
            with(detector, "FACE_DETECTOR", "ssyv", kUnit),
            with(detector, "FACE_DETECTOR", "ssyv_light", kUnit),
            with(detector, "FACE_DETECTOR", "blf_front", kSigned),
            with(detector, "FACE_DETECTOR", "blf_back", kSigned),
            with(detector, "FACE_DETECTOR", "plain", kSigned),
            cascade_of_uld,
            with(detector, "HUMAN_BODY_DETECTOR", "ssyv", kUnit),
            with(detector, "OBJECT_DETECTOR", "ssyv", kByte),
            fitter,
            with(fitter, "FACE_FITTER", "fda", kUnit),
            not_made("FACE_FITTER", nullptr, kNoModel),  // tddfa, tddfa_faster
            landmark_version("AGE_ESTIMATOR", 2),
            landmark_version("GENDER_ESTIMATOR", 2),
            landmark_version("GENDER_ESTIMATOR", 3),
            landmark_version("MASK_ESTIMATOR", 2),
            with(face, "AGE_ESTIMATOR", "light", kUnit),
            with(face, "GENDER_ESTIMATOR", "light", kUnit),
            with(face, "EMOTION_ESTIMATOR", "light", kUnit),
            with(face, "MASK_ESTIMATOR", "light", kUnit),
            with(face, "GLASSES_ESTIMATOR", "anyglasses", kByte),
            sunglasses,
            with(by_landmarks, "EYE_OPENNESS_ESTIMATOR", "light", kByte),
            pose,
            quality,
            not_made("QUALITY_ASSESSMENT_ESTIMATOR", "assessment", kObjectInterface),
            extractor,
            not_made("FACE_TEMPLATE_EXTRACTOR", nullptr, kNoModel),
            verification,
            matcher,
            index,
            pipeline,
            liveness,
            with(liveness, "LIVENESS_ESTIMATOR", "2d_light", kUnit),
            not_made("LIVENESS_ESTIMATOR", "2d_additional_check", kObjectInterface),
            not_made("LIVENESS_ESTIMATOR", nullptr, kNoModel),  // the ensembles
            pattern,
        };
    }();
    return table;
}

// The first entry of the row's unit type whose modification is the row's or null, and whose
// version is `version` or 0.
const Entry* entryOf(const BlockRow& row, long long version) {
    for (const Entry& entry : entries())
        if (row.unit_type == entry.unit_type && (!entry.modification || row.modification == entry.modification) &&
            (entry.version == 0 || entry.version == version))
            return &entry;
    return nullptr;
}

// ---- The rows: every registry row and version (the factory tests' own rows aside).

struct RowVersion {
    const BlockRow* row;
    long long version;
};

std::vector<RowVersion> registryRows() {
    std::vector<RowVersion> rows;
    for (const BlockRow& row : murn::vultex::zqu::blockRows())
        if (row.unit_type != "TEST_UNIT")
            for (const long long version : row.versions) rows.push_back({&row, version});
    return rows;
}

std::string rowName(const testing::TestParamInfo<RowVersion>& info) {
    std::string name = info.param.row->unit_type + "_" + info.param.row->modification + "_" +
                       std::to_string(info.param.version);
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
}

// The blocks, made once for the suite.
ProcessingBlock& madeBlockOf(const RowVersion& at, const Entry& entry) {
    static std::map<std::pair<const BlockRow*, long long>, std::pair<Made, std::unique_ptr<ProcessingBlock>>> made;
    auto& slot = made[{at.row, at.version}];
    if (!slot.second) {
        slot.first = entry.make(*at.row, at.version);
        slot.second = std::make_unique<ProcessingBlock>(slot.first.config, slot.first.root);
    }
    return *slot.second;
}

// ---- What the cells check.

const char* const kNotTheEnginesWords[] = {"::", "std", "unordered_map", "long long", "map::at", "basic_string"};

// The message of a refusal, or nullopt when the call succeeded.
std::optional<std::string> refusalOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& error) {
        return std::string(error.what());
    }
    return std::nullopt;
}

// Every key named in `keys` removed, at any depth.
Context without(Context context, const std::vector<const char*>& keys) {
    if (context.isObject())
        for (const char* key : keys) context.erase(key);
    if (context.isObject() || context.isArray())
        for (Context& child : context) child = without(std::move(child), keys);
    return context;
}

// The paths of the leaves no C getter reads (context_numbers.h and the getters' other kinds).
void unreadLeaves(const Context& c, const std::string& path, std::vector<std::string>& out) {
    if (c.isObject()) {
        for (auto it = c.kvcbegin(); it != c.kvcend(); ++it) unreadLeaves(it->second, path + "/" + it.key(), out);
        return;
    }
    if (c.isArray()) {
        for (std::size_t i = 0; i < c.size(); ++i) unreadLeaves(c[std::int64_t(i)], path + "/" + std::to_string(i), out);
        return;
    }
    namespace v2 = qel::data::context::v2;
    const bool read = c.isNone() || c.is<bool>() || v2::holdsInteger(c) || v2::holdsReal(c) || c.is<std::string>() ||
                      c.is<unsigned char*>() || c.is<const unsigned char*>() || c.is<std::shared_ptr<unsigned char>>() ||
                      c.is<std::shared_ptr<qel::data::Template>>() || c.is<qel::modules::ResizableTemplateIndex*>();
    if (!read) out.push_back(path);
}

class BlockContractLong : public testing::TestWithParam<RowVersion> {
protected:
    void SetUp() override {
        entry = entryOf(*GetParam().row, GetParam().version);
        ASSERT_NE(entry, nullptr) << "the registry row has no entry in the contract suite";
        if (!entry->make) GTEST_SKIP() << "not made here: " << entry->not_made;
    }
    ProcessingBlock& block() const { return madeBlockOf(GetParam(), *entry); }
    Context input(int frame) const { return entry->inputs(*GetParam().row, frame); }
    bool compareFresh(const Context& a, const Context& b) const {
        return vultex_test::sameTree(without(a, entry->fresh_keys), without(b, entry->fresh_keys));
    }

    const Entry* entry = nullptr;
};

// Each input refused in turn: missing, of another type, an image of values no block reads, a box
// that is no number. The caller's Context stays as it was, and the message is the engine's own.
TEST_P(BlockContractLong, RefusalsChangeNothing) {
    std::vector<std::pair<std::string, std::function<void(Context&)>>> refusals;
    for (const char* key : entry->required)
        refusals.push_back({std::string("no \"") + key + "\"", [key](Context& c) { c.erase(key); }});
    for (const char* key : entry->typed)
        refusals.push_back({std::string("\"") + key + "\" of another type", [key](Context& c) { c[key] = 5.5; }});
    if (entry->range) {
        refusals.push_back({"two-channel image", [](Context& c) {
                                c["image"].clear();
                                qel::data::cvMatToBsm(c["image"], cv::Mat(40, 40, CV_8UC2, cv::Scalar::all(9)), true);
                            }});
    }
    if (entry->reads_box)
        refusals.push_back({"a box corner that is no number", [](Context& c) {
                                c["objects"][0]["bbox"][1] = std::numeric_limits<double>::quiet_NaN();
                            }});
    for (const auto& [what, edit] : refusals) {
        SCOPED_TRACE(what);
        Context ctx = input(0);
        edit(ctx);
        const Context before = ctx;
        const std::optional<std::string> message = refusalOf([&] { block().process(ctx); });
        ASSERT_TRUE(message.has_value()) << "answered";
        EXPECT_TRUE(vultex_test::sameTree(ctx, before));
        for (const char* foreign : kNotTheEnginesWords) EXPECT_EQ(message->find(foreign), std::string::npos) << *message;
    }
}

// A float image of levels beyond every block's range is refused by the first stage that reads it,
// naming its range, and changes nothing.
TEST_P(BlockContractLong, FloatLevelsBeyondTheRangeAreRefused) {
    if (!entry->range) GTEST_SKIP() << "reads no \"image\"";
    Context ctx = input(0);
    ctx["image"].clear();
    qel::data::cvMatToBsm(ctx["image"], cv::Mat(40, 40, CV_32FC3, cv::Scalar::all(1e4)), true);
    const Context before = ctx;
    const vultex_test::EngineError error = vultex_test::errorOf([&] { block().process(ctx); });
    EXPECT_EQ(error.code, qel::modules::kImageOutOfRangeCode) << error.message;
    EXPECT_NE(error.message.find(std::string("far outside ") + entry->range + ","), std::string::npos) << error.message;
    EXPECT_TRUE(vultex_test::sameTree(ctx, before));
}

// An object of another class beside the block's own, before it: left as it came, and the block's
// own answered as when alone.
TEST_P(BlockContractLong, AnotherClassIsLeftAsItCame) {
    const ObjectsRead reads = GetParam().row->reads;
    ASSERT_NE(reads, ObjectsRead::Undeclared) << "the row declares no objects it reads";
    if (reads != ObjectsRead::Faces && reads != ObjectsRead::Bodies)
        GTEST_SKIP() << "reads no caller's objects: " << (reads == ObjectsRead::Written ? "writes them anew" : "other keys");
    const Scene& scene = Scene::shared();
    const Context& other = reads == ObjectsRead::Faces ? scene.body : scene.face;
    Context alone = input(0);
    Context both = input(0);
    both["objects"] = Context::createArray({other, alone.at("objects").at(0)});
    block().process(alone);
    block().process(both);
    ASSERT_EQ(both.at("objects").size(), 2u);
    EXPECT_TRUE(both.at("objects").at(0).compare(other)) << Context::toJsonString(both.at("objects").at(0));
    EXPECT_TRUE(compareFresh(both.at("objects").at(1), alone.at("objects").at(0)));
}

// A run on the next frame of one Context (the caller puts the new input in, the rest as the block
// left it) answers as a fresh Context does.
TEST_P(BlockContractLong, TheNextFrameAsOnAFreshContext) {
    if (entry->second_frame) GTEST_SKIP() << entry->second_frame;
    Context reused = input(0);
    block().process(reused);
    const Context next = input(1);
    for (auto it = next.kvcbegin(); it != next.kvcend(); ++it)
        if (it.key() != "objects") reused[it.key()] = it->second;
    Context fresh = next;
    block().process(fresh);
    block().process(reused);
    EXPECT_TRUE(compareFresh(reused, fresh));
}

// Every leaf the block writes (the members it adds or changes) reads through a C getter.
TEST_P(BlockContractLong, EveryLeafReadsThroughTheCGetters) {
    const Context given = input(0);
    Context ctx = given;
    block().process(ctx);
    std::vector<std::string> unread;
    for (auto it = ctx.kvcbegin(); it != ctx.kvcend(); ++it)
        if (!given.contains(it.key()) || !given.at(it.key()).compare(it->second))
            unreadLeaves(it->second, "/" + it.key(), unread);
    for (const std::string& path : unread) {
        const auto known = entry->unread.find(path.substr(1));
        if (known == entry->unread.end()) ADD_FAILURE() << path << " reads through no C getter";
    }
}

INSTANTIATE_TEST_SUITE_P(Registry, BlockContractLong, testing::ValuesIn(registryRows()), rowName);

// Cheap, so in every build: each row has an entry and declares the objects it reads.
TEST(BlockContract, EveryRegistryRowHasAnEntryAndDeclaresItsObjects) {
    for (const RowVersion& at : registryRows()) {
        SCOPED_TRACE(at.row->unit_type + " " + at.row->modification);
        EXPECT_NE(entryOf(*at.row, at.version), nullptr) << "no entry in the contract suite";
        EXPECT_NE(at.row->reads, ObjectsRead::Undeclared) << "declares no objects it reads";
    }
}

}  // namespace
