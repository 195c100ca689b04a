/*
 * Checks the estimation blocks (age, gender, emotion, mask, glasses, quality, pose) against
 * networks whose outputs the test sets, so a verdict depends on the block's own arithmetic and
 * rules, not on a trained model. The usual path is install() or installBand() to put a model file
 * in a stub installation, faceContext() or imageOnly() for the input, then runOn() to build a
 * block and process the Context in place. The tests then read the keys written into "objects", or
 * compare the Context with a copy taken before the run. The glasses band functions are also called
 * directly and held against a slow reference in doubles.
 */
#include "modules/estimation/estimation_modules.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <tuple>
#include <limits>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "data/context/v2/ndarray.h"
#include "block_factory/block_factory.h"
#include "modules/estimation/byte_range_float_cases.h"
#include "support/block_models.h"
#include "support/engine_error.h"
#include "support/stub_installation.h"

namespace {

using qel::data::context::v2::Context;
using vultex_test::EngineError;
using vultex_test::errorOf;
using vultex_test::errorText;
namespace ts = test_support;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

using Installed = ts::StubInstallation;

// A block of the factory over an installation whose one model file is a network of set
// outputs over a [1, channels, side, side] input.
Installed install(const std::string& unit, const std::string& modification, long long version,
                  const std::vector<float>& outputs, int side = 16, int channels = 3,
                  const std::string& unit_dir = "") {
    // The same version goes into the installation and into the file's name, so a block built from
    // made.config looks for the file written here.
    Installed made(unit, modification, version);
    made.write(modification + "/" + std::to_string(version) + ".enc", ts::constantNetwork({channels, side, side}, outputs),
               unit_dir);
    return made;
}

// A 64 x 48 colour image with one face object (box, eyes and mouth key points).
Context faceContext(int faces = 1) {
    // The generator's seed is fixed, so each call gives the same pixels and two runs on separate
    // Contexts can be compared.
    Context ctx;
    cv::Mat image(48, 64, CV_8UC3);
    cv::RNG(11).fill(image, cv::RNG::UNIFORM, 0, 256);
    qel::data::cvMatToBsm(ctx["image"], image, true);
    ctx["objects"] = Context::createArray();
    const auto proj = [](double x, double y) { return Context::createArray({Context(x), Context(y)}); };
    // The faces differ in their id alone, so a test can spoil the first and keep the second as a
    // control. Coordinates are fractions of the image: on 64 x 48 the box spans columns 19.2 to
    // 38.4 and rows 12 to 31.2.
    for (int i = 0; i < faces; ++i) {
        Context face;
        face["id"] = static_cast<long long>(i);
        face["class"] = "face";
        face["bbox"] = Context::createArray({Context(0.3), Context(0.25), Context(0.6), Context(0.65)});
        face["keypoints"]["left_eye"]["proj"] = proj(0.35, 0.4);
        face["keypoints"]["right_eye"]["proj"] = proj(0.55, 0.4);
        face["keypoints"]["mouth"]["proj"] = proj(0.45, 0.65);
        ctx["objects"].push_back(face);
    }
    return ctx;
}

// Without "objects" a block takes the whole image as its input and creates the face objects
// itself, which is why runOn can still read the first object afterwards.
Context imageOnly() {
    Context ctx = faceContext();
    ctx.erase("objects");
    return ctx;
}

// Runs the unit's block on `ctx`; the first face object after the run.
Context runOn(const Installed& made, Context& ctx) {
    // A new block is built on each call, so a change to made.config between calls takes effect.
    // Construction and process() both run in here, so an error caught around runOn may come from
    // either.
    murn::vultex::zqu::ProcessingBlock block(made.config, made.root);
    block.process(ctx);
    return ctx.at("objects")[0];
}

// Rounding comes before the range check, so the accepted values lie strictly between -0.5 and
// 120.5: -0.49 becomes 0 and 120.49 becomes 120, while -0.5 would become -1 and 120.5 would become
// 121.
TEST(EstimationBlocks, AgeRoundsHalvesAwayFromZero) {
    for (const auto& [value, age] : std::vector<std::pair<float, long long>>{
             {34.5f, 35}, {34.49f, 34}, {-0.49f, 0}, {120.49f, 120}}) {
        SCOPED_TRACE(value);
        for (long long version : {1LL, 2LL}) {
            // The face carries both a box and key points, so it suits version 1, which needs just
            // the box, as well as version 2, which cuts by the key points.
            Context ctx = faceContext();
            EXPECT_EQ(runOn(install("AGE_ESTIMATOR", "light", version, {value}), ctx).at("age").get<long long>(), age);
            // A key the block may use while it walks the objects must not be left in the caller's
            // Context.
            EXPECT_FALSE(ctx.contains("objects@current_id"));
        }
    }
    // Values that round to no age from 0 to 120 are refused, one among others too.
    for (const std::vector<float>& values : std::vector<std::vector<float>>{{-0.5f}, {120.5f}, {1e30f}, {-1e30f}, {30.f, -1.f}}) {
        // In the last row 30 is a good age and -1 is not: the whole run is refused, so no age may
        // be written before the values have all been checked. 1e30 fits no long long, so a
        // conversion ahead of the range check would be undefined.
        SCOPED_TRACE(::testing::PrintToString(values));
        // The loop variable is a copy, which the run is free to change, and the two inputs cover
        // both ways in: faces given, and objects yet to be created.
        for (Context ctx : {faceContext(), imageOnly()}) {
            const Context before = ctx;
            const EngineError error = errorOf([&] { runOn(install("AGE_ESTIMATOR", "light", 1, values), ctx); });
            EXPECT_EQ(error, (EngineError{qel::modules::kAgeRangeCode,
                                          "Assertion failed (the age model gave a value that is no age from 0 to 120 "
                                          "years ), error code: 0x9d4e2a09."}));
            EXPECT_TRUE(ctx.compare(before));
        }
    }
    // No objects: one new face object per value.
    Context whole = imageOnly();
    // Two outputs for one image make two objects, and the id follows the output's position: 20
    // goes to object 0, 30 to object 1.
    runOn(install("AGE_ESTIMATOR", "light", 1, {20.f, 30.f}), whole);
    ASSERT_EQ(whole.at("objects").size(), 2u);
    EXPECT_EQ(whole.at("objects")[1].at("age").get<long long>(), 30);
    EXPECT_EQ(whole.at("objects")[1].at("id").get<long long>(), 1);
    EXPECT_EQ(whole.at("objects")[1].at("class").get<std::string>(), "face");
    // Version 2 cuts by the key points: an object with only a box fails, version 1 takes it.
    Context boxed = faceContext();
    // The same Context serves both runs below, so the failed version 2 run must leave the object
    // fit for version 1.
    boxed["objects"][0].erase("keypoints");
    EXPECT_THROW(runOn(install("AGE_ESTIMATOR", "light", 2, {1.f}), boxed), std::exception);
    EXPECT_TRUE(boxed.at("objects")[0].contains("bbox"));
    EXPECT_EQ(runOn(install("AGE_ESTIMATOR", "light", 1, {1.f}), boxed).at("age").get<long long>(), 1);
}

TEST(EstimationBlocks, VersionsOutsideTheModulesAreRefused) {
    // The modules are constructed directly here, without the factory, to reach their own version
    // check.
    Installed made = install("AGE_ESTIMATOR", "light", 1, {1.f});
    Context direct = made.config;
    // The path must be filled in by hand and names a file that exists, so a missing model cannot
    // be the cause of the refusal.
    direct["model_path"] = made.root + "/share/processing_block/age_estimator/light/1.enc";
    direct["model_version"] = 3LL;
    EXPECT_EQ(errorText([&] { qel::modules::AgeEstimationModule block(direct); }), "not support version");
    EXPECT_EQ(errorText([&] { qel::modules::MaskEstimationModule block(direct); }), "not support version");
    // Gender has a version 3, used in the tests below, so its first unknown version is 4, where
    // age and mask already refuse 3.
    direct["model_version"] = 4LL;
    EXPECT_EQ(errorText([&] { qel::modules::GenderEstimationModule block(direct); }), "not support version");
}

// The bound itself counts as FEMALE, unlike the mask and glasses thresholds, which a score must
// exceed.
TEST(EstimationBlocks, GenderIsFemaleFromOneHalf) {
    for (const auto& [score, gender] : std::vector<std::pair<float, std::string>>{{0.4999f, "MALE"}, {0.5f, "FEMALE"}}) {
        for (long long version : {1LL, 2LL, 3LL}) {
            Context ctx = faceContext();
            EXPECT_EQ(runOn(install("GENDER_ESTIMATOR", "light", version, {score}), ctx).at("gender").get<std::string>(), gender)
                << score << " version " << version;
        }
    }
}

TEST(EstimationBlocks, EmotionsAreTheSoftmaxInLabelOrder) {
    Context ctx = faceContext();
    const Context emotions = runOn(install("EMOTION_ESTIMATOR", "light", 1, std::vector<float>(7, 3.f)), ctx).at("emotions");
    ASSERT_EQ(emotions.size(), 7u);
    EXPECT_EQ(emotions[0].at("emotion").get<std::string>(), "ANGRY");
    for (std::size_t k = 0; k < 7; ++k) {
        EXPECT_EQ(emotions[std::int64_t(k)].at("emotion").get<std::string>(), qel::modules::kEmotionLabels[k]);
        // Seven equal scores of 3 become exp(3 - 3) = 1 each, with a sum of 7, so each confidence
        // is 1/7 whatever the common score was.
        EXPECT_DOUBLE_EQ(emotions[std::int64_t(k)].at("confidence").get<double>(), 1.0 / 7);
    }
    // Large scores: the maximum is subtracted before the exponential.
    Context large = faceContext();
    // After the subtraction the two peaks give exp(0) = 1 and the rest exp(-1000), which is 0 in a
    // double, so the first confidence is 1/2. Without it exp(1000) would overflow to infinity and
    // the quotient would be NaN.
    const Context peaked = runOn(install("EMOTION_ESTIMATOR", "light", 1, {1000.f, 1000.f, 0, 0, 0, 0, 0}), large).at("emotions");
    EXPECT_NEAR(peaked[0].at("confidence").get<double>(), 0.5, 1e-12);
    // A second run replaces the list.
    runOn(install("EMOTION_ESTIMATOR", "light", 1, std::vector<float>(7, 0.f)), ctx);
    // A list that was appended to would hold 14 entries by now.
    EXPECT_EQ(ctx.at("objects")[0].at("emotions").size(), 7u);
    Context eight = faceContext();
    // There are seven labels, so an eighth score has no name. The run is refused before any part
    // of the list is written.
    EXPECT_EQ(errorOf([&] { runOn(install("EMOTION_ESTIMATOR", "light", 1, std::vector<float>(8, 0.f)), eight); }),
              (EngineError{qel::modules::kTooManyEmotionsCode, ""}));
    EXPECT_FALSE(eight.at("objects")[0].contains("emotions"));
}

TEST(EstimationBlocks, MaskAndGlassesVerdictsAreStrictlyAboveTheThreshold) {
    Context at = faceContext();
    // The score equals 0.5 and the verdict is still false under the default threshold. The
    // confidence is reported as it came, whatever the verdict.
    Installed mask = install("MASK_ESTIMATOR", "light", 1, {0.5f});
    const Context masked = runOn(mask, at).at("has_medical_mask");
    EXPECT_FALSE(masked.at("value").get<bool>());
    EXPECT_DOUBLE_EQ(masked.at("confidence").get<double>(), 0.5);
    // runOn builds its block from this config, so the next run uses the lower threshold: 0.5 >
    // 0.25 turns the verdict to true, replacing the one already in the object.
    mask.config["confidence_threshold"] = 0.25;
    EXPECT_TRUE(runOn(mask, at).at("has_medical_mask").at("value").get<bool>());

    // Raw glasses score 0.78 * 52.9 - 42.2 rescales to the threshold itself.
    const float raw = 0.78f * (10.7f + 42.2f) - 42.2f;
    Installed glasses = install("GLASSES_ESTIMATOR", "anyglasses", 1, {raw});
    Context face = faceContext();
    const Context seen = runOn(glasses, face);
    // Repeats the rescaling in float so that the confidence can be compared closely. Rounding may
    // put s a hair to either side of 0.78, so the expected verdict is worked out from s and not
    // written down as false.
    const float s = (raw + 42.2f) / (10.7f + 42.2f);
    EXPECT_DOUBLE_EQ(seen.at("glasses").at("confidence").get<double>(), double(s));
    EXPECT_EQ(seen.at("glasses").at("value").get<bool>(), double(s) > 0.78);
    EXPECT_EQ(seen.at("roi_bbox").size(), 4u);
}

// The confidence is (raw + 42.2) / 52.9, so -42.2 maps to 0 and 10.7 to 1. For face objects a
// negative result is raised to 0, but one above 1 is kept: 20 gives 62.2 / 52.9, about 1.176. For
// the whole image the negative result stays too: -50 gives -7.8 / 52.9, about -0.147.
TEST(EstimationBlocks, GlassesScoreRescaling) {
    struct Case {
        float raw;
        bool faces;
        double confidence;
    };
    const std::vector<Case> cases = {
        {-42.2f, true, 0.0}, {-50.f, true, 0.0}, {-50.f, false, (-50.f + 42.2f) / (10.7f + 42.2f)},
        {10.7f, true, 1.0},  {20.f, true, (20.f + 42.2f) / (10.7f + 42.2f)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.raw) + (c.faces ? " faces" : " whole image"));
        Context ctx = c.faces ? faceContext() : imageOnly();
        const Context glasses = runOn(install("GLASSES_ESTIMATOR", "anyglasses", 1, {c.raw}), ctx).at("glasses");
        EXPECT_NEAR(glasses.at("confidence").get<double>(), c.confidence, 1e-6);
        EXPECT_EQ(glasses.at("value").get<bool>(), c.confidence > 0.78);
        // The region is recorded for faces the caller gave. An object made for the whole image has
        // none.
        EXPECT_EQ(ctx.at("objects")[0].contains("roi_bbox"), c.faces);
    }
    Context one = faceContext();
    // The model here takes one channel, where the glasses block needs three.
    EXPECT_EQ(errorOf([&] { runOn(install("GLASSES_ESTIMATOR", "anyglasses", 1, {0.f}, 16, 1), one); }),
              (EngineError{qel::modules::kGlassesChannelsCode, ""}));
}

// A face that lies outside the image gets no verdict (one of an earlier run is removed), and the
// call succeeds: the glasses square, the box and the square of the key points wholly beyond it.
TEST(EstimationBlocks, FacesOutsideTheImageGetNoVerdict) {
    Context off = faceContext(2);
    // Coordinates are fractions of the image, so anything from 3.0 on lies far beyond its right
    // and bottom edges.
    off["objects"][0]["bbox"] = Context::createArray({Context(3.0), Context(3.0), Context(3.5), Context(3.6)});
    off["objects"][0]["roi_bbox"] = Context::createArray({Context(9.0), Context(9.0), Context(9.0), Context(9.0)});
    off["objects"][0]["glasses"]["value"] = true;  // an earlier run's
    // Copied before the run, with "glasses" alone taken out: the old "roi_bbox" of nines must
    // therefore survive, as the block does not touch the region of a face it skips.
    Context expected = off.at("objects")[0];
    expected.erase("glasses");
    runOn(install("GLASSES_ESTIMATOR", "anyglasses", 1, {0.f}), off);
    EXPECT_TRUE(off.at("objects")[0].compare(expected));
    // One skipped face must not stop the run, so the second face still gets its verdict.
    EXPECT_TRUE(off.at("objects")[1].contains("glasses"));
    EXPECT_FALSE(off.contains("objects@current_id"));

    const auto proj = [](double x, double y) { return Context::createArray({Context(x), Context(y)}); };
    for (const auto& [unit, key] : {std::pair{"AGE_ESTIMATOR", "age"}, std::pair{"MASK_ESTIMATOR", "has_medical_mask"}})
        for (const long long version : {1ll, 2ll}) {
            SCOPED_TRACE(std::string(unit) + " " + std::to_string(version));
            Context ctx = faceContext(2);
            // The key points move and the box stays inside the image. Version 1 is expected to
            // skip the face as well, so the key points' square counts even for a block that crops
            // the box.
            Context& keypoints = ctx["objects"][0]["keypoints"];
            keypoints["left_eye"]["proj"] = proj(2.0, 2.0);
            keypoints["right_eye"]["proj"] = proj(2.2, 2.0);
            keypoints["mouth"]["proj"] = proj(2.1, 2.3);
            // The type of the old value does not matter, since the key is to be removed and not
            // read. Left in place, it would pass for this run's verdict.
            ctx["objects"][0][key] = 7ll;  // an earlier run's
            runOn(install(unit, "light", version, {0.5f}), ctx);
            EXPECT_FALSE(ctx.at("objects")[0].contains(key));
            EXPECT_TRUE(ctx.at("objects")[1].contains(key));
        }
}

// A face partly outside the image: a box on the image's edge (a detector's, held within it) is a
// face the edge cuts for the blocks that crop the box, not for those that crop the key points'
// square; a square partly outside leaves the face without a verdict from every block.
TEST(EstimationBlocks, FacesPartlyOutsideTheImageGetNoVerdict) {
    const auto proj = [](double x, double y) { return Context::createArray({Context(x), Context(y)}); };
    const struct {
        // In the last row the three points are still inside the image, the mouth at 0.9 of its
        // height, but the square built around them passes the bottom edge. That leaves both kinds
        // of block without a verdict, although the box is whole.
        const char* name;
        std::function<void(Context&)> cut;
        bool box_blocks, square_blocks;  // whether those judge the face
    } cases[] = {
        {"inside", [](Context&) {}, true, true},
        {"box on the left edge", [](Context& face) { face["bbox"][0] = 0.0; }, false, true},
        {"box on the bottom edge", [](Context& face) { face["bbox"][3] = 1.0; }, false, true},
        {"square past the bottom edge", [&](Context& face) { face["keypoints"]["mouth"]["proj"] = proj(0.45, 0.9); },
         false, false},
    };
    const struct {
        const char* unit;
        const char* modification;
        long long version;
        const char* key;
        // Picks the column of the case table that applies: box_blocks for a block that crops the
        // box, square_blocks for one that crops the key points' square.
        bool crops_box;
    } blocks[] = {
        {"AGE_ESTIMATOR", "light", 1, "age", true},      {"AGE_ESTIMATOR", "light", 2, "age", false},
        {"GENDER_ESTIMATOR", "light", 3, "gender", false}, {"EMOTION_ESTIMATOR", "light", 1, "emotions", true},
        {"GLASSES_ESTIMATOR", "anyglasses", 1, "glasses", true},
    };
    for (const auto& c : cases)
        for (const auto& b : blocks) {
            SCOPED_TRACE(std::string(c.name) + ", " + b.unit + " " + std::to_string(b.version));
            Context ctx = faceContext(2);
            c.cut(ctx["objects"][0]);
            // One output of 0.5 suits each row: it rounds to age 1, reads as FEMALE, gives a list
            // of one emotion and is a finite glasses score. A missing key can then be put down to
            // the face's position.
            runOn(install(b.unit, b.modification, b.version, {0.5f}), ctx);
            EXPECT_EQ(ctx.at("objects")[0].contains(b.key), b.crops_box ? c.box_blocks : c.square_blocks);
            EXPECT_TRUE(ctx.at("objects")[1].contains(b.key));
        }
}

// A float image with pixels that are not numbers in the face gives every block an error, not a
// verdict (the networks here answer whatever they are given): the image is refused before the crop.
TEST(EstimationBlocks, ImagesOfValuesThatAreNotNumbersAreRefused) {
    // The outputs are ones the blocks would accept, so a verdict would appear if the image were
    // let through.
    const struct {
        const char* unit;
        const char* modification;
        long long version;
        std::vector<float> outputs;
    } units[] = {{"AGE_ESTIMATOR", "light", 1, {30.f}},
                 {"AGE_ESTIMATOR", "light", 2, {30.f}},
                 {"GENDER_ESTIMATOR", "light", 1, {0.2f}},
                 {"EMOTION_ESTIMATOR", "light", 1, std::vector<float>(7, 0.f)},
                 {"MASK_ESTIMATOR", "light", 1, {0.9f}},
                 {"GLASSES_ESTIMATOR", "anyglasses", 1, {0.f}}};
    for (const float bad : {kNaN, std::numeric_limits<float>::infinity()}) {
        for (const auto& u : units) {
            SCOPED_TRACE(std::string(u.unit) + " " + std::to_string(u.version) + " " + std::to_string(bad));
            Context ctx = faceContext();
            cv::Mat image(48, 64, CV_32FC3, cv::Scalar::all(0.5));
            // The patch covers columns 20 to 39 and rows 15 to 34, which overlaps the face box.
            // The pixels around it stay at an ordinary 0.5.
            image(cv::Rect(20, 15, 20, 20)).setTo(cv::Scalar::all(bad));
            qel::data::cvMatToBsm(ctx["image"], image, true);
            const Context before = ctx.at("objects");
            EXPECT_EQ(errorOf([&] { runOn(install(u.unit, u.modification, u.version, u.outputs), ctx); }).code,
                      qel::modules::kImageNotFiniteCode);
            EXPECT_TRUE(ctx.at("objects").compare(before));
        }
    }
}

// The bytes of an eye band record.
std::string bandBytes(const std::vector<float>& values) {
    // The record is the floats' own bytes, one after another with no header: six values make 24
    // bytes.
    return std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(float));
}

// The order is top, left, height, width, level, spread. The first four are fractions of the
// square, here rows from 1/4 to 3/4 and columns from 1/8 to 7/8. The last two are the mean and the
// deviation the band is brought to.
const std::vector<float> kBand = {0.25f, 0.125f, 0.5f, 0.75f, 128.f, 40.f};

// A glasses installation whose file takes a rows x cols band (square: the set-output network
// pools its input whole): the network of set outputs with
// the band record after it.
Installed installBand(const std::vector<float>& outputs, const std::vector<float>& band = kBand, int rows = 16,
                      int cols = 16, int channels = 3) {
    Installed made("GLASSES_ESTIMATOR", "anyglasses", 1);
    made.write("anyglasses/1.enc", ts::framedModel(ts::constantNetwork({channels, rows, cols}, outputs), bandBytes(band)));
    return made;
}

TEST(EstimationBlocks, GlassesBandRecordIsChecked) {
    const auto read = [](const std::vector<float>& values) {
        // The bytes need a name of their own: the pointer passed on the next line must stay valid
        // for the whole call.
        const std::string bytes = bandBytes(values);
        qel::modules::readGlassesBand(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    };
    const qel::modules::GlassesBand band = [&] {
        const std::string bytes = bandBytes(kBand);
        return qel::modules::readGlassesBand(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    }();
    // Reading the fields back in record order would show two of them swapped, as the six values
    // all differ.
    EXPECT_EQ(std::vector<float>({band.top, band.left, band.height, band.width, band.level, band.spread}), kBand);
    const float inf = std::numeric_limits<float>::infinity();
    // Each row breaks one rule: five values, seven values, a NaN, a height of 0, a width of 4.5, a
    // left of -4.5, an infinite level, a spread of 0 and a negative height.
    const std::vector<std::vector<float>> damaged = {
        {0.25f, 0.125f, 0.5f, 0.75f, 128.f},          {0.25f, 0.125f, 0.5f, 0.75f, 128.f, 40.f, 1.f},
        {kNaN, 0.125f, 0.5f, 0.75f, 128.f, 40.f},     {0.25f, 0.125f, 0.f, 0.75f, 128.f, 40.f},
        {0.25f, 0.125f, 0.5f, 4.5f, 128.f, 40.f},     {0.25f, -4.5f, 0.5f, 0.75f, 128.f, 40.f},
        {0.25f, 0.125f, 0.5f, 0.75f, inf, 40.f},      {0.25f, 0.125f, 0.5f, 0.75f, 128.f, 0.f},
        {0.25f, 0.125f, -0.5f, 0.75f, 128.f, 40.f}};
    for (const auto& values : damaged)
        EXPECT_EQ(errorOf([&] { read(values); }), (EngineError{qel::modules::kGlassesBandCode, ""})) << ::testing::PrintToString(values);
    // The length is the right one for six floats, so the null pointer alone is the reason for the
    // refusal.
    EXPECT_EQ(errorOf([] { qel::modules::readGlassesBand(nullptr, 24); }), (EngineError{qel::modules::kGlassesBandCode, ""}));
}

// The band by the letter: the image's gray (cv::cvtColor's levels), each output the bilinear mix of
// the four pixels around its centre in the square (black outside the image), standardised over
// the band in doubles.
std::vector<double> referenceBand(const cv::Mat& image, const cv::Rect& square, const std::vector<float>& b, int rows,
                                  int cols) {
    // This copy shares the caller's pixels. The conversions below change the type, so they write
    // into new memory and leave the caller's image as it was.
    cv::Mat gray = image;
    if (image.channels() == 3) cv::cvtColor(image, gray, cv::COLOR_RGB2GRAY);
    gray.convertTo(gray, CV_64F);
    const auto level = [&](long y, long x) { return y < 0 || x < 0 || y >= gray.rows || x >= gray.cols ? 0.0 : gray.at<double>(int(y), int(x)); };
    std::vector<double> band;
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j) {
            // (i + 0.5) / rows is the centre of output row i within the band, and the final -0.5
            // turns an edge-based position into one where whole numbers are pixel centres. For the
            // square {20, 10, 80, 80} and a 12 x 24 band, output (0, 0) lies at y = 10 + (0.25 +
            // 0.25 / 12) * 80 - 0.5 = 31.17 and x = 20 + (0.125 + 0.375 / 24) * 80 - 0.5 = 30.75.
            const double y = square.y + (b[0] + (i + 0.5) * b[2] / rows) * square.height - 0.5;
            const double x = square.x + (b[1] + (j + 0.5) * b[3] / cols) * square.width - 0.5;
            // floor and not a plain cast, because positions may be negative: -0.25 must give pixel
            // -1 with a fraction of 0.75, where a cast would give pixel 0 and a fraction of -0.25.
            const long y0 = long(std::floor(y)), x0 = long(std::floor(x));
            const double fy = y - double(y0), fx = x - double(x0);
            band.push_back((1 - fy) * ((1 - fx) * level(y0, x0) + fx * level(y0, x0 + 1)) +
                           fy * ((1 - fx) * level(y0 + 1, x0) + fx * level(y0 + 1, x0 + 1)));
        }
    // The deviation is over the whole band, divided by the count and not by the count less one. It
    // needs the finished mean, hence two passes.
    double mean = 0, squares = 0;
    for (const double v : band) mean += v / double(band.size());
    for (const double v : band) squares += (v - mean) * (v - mean) / double(band.size());
    const double deviation = std::sqrt(squares);
    // A band of one level has no deviation to divide by, so its values become the level b[4]
    // alone.
    for (double& v : band) v = b[4] + b[5] * (deviation > 0 ? (v - mean) / deviation : 0.0);
    return band;
}

TEST(EstimationBlocks, GlassesBandInputIsTheBandOfTheSquareResampled) {
    cv::Mat colour(90, 120, CV_8UC3);
    cv::RNG(5).fill(colour, cv::RNG::UNIFORM, 0, 256);
    cv::GaussianBlur(colour, colour, cv::Size(5, 5), 2);  // levels that vary smoothly, and not too little
    cv::Mat gray, real;
    cv::cvtColor(colour, gray, cv::COLOR_RGB2GRAY);
    // A third of the 8-bit levels gives fractional values up to 85, so a float image that was
    // rounded to bytes on the way would show in the result.
    colour.convertTo(real, CV_32FC3, 1.0 / 3);
    struct Case {
        const char* name;
        cv::Mat image;
        cv::Rect square;
        int rows, cols;
    };
    // The squares past the border have a band that leaves the image as well, so black pixels enter
    // the mix: {-15, -25, 60, 60} starts its band at row -10. The last case has 7 * 13 = 91
    // levels, which leaves three over after groups of four.
    const std::vector<Case> cases = {
        {"colour, a downscale inside", colour, {20, 10, 80, 80}, 12, 24},
        {"colour, an upscale past the top left", colour, {-15, -25, 60, 60}, 20, 40},
        {"colour, past the bottom right", colour, {70, 50, 70, 70}, 16, 32},
        {"gray", gray, {20, 10, 80, 80}, 12, 24},
        {"float colour", real, {5, 5, 100, 100}, 10, 30},
        {"the whole image", colour, {0, 0, 120, 90}, 8, 16},
        {"a count of levels not a multiple of four", colour, {20, 10, 80, 80}, 7, 13},
    };
    qel::modules::GlassesBandBuffers buffers;  // shared by the cases, as a block's are by its runs
    const qel::modules::GlassesBand band{kBand[0], kBand[1], kBand[2], kBand[3], kBand[4], kBand[5]};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The -1 fill makes an output that was not written stand out against the expected levels.
        std::vector<float> out(std::size_t(c.rows * c.cols * 3), -1.f);
        qel::modules::glassesBandInput(c.image, c.square, band, c.rows, c.cols, out.data(), buffers);
        const std::vector<double> expected = referenceBand(c.image, c.square, kBand, c.rows, c.cols);
        double worst = 0, low = 1e9, high = -1e9;
        for (std::size_t p = 0; p < expected.size(); ++p) {
            // The output is interleaved, three equal channels per pixel, so each of the three is
            // held against the same reference value.
            for (int k = 0; k < 3; ++k) worst = std::max(worst, std::fabs(double(out[3 * p + std::size_t(k)]) - expected[p]));
            low = std::min(low, expected[p]);
            high = std::max(high, expected[p]);
        }
        // The tolerance is in output levels, whose spread is 40. It allows for the difference
        // between this float result and the reference in doubles.
        EXPECT_LT(worst, 2e-3);
        EXPECT_GT(high - low, 60.0) << "a band of hardly varying levels would hide a wrong resample";
    }
    // A band of one level, and a band wholly outside the image, give the level alone.
    for (const cv::Rect& square : {cv::Rect(0, 0, 120, 90), cv::Rect(200, 0, 50, 50)}) {
        std::vector<float> out(8 * 16 * 3, -1.f);
        // square.x selects the image: the square at 0 gets an image of one colour, the one at 200
        // lies beyond the 120 columns of the varied image and sees nothing but black. Both bands
        // have a deviation of 0, so the output is exactly 128.
        qel::modules::glassesBandInput(square.x ? colour : cv::Mat(90, 120, CV_8UC3, cv::Scalar(9, 90, 200)), square, band,
                                       8, 16, out.data(), buffers);
        EXPECT_EQ(out, std::vector<float>(out.size(), 128.f));
    }
    // Four channels are neither gray nor colour for the band, and the call ends in an error.
    EXPECT_EQ(errorOf([&] {
                  std::vector<float> out(8 * 16 * 3);
                  qel::modules::glassesBandInput(cv::Mat(20, 20, CV_8UC4, cv::Scalar::all(1)), {0, 0, 20, 20}, band, 8, 16,
                                                 out.data(), buffers);
              }),
              (EngineError{0x11561384, ""}));
}

// An 8-bit colour image gives exactly the band of its cv::cvtColor gray, also for a second image
// through the same buffers, downscaled and upscaled, past the border.
TEST(EstimationBlocks, GlassesBandOfColourIsTheBandOfItsGray) {
    const qel::modules::GlassesBand band{kBand[0], kBand[1], kBand[2], kBand[3], kBand[4], kBand[5]};
    qel::modules::GlassesBandBuffers buffers;
    for (const cv::Rect& square : {cv::Rect(30, 20, 160, 160), cv::Rect(-20, -30, 60, 60)})
        for (const int seed : {3, 4}) {
            SCOPED_TRACE(std::to_string(seed) + ", square at " + std::to_string(square.x));
            cv::Mat colour(120, 200, CV_8UC3), gray;
            // The noise is not blurred here, so neighbouring pixels differ sharply and a small
            // difference between the two paths would show.
            cv::RNG(seed).fill(colour, cv::RNG::UNIFORM, 0, 256);
            cv::cvtColor(colour, gray, cv::COLOR_RGB2GRAY);
            std::vector<float> from_colour(16 * 32 * 3), from_gray(16 * 32 * 3);
            // The colour and the gray call share the buffers in turn, so anything left over from
            // the call before would spoil the exact comparison below, which has no tolerance.
            qel::modules::glassesBandInput(colour, square, band, 16, 32, from_colour.data(), buffers);
            qel::modules::glassesBandInput(gray, square, band, 16, 32, from_gray.data(), buffers);
            EXPECT_EQ(from_colour, from_gray);
        }
}

// A file with a band record: the same scores and verdicts as the square's files, "roi_bbox"
// written for face objects; a damaged record or a model of other than 3 channels is refused at
// construction.
TEST(EstimationBlocks, GlassesBlockOnABandFile) {
    struct Case {
        float raw;
        bool faces;
        double confidence;
    };
    for (const Case& c : std::vector<Case>{{-50.f, true, 0.0}, {-50.f, false, (-50.f + 42.2f) / (10.7f + 42.2f)}, {20.f, true, (20.f + 42.2f) / (10.7f + 42.2f)}}) {
        SCOPED_TRACE(std::to_string(c.raw) + (c.faces ? " faces" : " whole image"));
        Context ctx = c.faces ? faceContext() : imageOnly();
        const Context glasses = runOn(installBand({c.raw}), ctx).at("glasses");
        EXPECT_NEAR(glasses.at("confidence").get<double>(), c.confidence, 1e-6);
        EXPECT_EQ(glasses.at("value").get<bool>(), c.confidence > 0.78);
        EXPECT_EQ(ctx.at("objects")[0].contains("roi_bbox"), c.faces);
        // The block's working input must not stay behind in the caller's Context.
        EXPECT_FALSE(ctx.contains("objects@input"));
    }
    Context gray = faceContext();
    // A one-channel image is accepted even though the model takes three channels, since the band
    // is made from gray levels and repeated in each channel.
    cv::Mat one(48, 64, CV_8UC1, cv::Scalar(70));
    qel::data::cvMatToBsm(gray["image"], one, true);
    EXPECT_NEAR(runOn(installBand({20.f}), gray).at("glasses").at("confidence").get<double>(), (20.f + 42.2f) / 52.9f, 1e-6);
    // A square wholly outside the image: no verdict.
    Context away = faceContext();
    away["objects"][0]["bbox"] = Context::createArray({Context(3.0), Context(3.0), Context(3.5), Context(3.6)});
    EXPECT_FALSE(runOn(installBand({0.f}), away).contains("glasses"));
    std::vector<float> damaged = kBand;
    // Index 3 is the band's width, and a band of no width is refused.
    damaged[3] = 0.f;
    const Installed bad = installBand({0.f}, damaged), single = installBand({0.f}, kBand, 16, 16, 1);
    // No process() call follows: a bad file must fail when the block is built, before it meets an
    // image.
    EXPECT_EQ(errorOf([&] { murn::vultex::zqu::ProcessingBlock(bad.config, bad.root); }), (EngineError{qel::modules::kGlassesBandCode, ""}));
    EXPECT_EQ(errorOf([&] { murn::vultex::zqu::ProcessingBlock(single.config, single.root); }),
              (EngineError{qel::modules::kGlassesChannelsCode, ""}));
}

// Float images no camera gives: the glasses block, of either file kind, refuses them as the
// detectors do, before its network runs, and writes nothing (the set-output network here would
// answer them). Images of the values other blocks read (0 to 1, -1 to 1, 0 to 255) are read.
TEST(EstimationBlocks, GlassesRefusesImagesNoCameraGives) {
    // The two installations are made once and reused for the whole table, while runOn still builds
    // a new block for each case.
    const Installed square = install("GLASSES_ESTIMATOR", "anyglasses", 1, {0.f}), band = installBand({0.f});
    for (const Installed* made : {&square, &band})
        for (const auto& c : vultex_test::kByteRangeFloatCases)
            for (const bool faces : {true, false}) {
                SCOPED_TRACE(std::string(made == &band ? "band file, " : "square file, ") + c.name +
                             (faces ? ", a face" : ", the whole image"));
                Context ctx = faces ? faceContext() : imageOnly();
                // The surroundings keep an ordinary value, so the patch set on the next line alone
                // decides whether the image is read or refused.
                cv::Mat image(48, 64, CV_32FC3, cv::Scalar::all(0.5));
                image(cv::Rect(20, 15, 20, 20)).setTo(cv::Scalar::all(c.value));
                qel::data::cvMatToBsm(ctx["image"], image, true);
                const Context before = ctx;
                if (c.code == 0) {
                    // An empty error text means that the run raised nothing. The verdict must then
                    // be present, whatever its value.
                    EXPECT_EQ(errorText([&] { runOn(*made, ctx); }), "");
                    EXPECT_TRUE(ctx.at("objects")[0].contains("glasses"));
                    continue;
                }
                EXPECT_EQ(errorOf([&] { runOn(*made, ctx); }), (EngineError{c.code, ""}));
                // The whole Context is compared, so for an image without faces this also shows
                // that no "objects" was created.
                EXPECT_TRUE(ctx.compare(before));
            }
}

// One output is enough for each unit, emotion included, as fewer scores than labels are accepted.
// The bad value comes from the network here, not from the image.
TEST(EstimationBlocks, ValuesThatAreNotFiniteWriteNothing) {
    const std::vector<std::pair<const char*, const char*>> units = {
        {"AGE_ESTIMATOR", "light"}, {"GENDER_ESTIMATOR", "light"}, {"EMOTION_ESTIMATOR", "light"},
        {"MASK_ESTIMATOR", "light"}, {"GLASSES_ESTIMATOR", "anyglasses"}};
    for (const auto& row : units) {
        const std::string unit = row.first, modification = row.second;
        SCOPED_TRACE(unit);
        for (const float bad : {kNaN, std::numeric_limits<float>::infinity()}) {
            Context ctx = faceContext();
            const Context before = ctx.at("objects")[0];
            EXPECT_EQ(errorOf([&] { runOn(install(unit, modification, 1, {bad}), ctx); }), (EngineError{0x5e7a0c18, ""}));
            // Counts the keys without "roi_bbox", which is allowed to be there after a refused
            // run. The total must equal the face's keys before it: id, class, bbox and keypoints.
            std::vector<std::string> keys;
            for (auto it = ctx.at("objects")[0].kvbegin(); it != ctx.at("objects")[0].kvend(); ++it)
                if (it.key() != "roi_bbox") keys.push_back(it.key());
            EXPECT_EQ(keys.size(), before.size());
            EXPECT_TRUE(ctx.contains("image"));
            EXPECT_FALSE(ctx.contains("objects@current_id"));
        }
    }
}

// The quality block scores faces only: a body among them is left as it came.
TEST(EstimationBlocks, QualityLeavesABodyAsItCame) {
    Installed quality = install("QUALITY_ASSESSMENT_ESTIMATOR", "estimation", 1, {0.75f}, 16, 3, "quality_face_estimation");
    Context ctx = faceContext(2);
    for (Context& object : ctx["objects"]) object.erase("keypoints");  // cut by the box
    ctx["objects"][1]["class"] = "body";
    const Context body = ctx.at("objects")[1];
    // 0.75 has an exact float form, so the network's output reaches the score without rounding.
    EXPECT_DOUBLE_EQ(runOn(quality, ctx).at("quality").at("total_score").get<double>(), 0.75);
    EXPECT_TRUE(ctx.at("objects")[1].compare(body));
}

TEST(EstimationBlocks, FactoryRowsFindTheirFiles) {
    // Quality lies under "quality_face_estimation"; the pose block's label map beside its file.
    Installed quality = install("QUALITY_ASSESSMENT_ESTIMATOR", "estimation", 1, {0.75f}, 16, 3, "quality_face_estimation");
    Context ctx = faceContext();
    ctx["objects"][0].erase("keypoints");  // cut by the box
    EXPECT_DOUBLE_EQ(runOn(quality, ctx).at("quality").at("total_score").get<double>(), 0.75);

    Installed pose = install("HUMAN_POSE_ESTIMATOR", "heavy", 1, {0.f}, 16);
    // The factory looks under the unit's name in lower case, then the modification, and the label
    // map must lie in that same folder to be found.
    const std::string folder = pose.root + "/share/processing_block/human_pose_estimator/heavy/";
    std::string labels = "{";
    // Builds a JSON object of 17 entries, {"0": "j0","1": "j1", and so on, with a comma before
    // each entry but the first.
    for (int i = 0; i < 17; ++i) labels += (i ? ",\"" : "\"") + std::to_string(i) + "\": \"j" + std::to_string(i) + "\"";
    // The stream is a temporary that closes at the end of this statement, so the map is complete
    // on disk before the block below reads it.
    std::ofstream(folder + "label_map_keypoints.txt") << labels + "}";
    murn::vultex::zqu::ProcessingBlock block(pose.config, pose.root);
    // The config given had no "label_map". The factory fills it in with the path beside the model
    // file.
    EXPECT_EQ(block.completedConfig().at("label_map").get<std::string>(), folder + "label_map_keypoints.txt");
    pose.config["label_map"] = folder + "missing.txt";  // the caller's name stays, and an unreadable map is refused
    EXPECT_EQ(errorOf([&] { murn::vultex::zqu::ProcessingBlock(pose.config, pose.root); }).code, 0x9d4e2a04u);

    for (const auto& [unit, modification, version] :
         std::vector<std::tuple<const char*, const char*, long long>>{{"AGE_ESTIMATOR", "light", 3},
                                                                      {"GENDER_ESTIMATOR", "light", 4},
                                                                      {"EMOTION_ESTIMATOR", "light", 2},
                                                                      {"MASK_ESTIMATOR", "light", 3},
                                                                      {"GLASSES_ESTIMATOR", "sunglasses", 2},
                                                                      {"EYE_OPENNESS_ESTIMATOR", "light", 2}}) {
        // A model file is written under the unknown version's name too, so the refusal comes from
        // the version and not from a missing file.
        Installed made = install(unit, modification, version, {0.f});
        EXPECT_EQ(errorOf([&] { murn::vultex::zqu::ProcessingBlock(made.config, made.root); }).code,
                  murn::vultex::zqu::kUnknownVersionCode)
            << unit;
    }
}

}  // namespace
