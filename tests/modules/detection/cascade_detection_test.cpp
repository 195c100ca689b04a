/*
 * Runs cascades of face detectors over small networks with set outputs and checks which detector's
 * faces end up in the caller's "objects". Detectors are tried in the order of "face_detectors"
 * until one finds a face; an error ends the run instead of moving on to the next. Whether a
 * detector ran is seen indirectly, by placing one that would fail behind one that succeeds. The
 * tests also cover how an entry's "modification" selects its detector, which configurations are
 * refused on construction, and that a failed run leaves the caller's Context unchanged.
 */
#include "modules/detection/cascade_detection_module.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include "modules/detection/blf_detection_module.h"
#include "modules/detection/detection_callers.h"
#include "modules/detection/face_detection_module.h"
#include "modules/detection/uld_detection_module.h"
#include "modules/functions/module_functions.h"
#include "support/engine_error.h"

namespace {

using qel::data::context::v2::Context;
using qel::modules::CascadeDetectionModule;
using detection_test::callerWith;
using vultex_test::errorOf;
using vultex_test::errorText;

// Two faces of the face detection block; a model whose rows it refuses, so that a run fails.
Context twoFaces() { return face_detection_test::configOver({{16, 12, 8, 8, 0.9f, 0}, {48, 36, 8, 8, 0.8f, 0}}); }
// A score of 0.1 is too low to count, so this detector runs without error and finds nothing, which
// is what sends the cascade on to its next entry.
Context noFace() { return face_detection_test::configOver({{16, 12, 8, 8, 0.1f, 0}}); }
// The row has five values and lacks the class.
Context failing() { return face_detection_test::configOver({{16, 12, 8, 8, 0.9f}}); }

// The array is created before the loop, so an empty list still gives a configuration that holds
// "face_detectors", which the constructor requires.
Context cascadeOf(std::vector<Context> entries) {
    Context config;
    config["face_detectors"] = Context::createArray();
    for (Context& entry : entries) config["face_detectors"].push_back(std::move(entry));
    return config;
}

// Keeps the order of "objects", so a test can tell which detector's faces they are and how they
// are sorted.
std::vector<double> confidences(const Context& caller) {
    std::vector<double> found;
    for (const Context& face : caller.at("objects")) found.push_back(face.at("confidence").get<double>());
    return found;
}

TEST(CascadeDetectionModule, FirstDetectorThatFindsAFace) {
    // The BLF detector reports the logistic function of its logit: for 2 that is 1 / (1 + e^-2),
    // about 0.881. A logit of -2 gives about 0.119, which is not enough for a face in the last
    // case.
    const double blf = 1 / (1 + double(std::exp(-2.0f)));
    struct Case {
        const char* name;
        std::vector<Context> entries;
        std::vector<double> found;
    };
    // In the first case the second detector would throw if it ran, so a clean result proves that
    // the cascade stopped after the first. In the last case the earlier "objects" must end up
    // empty, not kept.
    const std::vector<Case> cases = {
        {"the first finds, the second does not run", {twoFaces(), failing()}, {0.9, 0.8}},
        {"the first finds nothing, the second two", {noFace(), twoFaces()}, {0.9, 0.8}},
        {"a BLF detector after a ULD one", {uld_test::configWithoutFaces(), blf_detection_test::configWithLogits({2})},
         {blf}},
        {"nothing found by any", {noFace(), uld_test::configWithoutFaces(), blf_detection_test::configWithLogits({-2})},
         {}},
    };
    for (const Case& c : cases) {
        CascadeDetectionModule cascade(cascadeOf(c.entries));
        EXPECT_EQ(cascade.detectorCount(), c.entries.size()) << c.name;
        Context caller = callerWith(cv::Mat(48, 64, CV_8UC3, cv::Scalar::all(40)));
        cascade.process(caller);
        const std::vector<double> found = confidences(caller);
        ASSERT_EQ(found.size(), c.found.size()) << c.name;
        for (std::size_t i = 0; i < found.size(); ++i) EXPECT_NEAR(found[i], c.found[i], 1e-6) << c.name;
    }

    // No detector: an earlier "objects" emptied, nothing created.
    CascadeDetectionModule empty(cascadeOf({}));
    Context caller = callerWith(cv::Mat(48, 64, CV_8UC3, cv::Scalar::all(40)));
    empty.process(caller);
    ASSERT_TRUE(caller.contains("objects"));
    EXPECT_EQ(caller.at("objects").size(), 0u);
    // An empty cascade does not ask for an image either: a Context without one passes through
    // without an error.
    Context bare;
    empty.process(bare);
    EXPECT_FALSE(bare.contains("objects"));
}

// Builds a cascade of `entry` and runs it on an image.
std::string errorOfRun(const Context& entry) {
    // Construction and run are both inside the call, so a configuration refused by the constructor
    // and one that fails while running both come back as text. An empty text means success.
    return errorText([&] {
        Context caller = callerWith(cv::Mat(48, 64, CV_8UC3, cv::Scalar::all(40)));
        CascadeDetectionModule(cascadeOf({entry})).process(caller);
    });
}

// The detector of an entry is chosen by its modification's text: a configuration that only the
// chosen detector can read is built and run.
TEST(CascadeDetectionModule, EntriesAndFailures) {
    Context blf = blf_detection_test::configWithLogits({2});
    Context uld = uld_test::configWithoutFaces();
    Context face = twoFaces();
    // "xuldblf" contains both names and gets the BLF configuration, so "blf" is tested for before
    // "uld". "plain" contains neither and falls to the face detector, as "ssyv_light" does.
    for (const auto& [modification, config] : std::vector<std::pair<std::string, Context*>>{
             {"blf_back", &blf}, {"xuldblf", &blf}, {"uld", &uld}, {"ssyv_light", &face}, {"plain", &face}}) {
        // A copy, because several rows point to the same configuration.
        Context entry = *config;
        entry["modification"] = modification;
        EXPECT_EQ(errorOfRun(entry), "") << modification;
    }
    // The same configurations under a name that selects another detector must fail, which shows
    // that the text decides and not the contents of the entry.
    for (const auto& [modification, config] :
         std::vector<std::pair<std::string, Context*>>{{"ssyv", &blf}, {"blf", &uld}, {"uld", &face}}) {
        Context entry = *config;
        entry["modification"] = modification;
        EXPECT_NE(errorOfRun(entry), "") << modification;
    }

    // A configuration the cascade cannot read is refused by name.
    Context unnamed = face;
    unnamed.erase("modification");
    Context as_map;
    // An object keyed by name in place of an array, though its single entry would be valid by
    // itself.
    as_map["face_detectors"]["first"] = face;
    const std::vector<std::pair<Context, std::string>> unreadable = {
        {Context::createObject({{"x", Context(1ll)}}),
         "Assertion failed (the cascade's configuration holds no \"face_detectors\" ), error code: 0x1a6e0c02."},
        {cascadeOf({unnamed}),
         "Assertion failed (a cascade entry holds no \"modification\" ), error code: 0x1a6e0c02."},
        {as_map, "Assertion failed (\"face_detectors\" must be an array of detector configurations ), error code: "
                 "0x6c3a9e01."},
    };
    for (const auto& entry : unreadable) {
        // A plain reference is needed because lambdas cannot capture structured bindings before
        // C++20. The braces in the next line matter too: with parentheses it would declare a
        // variable named config instead of constructing a cascade from it.
        const Context& config = entry.first;
        EXPECT_EQ(errorText([&] { CascadeDetectionModule{config}; }), entry.second);
    }
    // An entry "cascade" is a cascade of its own.
    Context nested = cascadeOf({noFace(), twoFaces()});
    // The inner cascade's first detector finds nothing and its second finds two, so the outer one
    // must go through the nested entry completely to end with two faces.
    nested["modification"] = std::string("cascade");
    CascadeDetectionModule outer(cascadeOf({noFace(), nested}));
    Context found = callerWith(cv::Mat(48, 64, CV_8UC3, cv::Scalar::all(40)));
    outer.process(found);
    EXPECT_EQ(confidences(found).size(), 2u);

    // A failing detector stops the run, the caller's Context as it was; an array of images fails
    // before any detector runs.
    CascadeDetectionModule cascade(cascadeOf({failing(), twoFaces()}));
    Context caller = callerWith(cv::Mat(48, 64, CV_8UC3, cv::Scalar::all(40)));
    const Context given = caller;
    // The second detector would have found two faces, so seeing the first one's code shows that a
    // failure is not treated as "nothing found".
    EXPECT_EQ(errorOf([&] { cascade.process(caller); }).code, 0x7b64809cu);
    EXPECT_TRUE(caller.compare(given));
    Context images = Context::createArray({callerWith(cv::Mat(48, 64, CV_8UC3, cv::Scalar::all(40)))});
    // The first detector would fail with its own code if it were reached; this text comes from the
    // cascade's own look at the Context, which has no keys when it is an array.
    EXPECT_EQ(errorText([&] { cascade.process(images); }), "contains() is not applicable for the called Context");
}

// A Context without "image": every detector names the key and hands the Context back as it was,
// and so does the cascade.
TEST(CascadeDetectionModule, EveryDetectorNamesAMissingImage) {
    for (const Context& entry : {twoFaces(), blf_detection_test::configWithLogits({2}), uld_test::configWithoutFaces()}) {
        const std::string modification = entry.at("modification").get<std::string>();
        Context caller;
        // A recognisable earlier value, so that clearing or replacing "objects" before the image
        // is checked would show in the comparison.
        caller["objects"] = Context::createArray({Context(std::string("earlier"))});
        const Context before = caller;
        CascadeDetectionModule cascade(cascadeOf({entry}));
        const vultex_test::EngineError error = errorOf([&] { cascade.process(caller); });
        EXPECT_EQ(error.code, qel::modules::kNoImageCode) << modification;
        EXPECT_NE(error.message.find("\"image\""), std::string::npos) << modification;
        EXPECT_TRUE(caller.compare(before)) << modification;
        // The same entry is given to its detector directly, so the cascade is seen to report the
        // code that the detector gives by itself.
        Context alone = before;
        std::unique_ptr<qel::modules::ProcessingBlock> detector;
        if (modification == "ssyv")
            detector = std::make_unique<qel::modules::FaceDetectionModule>(entry, nullptr);
        else if (modification == "uld")
            detector = std::make_unique<qel::modules::UldCNNDetectorModule>(entry);
        else
            detector = std::make_unique<qel::modules::BLFDetectionModule>(entry);
        EXPECT_EQ(errorOf([&] { detector->process(alone); }).code, qel::modules::kNoImageCode);
        EXPECT_TRUE(alone.compare(before)) << modification;
    }
}

}  // namespace
