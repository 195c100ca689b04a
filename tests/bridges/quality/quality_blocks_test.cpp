// The portrait-quality blocks over stub components: the portrait assessment's rules, the
// portrait checks one switch at a time, the face sample built from a face object and the image
// the components see.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>

#include <opencv2/imgproc.hpp>

#include "bridges/quality/quality_blocks.h"
#include "config/config_files.h"
#include "data/context/v2/ndarray.h"
#include "image/image_t.h"
#include "modules/functions/module_functions.h"
#include "block_factory/block_factory.h"
#include "raw_sample/raw_sample.h"
#include "support/engine_error.h"

namespace {

using namespace murn::vultex::zqu;
using murn::vultex::RawSample;
using qel::data::context::v2::Context;
using vultex_test::errorOf;

// Answers set by the test; each call records the sample's image and rectangle.
struct StubComponents : PortraitComponents {
    Emotions emotion_list{{0, 1.0f}};
    Verdict mask_answer{false, 0.0f}, background_answer{true, 0.0f};
    std::optional<Verdict> glasses_answer = Verdict{false, 0.1f};
    Eyes eyes_answer{true, true, 1.0f, 1.0f};
    std::array<std::int32_t, 6> quality_answer{1, 1, 1, 1, 200, 1};
    std::array<std::int32_t, 8> icao_answer{200, 1, 1, 1, 1, 1, 1, 1};
    std::int32_t grade_count = 100;
    cv::Vec3b centre_seen;
    cv::Rect rectangle_seen;
    int calls = 0;

    void see(const RawSample& sample) {
        const cv::Mat bgr = sample.image()->getBGR();
        centre_seen = bgr.at<cv::Vec3b>(bgr.rows / 2, bgr.cols / 2);
        rectangle_seen = sample.getRectangle();
        ++calls;
    }
    Emotions emotions(const RawSample& s) override { return see(s), emotion_list; }
    Verdict mask(const RawSample& s) override { return see(s), mask_answer; }
    Eyes eyes(const RawSample& s) override { return see(s), eyes_answer; }
    Verdict background(const RawSample& s) override { return see(s), background_answer; }
    std::array<std::int32_t, 6> quality(const RawSample& s) override { return see(s), quality_answer; }
    std::array<std::int32_t, 8> icaoGrades(const RawSample& s) override { return see(s), icao_answer; }
    std::optional<Verdict> glasses(Context&) override { return glasses_answer; }
    std::int32_t gradations() const override { return grade_count; }
};

struct Face {
    double box[4] = {0.25, 0.2, 0.75, 0.8};
    cv::Point2f left{0.4f, 0.4f}, right{0.6f, 0.4f};  // fractions of the image
    double yaw = 0, pitch = 0, roll = 0;
    std::string fitter = "fda";
    bool outside = false;  // every landmark beyond the image's right bottom corner
};

Context faceObject(const Face& f) {
    Context object;
    object["bbox"] = Context::createArray({Context(f.box[0]), Context(f.box[1]), Context(f.box[2]), Context(f.box[3])});
    object["confidence"] = 0.875;
    object["class"] = std::string("face");
    Context& keypoints = object["keypoints"];
    keypoints["points"] = Context::createArray();
    keypoints["fitter_type"] = f.fitter;
    for (int i = 0; i < 21; ++i) {
        cv::Point2f p(0.5f, 0.5f + 0.01f * i);
        if (i == 7) p = f.left;
        if (i == 10) p = f.right;
        if (f.outside) p = {1.5f, 1.5f};
        keypoints[kLandmarkNames[i]]["proj"] = Context::createArray({Context(double(p.x)), Context(double(p.y))});
    }
    object["pose"]["yaw"] = f.yaw;
    object["pose"]["pitch"] = f.pitch;
    object["pose"]["roll"] = f.roll;
    return object;
}

// A Context with the RGB image (kept alive by the caller) and the faces.
Context runContext(const cv::Mat& rgb, const std::vector<Face>& faces) {
    Context ctx;
    qel::data::cvMatToBsm(ctx["image"], rgb, false);
    for (const Face& f : faces) ctx["objects"].push_back(faceObject(f));
    return ctx;
}

IcaoSettings only(std::initializer_list<IcaoCheck> checks) {
    IcaoSettings s;
    s.enabled.fill(false);
    for (IcaoCheck c : checks) s.enabled[c] = true;
    s.thresholds.angles = 10;
    s.thresholds.pitch_offset = 20;
    return s;
}

struct IcaoRun {
    StubComponents* stub;
    std::unique_ptr<QualityIcaoEstimator> block;
    explicit IcaoRun(const IcaoSettings& s) {
        auto components = std::make_unique<StubComponents>();
        stub = components.get();
        block = std::make_unique<QualityIcaoEstimator>(s, std::move(components));
    }
    Context quality(const cv::Mat& rgb, const Face& face = Face()) {
        Context ctx = runContext(rgb, {face});
        block->process(ctx);
        EXPECT_FALSE(ctx.contains("objects@current_id"));
        return ctx.at("objects")[0].at("quality");
    }
};

const cv::Mat kGrayImage(200, 160, CV_8UC3, cv::Scalar(128, 128, 128));

TEST(PortraitAssessment, RulesOfThePart) {
    // Pitch correction with T = 20 and O = 10 or 30; the portrait checks' T = 10, P = 20.
    EXPECT_EQ(correctedPitch(-25, 20, 10), -15);
    EXPECT_EQ(correctedPitch(-25, 20, 30), -2.5);
    EXPECT_EQ(correctedPitch(-15, 10, 20), -1.5);
    EXPECT_EQ(correctedPitch(-25, 10, 20), -5);
    EXPECT_EQ(correctedPitch(-5, 10, 20), -5);
    EXPECT_FLOAT_EQ(neutralWeight({{0, 0.6f}, {1, 0.3f}, {6, 0.1f}}), 0.65f);
    EXPECT_FLOAT_EQ(neutralWeight({{0, 0.6f}, {1, 0.4f}}), 0.6f);
    EXPECT_FLOAT_EQ(neutralWeight({{0, 0.6f}, {6, 0.4f}}), 0.8f);
    // Eyes at one point: D = 0, every margin 0.
    EXPECT_EQ(eyeDistance(50, 60, 50, 60), 0);
    EXPECT_TRUE(margins(0, 0, 100, 100, 0, 100, 100).acceptable);
    EXPECT_FALSE(margins(-1, 0, 100, 100, 0, 100, 100).acceptable);
    EXPECT_EQ(margins(-1, 0, 100, 100, 0, 100, 100).inner_deviation, 1);

    const cv::Mat rgb(400, 320, CV_8UC3, cv::Scalar(90, 120, 150));
    const auto grade = [&](StubComponents& stub, PortraitThresholds t, const Face& face = Face()) {
        QualityAssessmentEstimator block(t, std::make_unique<StubComponents>(stub));
        Context ctx = runContext(rgb, {face});
        block.process(ctx);
        return Context(ctx.at("objects")[0].at("quality"));
    };
    PortraitThresholds t;
    t.angles = 20;
    t.pitch_offset = 10;
    StubComponents best;
    best.emotion_list = {{0, 0.6f}, {1, 0.3f}, {6, 0.1f}};
    // Eyes 60 px apart with every margin kept: the best total the components allow.
    Face wide;
    wide.left = {0.40625f, 0.45f};
    wide.right = {0.59375f, 0.45f};
    Context q = grade(best, t, wide);
    EXPECT_EQ(q.at("neutral_emotion_score").get<double>(), 0.65);
    // Noise grade 1 of 100 is the cleanest, read as 100; the total never exceeds 99.
    EXPECT_EQ(q.at("noise_score").get<double>(), 1.0);
    EXPECT_LE(q.at("total_score").get<double>(), 0.99);
    EXPECT_GE(q.at("total_score").get<double>(), 0.9);
    const double total = q.at("total_score").get<double>();
    StubComponents flare = best;
    flare.quality_answer[3] = 100;
    EXPECT_NEAR(grade(flare, t, wide).at("total_score").get<double>(), total - 0.05, 0.011);
    EXPECT_FALSE(grade(flare, t, wide).at("no_flare").get<bool>());
    // A pitch of -25 counts as -15 (deviation -5) or -2.5.
    Face down = wide;
    down.pitch = -25;
    EXPECT_EQ(grade(best, t, down).at("max_rotation_deviation").get<long long>(), -5);
    // Worst noise: the total falls to its floor of 1 (0.01).
    StubComponents noisy = best;
    noisy.quality_answer[1] = 100;
    EXPECT_EQ(grade(noisy, t, wide).at("total_score").get<double>(), 0.01);
    // Eyes at one point: no division by zero, margins judged against 0.
    Face same = wide;
    same.right = same.left;
    q = grade(best, t, same);
    EXPECT_EQ(q.at("eyes_distance").get<long long>(), 0);
    EXPECT_TRUE(q.at("is_margins_acceptable").get<bool>());
}

TEST(PortraitAssessment, SampleOfTheObjectAndTheImageTheComponentsSee) {
    // A red image (RGB) is red to the components, whose containers are blue, green, red.
    const cv::Mat red(200, 160, CV_8UC3, cv::Scalar(255, 0, 0));
    auto components = std::make_unique<StubComponents>();
    StubComponents& stub = *components;
    QualityAssessmentEstimator block(PortraitThresholds(), std::move(components));
    Context ctx = runContext(red, {Face(), Face()});
    block.process(ctx);
    EXPECT_GT(stub.calls, 0);
    EXPECT_EQ(stub.centre_seen, cv::Vec3b(0, 0, 255));
    // The sample's rectangle is the face box: 0.25 .. 0.75 of 160, 0.2 .. 0.8 of 200.
    EXPECT_EQ(stub.rectangle_seen, cv::Rect(40, 40, 80, 120));
    EXPECT_EQ(ctx.at("objects")[1].at("confidence").get<double>(), 0.875);
    EXPECT_TRUE(ctx.at("objects")[1].contains("quality"));
    EXPECT_FALSE(ctx.contains("objects@current_id"));

    // No image: refused; a face too small for a sample: refused.
    Context no_image;
    no_image["objects"].push_back(faceObject(Face()));
    EXPECT_EQ(errorOf([&] { block.process(no_image); }).code, std::uint32_t(kNoImageCode));
    Face tiny;
    tiny.outside = true;
    tiny.box[0] = tiny.box[1] = 1.2;
    tiny.box[2] = tiny.box[3] = 1.3;
    Context small = runContext(red, {tiny});
    EXPECT_EQ(errorOf([&] { block.process(small); }).code, std::uint32_t(kSampleFailedCode));
    // Numbers must be doubles.
    Context integer = runContext(red, {Face()});
    integer["objects"][0]["confidence"] = 1ll;
    EXPECT_THROW(block.process(integer), std::runtime_error);
}

// Faces whose numbers no sample can take are refused by both blocks before anything is written:
// head angles that are not numbers or lie beyond 180 degrees, boxes and landmarks that are not
// numbers near the image. The portrait checks refuse a box outside the image in their own words.
TEST(PortraitBlocks, FacesOfNumbersNoSampleTakes) {
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    const struct {
        const char* name;
        std::function<void(Face&)> change;
        std::int32_t code;
    } cases[] = {
        {"yaw not a number", [&](Face& f) { f.yaw = nan; }, kPoseAnglesCode},
        {"pitch infinite", [&](Face& f) { f.pitch = -inf; }, kPoseAnglesCode},
        {"roll 1e30", [](Face& f) { f.roll = 1e30; }, kPoseAnglesCode},
        {"yaw 181", [](Face& f) { f.yaw = 181; }, kPoseAnglesCode},
        {"box not a number", [&](Face& f) { f.box[0] = nan; }, kFaceOutOfReachCode},
        {"box 1e12", [](Face& f) { f.box[2] = 1e12; }, kFaceOutOfReachCode},
        {"eye not a number", [](Face& f) { f.left.x = std::numeric_limits<float>::quiet_NaN(); }, kFaceOutOfReachCode},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Face face;
        c.change(face);
        IcaoSettings all;
        all.enabled.fill(true);
        std::vector<std::unique_ptr<qel::modules::ProcessingBlock>> blocks;
        blocks.push_back(std::make_unique<QualityAssessmentEstimator>(PortraitThresholds(), std::make_unique<StubComponents>()));
        blocks.push_back(std::make_unique<QualityIcaoEstimator>(all, std::make_unique<StubComponents>()));
        for (const auto& block : blocks) {
            Context ctx = runContext(kGrayImage, {face});
            EXPECT_EQ(errorOf([&] { block->process(ctx); }).code, std::uint32_t(c.code));
            EXPECT_FALSE(ctx.at("objects")[0].contains("quality"));
            EXPECT_FALSE(ctx.contains("objects@current_id"));
        }
    }
    // A face object without a key the blocks read is refused naming that key.
    for (const std::string key : {"bbox", "confidence", "keypoints", "keypoints/nose"}) {
        SCOPED_TRACE(key);
        IcaoSettings all;
        all.enabled.fill(true);
        std::vector<std::unique_ptr<qel::modules::ProcessingBlock>> blocks;
        blocks.push_back(std::make_unique<QualityAssessmentEstimator>(PortraitThresholds(), std::make_unique<StubComponents>()));
        blocks.push_back(std::make_unique<QualityIcaoEstimator>(all, std::make_unique<StubComponents>()));
        for (const auto& block : blocks) {
            Context ctx = runContext(kGrayImage, {Face()});
            Context& object = ctx["objects"][0];
            const std::size_t slash = key.find('/');
            if (slash == std::string::npos) {
                object.erase(key);
            } else {
                object[key.substr(0, slash)].erase(key.substr(slash + 1));
            }
            const vultex_test::EngineError error = errorOf([&] { block->process(ctx); });
            EXPECT_EQ(error.code, qel::modules::kNoEntryCode) << error.message;
            EXPECT_NE(error.message.find("\"" + key.substr(key.find('/') + 1) + "\""), std::string::npos) << error.message;
        }
    }
    // A right angle is a head angle; a box wholly right of the image is refused as such.
    IcaoRun run(only({kGrayScale, kRotation}));
    Face turned;
    turned.yaw = 180;
    EXPECT_EQ(run.quality(kGrayImage, turned).at("max_rotation_deviation").get<long long>(), 170);
    Face beyond;
    beyond.box[0] = 1.25;
    beyond.box[2] = 1.75;
    Context ctx = runContext(kGrayImage, {beyond});
    const vultex_test::EngineError error = errorOf([&] { run.block->process(ctx); });
    EXPECT_EQ(error.code, std::uint32_t(kFaceOutsideCode)) << error.message;
    EXPECT_NE(error.message.find("lies outside the image"), std::string::npos) << error.message;
}

// Both blocks grade face objects only, a body among them left as it came; a face they refuse
// leaves every object as it was, the faces graded before it included.
TEST(PortraitBlocks, ABodyIsLeftAndARefusalKeepsEveryObject) {
    IcaoSettings all;
    all.enabled.fill(true);
    std::vector<std::unique_ptr<qel::modules::ProcessingBlock>> blocks;
    blocks.push_back(std::make_unique<QualityAssessmentEstimator>(PortraitThresholds(), std::make_unique<StubComponents>()));
    blocks.push_back(std::make_unique<QualityIcaoEstimator>(all, std::make_unique<StubComponents>()));
    Face refused;
    refused.yaw = 181;
    for (const auto& block : blocks) {
        Context body = Context::createObject({{"class", Context(std::string("body"))}, {"confidence", Context(0.5)}});
        for (const double corner : {0.1, 0.1, 0.9, 0.9}) body["bbox"].push_back(corner);
        Context ctx = runContext(kGrayImage, {Face(), Face()});
        ctx["objects"][1] = body;
        ASSERT_FALSE(errorOf([&] { block->process(ctx); }).raised);
        EXPECT_TRUE(ctx.at("objects")[0].contains("quality"));
        EXPECT_TRUE(ctx.at("objects")[1].compare(body));

        Context failing = runContext(kGrayImage, {Face(), refused});
        const Context before = failing;
        EXPECT_EQ(errorOf([&] { block->process(failing); }).code, std::uint32_t(kPoseAnglesCode));
        EXPECT_TRUE(failing.compare(before));
    }
}

// The totals and flags of both blocks over stub answers, each row changing one answer of a
// baseline in which every factor of the totals is well below 1. The totals were worked out from
// the formulas apart from the blocks, so a factor, constant or flag comparison changed in either
// block fails a row. Flags, in order: sharp, evenly illuminated, no flare, not noisy, rotation,
// not masked, neutral, eye distance, margins, dynamic range, watermark.
TEST(PortraitTotals, ExactTotalsAndFlagsOverStubAnswers) {
    // Blur 70, illumination 50, pitch offset 10, angles 20, eye distance 40, noise 80, neutral 55, mask 40.
    const PortraitThresholds t{70, 50, 10, 20, 40, 80, 55, 40};
    StubComponents base;
    base.quality_answer = {40, 6, 25, 1, 100, 55};
    base.icao_answer = {100, 1, 40, 6, 1, 1, 25, 55};
    base.eyes_answer = {true, false, 0.5f, 0.4375f};
    base.background_answer = {true, 0.0625f};
    base.mask_answer = {false, 0.875f};
    base.emotion_list = {{0, 0.5f}, {3, 0.25f}};
    base.glasses_answer = {false, 0.25f};
    Face face;
    face.left = {0.4375f, 0.1875f};  // 140, 75 on 320 x 400: 45 px apart, too near the top
    face.right = {0.578125f, 0.1875f};
    face.yaw = 45;
    // One grade of both the quality estimator's six and the quality model's eight.
    const auto grade = [](int estimator, int model, int value) {
        return [=](StubComponents& stub, Face&) {
            stub.quality_answer[std::size_t(estimator)] = value;
            stub.icao_answer[std::size_t(model)] = value;
        };
    };
    const struct {
        const char* name;
        std::function<void(StubComponents&, Face&)> change;
        long long assessment, checks;
        std::string assessment_flags, check_flags;
    } rows[] = {
        {"baseline", [](StubComponents&, Face&) {}, 33, 27, "11110011000", "11110011000"},
        {"flare", grade(3, 1, 2), 28, 22, "11010011000", "11010011000"},
        {"noise at its threshold", grade(1, 3, 21), 28, 23, "11100011000", "11100011000"},
        {"sharpness at its threshold", grade(2, 6, 30), 33, 27, "01110011000", "01110011000"},
        {"illumination at its threshold", grade(0, 2, 50), 31, 25, "10110011000", "10110011000"},
        {"dynamic range 129", grade(4, 0, 129), 47, 38, "11110011010", "11110011010"},
        {"dynamic range 128", grade(4, 0, 128), 47, 38, "11110011000", "11110011000"},
        {"watermark 61", grade(5, 7, 61), 31, 25, "11110011001", "11110011001"},
        {"right eye open", [](StubComponents& s, Face&) { s.eyes_answer = {true, true, 0.5f, 0.5f}; }, 35, 29,
         "11110011000", "11110011000"},
        {"left eye a quarter", [](StubComponents& s, Face&) { s.eyes_answer = {false, false, 0.25f, 0.4375f}; }, 32,
         26, "11110011000", "11110011000"},
        {"background less uniform", [](StubComponents& s, Face&) { s.background_answer = {false, 0.375f}; }, 32, 26,
         "11110011000", "11110011000"},
        {"neutral at its threshold", [](StubComponents& s, Face&) { s.emotion_list = {{0, 0.55f}}; }, 33, 27,
         "11110001000", "11110001000"},
        {"mask at its threshold", [](StubComponents& s, Face&) { s.mask_answer = {false, 0.59375f}; }, 35, 28,
         "11110011000", "11110111000"},
        {"yaw 21", [](StubComponents&, Face& f) { f.yaw = 21; }, 38, 31, "11110011000", "11110011000"},
        {"yaw 20.5", [](StubComponents&, Face& f) { f.yaw = 20.5; }, 38, 31, "11111011000", "11111011000"},
        {"eyes 35 apart", [](StubComponents&, Face& f) { f.right.x = 0.546875f; }, 29, 24, "11110010000",
         "11110010000"},
        {"margins kept", [](StubComponents&, Face& f) { f.left.y = f.right.y = 0.3125f; }, 38, 31, "11110011100",
         "11110011100"},
    };
    const char* const flag_names[] = {"is_sharp", "is_evenly_illuminated", "no_flare", "is_not_noisy",
                                      "is_rotation_acceptable", "not_masked", "is_neutral_emotion",
                                      "is_eyes_distance_acceptable", "is_margins_acceptable",
                                      "is_dynamic_range_acceptable", "has_watermark"};
    const auto flags = [&](const Context& q) {
        std::string bits;
        for (const char* name : flag_names) bits += q.at(name).get<bool>() ? '1' : '0';
        return bits;
    };
    const auto percent = [](const Context& q) { return std::llround(q.at("total_score").get<double>() * 100); };
    const cv::Mat colour(400, 320, CV_8UC3, cv::Scalar(90, 120, 150));
    IcaoSettings all;
    all.thresholds = t;
    const auto checked = [&](const StubComponents& stub, const Face& f, const cv::Mat& rgb, const IcaoSettings& s) {
        QualityIcaoEstimator block(s, std::make_unique<StubComponents>(stub));
        Context ctx = runContext(rgb, {f});
        block.process(ctx);
        return Context(ctx.at("objects")[0].at("quality"));
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        StubComponents stub = base;
        Face f = face;
        row.change(stub, f);
        QualityAssessmentEstimator assessment(t, std::make_unique<StubComponents>(stub));
        Context ctx = runContext(colour, {f});
        assessment.process(ctx);
        const Context& q = ctx.at("objects")[0].at("quality");
        EXPECT_EQ(percent(q), row.assessment);
        EXPECT_EQ(flags(q), row.assessment_flags);
        const Context icao = checked(stub, f, colour, all);
        EXPECT_EQ(percent(icao), row.checks);
        EXPECT_EQ(flags(icao), row.check_flags);
    }
    // The portrait checks' own factors on the baseline: a gray face, a resolution threshold the
    // image meets (225 dpi), red eyes, glasses.
    const cv::Mat gray(400, 320, CV_8UC3, cv::Scalar::all(128));
    cv::Mat red = colour.clone();
    for (const cv::Point eye : {cv::Point(140, 75), cv::Point(185, 75)}) cv::circle(red, eye, 3, cv::Scalar(220, 20, 20), cv::FILLED);
    IcaoSettings low = all;
    low.image_dpi_threshold = 225;
    StubComponents glasses = base;
    glasses.glasses_answer = {true, 0.75f};
    EXPECT_EQ(percent(checked(base, face, gray, all)), 20);
    EXPECT_EQ(percent(checked(base, face, colour, low)), 30);
    EXPECT_EQ(percent(checked(base, face, red, all)), 20);
    EXPECT_EQ(percent(checked(glasses, face, colour, all)), 24);
    // A face the glasses block gives no verdict (one the picture does not hold): no glasses keys,
    // the score as without glasses.
    StubComponents unjudged = base;
    unjudged.glasses_answer = std::nullopt;
    const Context without = checked(unjudged, face, colour, all);
    EXPECT_FALSE(without.contains("glasses_score"));
    EXPECT_FALSE(without.contains("not_has_glasses"));
    EXPECT_EQ(percent(without), percent(checked(base, face, colour, all)));
}

TEST(PortraitChecks, GeometryAndImageChecks) {
    EXPECT_EQ(minImageDpi(1380, 1770), 1000);
    EXPECT_EQ(faceSizeOnImage({0, 0, 70, 100}, 100, 100), 0.7);
    EXPECT_EQ(faceSizeOnImage({0, 0, 80, 100}, 100, 100), 0.8);
    EXPECT_DOUBLE_EQ(icaoTotal(72.5), 0.73);
    EXPECT_DOUBLE_EQ(icaoTotal(72.4), 0.72);

    // Face size: the flag holds from 0.7 to 0.8, both included.
    {
        IcaoRun run(only({kFaceSize}));
        const cv::Mat rgb(100, 100, CV_8UC3, cv::Scalar(80, 90, 100));
        for (const auto& [right, accepted] : std::vector<std::pair<double, bool>>{{0.70, true}, {0.80, true}, {0.69, false}, {0.81, false}}) {
            Face f;
            f.box[0] = 0;
            f.box[1] = 0;
            f.box[2] = right;
            f.box[3] = 1;
            f.left = {0.2f, 0.4f};
            f.right = {0.4f, 0.4f};
            const Context q = run.quality(rgb, f);
            EXPECT_EQ(q.at("is_face_size_acceptable").get<bool>(), accepted) << right;
            EXPECT_EQ(q.at("total_score").get<double>(), 1.0);
        }
    }
    // Resolution: 1380 x 1770 is 1000 dpi, high resolution: unchanged; below 450: x 0.9.
    {
        IcaoRun run(only({kResolution}));
        const Context high = run.quality(cv::Mat(1770, 1380, CV_8UC3, cv::Scalar::all(100)));
        EXPECT_EQ(high.at("min_image_dpi").get<long long>(), 1000);
        EXPECT_TRUE(high.at("is_high_resolution").get<bool>());
        EXPECT_EQ(high.at("total_score").get<double>(), 1.0);
        EXPECT_EQ(run.quality(kGrayImage).at("total_score").get<double>(), 0.9);
    }
    // Gray scale: x 0.75 for a gray face only.
    {
        IcaoRun run(only({kGrayScale}));
        const Context gray = run.quality(kGrayImage);
        EXPECT_TRUE(gray.at("is_image_gray").get<bool>());
        EXPECT_EQ(gray.at("total_score").get<double>(), 0.75);
        const Context colour = run.quality(cv::Mat(200, 160, CV_8UC3, cv::Scalar(200, 80, 40)));
        EXPECT_FALSE(colour.at("is_image_gray").get<bool>());
        EXPECT_EQ(colour.at("total_score").get<double>(), 1.0);
    }
    // Rotation: roll 35 with T = 10 deviates by 25, not acceptable, factor about 0.9997.
    {
        IcaoRun run(only({kRotation}));
        Face f;
        f.roll = 35;
        const Context q = run.quality(kGrayImage, f);
        EXPECT_EQ(q.at("max_rotation_deviation").get<long long>(), 25);
        EXPECT_FALSE(q.at("is_rotation_acceptable").get<bool>());
        EXPECT_EQ(q.at("total_score").get<double>(), 1.0);
        f.roll = 0;
        f.pitch = -15;  // -1.5 after the correction
        EXPECT_EQ(run.quality(kGrayImage, f).at("max_rotation_deviation").get<long long>(), -8);
        f.pitch = -25;  // -5
        EXPECT_EQ(run.quality(kGrayImage, f).at("max_rotation_deviation").get<long long>(), -5);
    }
    // Eye distance 0 and the margins: no division by zero.
    {
        IcaoRun run(only({kEyeDistance, kMargin}));
        Face f;
        f.right = f.left;
        const Context q = run.quality(kGrayImage, f);
        EXPECT_EQ(q.at("eyes_distance").get<long long>(), 0);
        EXPECT_TRUE(q.at("is_margins_acceptable").get<bool>());
    }
    // Red eyes: a crop of 255 pixels with one red pixel scores 1 (not red), two score 2.
    cv::Mat crop(15, 17, CV_8UC3, cv::Scalar(90, 60, 50));
    crop.at<cv::Vec3b>(3, 3) = cv::Vec3b(200, 40, 40);
    EXPECT_FLOAT_EQ(redEyeScore(crop), 1.0f);
    crop.at<cv::Vec3b>(4, 4) = cv::Vec3b(200, 40, 40);
    EXPECT_FLOAT_EQ(redEyeScore(crop), 2.0f);
    crop.at<cv::Vec3b>(5, 5) = cv::Vec3b(200, 150, 150);  // green plus blue saturate at 255
    EXPECT_FLOAT_EQ(redEyeScore(crop), 2.0f);
    EXPECT_TRUE(eyeCrop(kGrayImage, {-100, -100}).empty());
    EXPECT_EQ(redEyeScore(cv::Mat()), 0.0f);
    {
        IcaoRun run(only({kRedEye}));
        cv::Mat rgb = kGrayImage.clone();
        cv::circle(rgb, {64, 80}, 3, cv::Scalar(220, 20, 20), cv::FILLED);
        const Context q = run.quality(rgb);
        EXPECT_TRUE(q.at("is_red_eyes").get<bool>());
        EXPECT_EQ(q.at("total_score").get<double>(), 0.75);
    }
}

TEST(PortraitChecks, MouthOfEachFitter) {
    float score = 0;
    bool open = false;
    // FDA: mouth width over the eye-to-chin height; under 0.3 counts as open.
    Context keypoints = faceObject(Face()).at("keypoints");
    const auto put = [&](const char* name, double x, double y) {
        keypoints[name]["proj"] = Context::createArray({Context(x), Context(y)});
    };
    put("left_eye", 0.4, 0.4);
    put("right_eye", 0.6, 0.4);
    put("chin", 0.5, 0.8);
    put("mouth_left", 0.45, 0.65);
    put("mouth_right", 0.55, 0.65);
    // Measured in pixels: 0.25 on a square image (open); the same fractions on an image twice as
    // wide measure 0.5 (closed).
    ASSERT_TRUE(mouthOpenness(keypoints, 0.1f, 100, 100, score, open));
    EXPECT_FLOAT_EQ(score, 0.25f);
    EXPECT_TRUE(open);
    ASSERT_TRUE(mouthOpenness(keypoints, 0.1f, 200, 100, score, open));
    EXPECT_FLOAT_EQ(score, 0.5f);
    EXPECT_FALSE(open);
    put("mouth_left", 0.35, 0.65);
    put("mouth_right", 0.65, 0.65);
    ASSERT_TRUE(mouthOpenness(keypoints, 0.1f, 100, 100, score, open));
    EXPECT_FALSE(open);
    // Every point at one place gives no measure, not a verdict.
    for (const char* name : {"left_eye", "right_eye", "chin", "mouth_left", "mouth_right"}) put(name, 0.5, 0.5);
    EXPECT_EQ(errorOf([&] { mouthOpenness(keypoints, 0.1f, 100, 100, score, open); }).code,
              std::uint32_t(kMouthMeasureCode));
    // TDDFA: the larger of the two lip-corner angles over pi.
    Context tddfa;
    tddfa["fitter_type"] = std::string("tddfa");
    for (int i = 0; i < 68; ++i) {
        Context p;
        double x = 0.5, y = 0.5;
        if (i == 64) x = 0.6;
        if (i == 63 || i == 65) x = 0.55, y = i == 63 ? 0.45 : 0.55;  // 90 degrees at 64
        if (i == 60) x = 0.4;
        if (i == 61 || i == 67) x = 0.45, y = 0.5;  // both on one ray: 0 at 60
        p["proj"] = Context::createArray({Context(x), Context(y)});
        p["z"] = 0.0;
        tddfa["points"].push_back(std::move(p));
    }
    ASSERT_TRUE(mouthOpenness(tddfa, 0.1f, 100, 100, score, open));
    EXPECT_NEAR(score, 0.5f, 1e-6);
    EXPECT_TRUE(open);
    ASSERT_TRUE(mouthOpenness(tddfa, 0.6f, 100, 100, score, open));
    EXPECT_FALSE(open);
    // After a fit of another kind, whose points come first, the measure is the TDDFA fit's.
    Context refitted = tddfa;
    refitted["points"] = Context::createArray();
    for (int i = 0; i < 470; ++i) refitted["points"].push_back(tddfa.at("points").at(0));
    for (const Context& p : tddfa.at("points")) refitted["points"].push_back(p);
    ASSERT_TRUE(mouthOpenness(refitted, 0.1f, 100, 100, score, open));
    EXPECT_NEAR(score, 0.5f, 1e-6);
    tddfa["points"].erase(tddfa["points"].begin());
    EXPECT_EQ(errorOf([&] { mouthOpenness(tddfa, 0.1f, 100, 100, score, open); }).code,
              std::uint32_t(kShortTddfaFitCode));
    // Mesh: no mouth measure; the block writes nothing.
    keypoints["fitter_type"] = std::string("mesh");
    EXPECT_FALSE(mouthOpenness(keypoints, 0.1f, 100, 100, score, open));
    IcaoRun run(only({kMouthOpenness}));
    Face mesh;
    mesh.fitter = "mesh";
    EXPECT_FALSE(run.quality(kGrayImage, mesh).contains("mouth_openness_score"));
}

TEST(PortraitChecks, ChecksThroughTheComponents) {
    // All switches off: the ratio and a total of 1; the eyes are still read.
    {
        IcaoRun run(only({}));
        const Context q = run.quality(kGrayImage);
        EXPECT_EQ(q.at("total_score").get<double>(), 1.0);
        EXPECT_FLOAT_EQ(float(q.at("image_width_to_height_ratio").get<double>()), 0.8f);
        EXPECT_EQ(q.size(), 2u);
    }
    // Eye openness 0.505 counts as 50: a factor of 0.95 an eye.
    {
        IcaoRun run(only({kEyeOpenness}));
        run.stub->eyes_answer = {true, false, 0.505f, 0.505f};
        const Context q = run.quality(kGrayImage);
        EXPECT_EQ(q.at("left_eye_openness_score").get<double>(), 0.5);
        EXPECT_FALSE(q.at("is_right_eye_opened").get<bool>());
        EXPECT_EQ(q.at("total_score").get<double>(), 0.9);  // 100 x 0.95 x 0.95 = 90.25
    }
    // Dynamic range 128 is not enough, 129 is; a watermark grade of 60 is none, 61 is one.
    {
        IcaoRun run(only({kDynamicRange, kWatermark}));
        run.stub->icao_answer = {128, 1, 1, 1, 1, 1, 1, 60};
        Context q = run.quality(kGrayImage);
        EXPECT_FALSE(q.at("is_dynamic_range_acceptable").get<bool>());
        EXPECT_FALSE(q.at("has_watermark").get<bool>());
        run.stub->icao_answer = {129, 1, 1, 1, 1, 1, 1, 61};
        q = run.quality(kGrayImage);
        EXPECT_TRUE(q.at("is_dynamic_range_acceptable").get<bool>());
        EXPECT_TRUE(q.at("has_watermark").get<bool>());
        EXPECT_EQ(q.at("dynamic_range_score").get<double>(), 1.29);
    }
    // Only noise: a noise grade of 21 of 100 reads as 80 (higher cleaner): x 0.8; the partial
    // measures only with the advanced switch.
    {
        IcaoSettings s = only({kNoise});
        IcaoRun run(s);
        run.stub->icao_answer = {200, 1, 1, 21, 31, 41, 1, 1};
        Context q = run.quality(kGrayImage);
        EXPECT_EQ(q.at("noise_score").get<double>(), 0.8);
        EXPECT_EQ(q.at("total_score").get<double>(), 0.8);
        EXPECT_FALSE(q.contains("noise_nn_score"));
        s.use_advanced_noise_score = true;
        IcaoRun advanced(s);
        advanced.stub->icao_answer = {200, 1, 1, 21, 31, 41, 1, 1};
        q = advanced.quality(kGrayImage);
        EXPECT_EQ(q.at("noise_nn_score").get<double>(), 0.7);
        EXPECT_EQ(q.at("noise_algorithm_score").get<double>(), 0.6);
    }
    // Flare: a grade above 1 takes 5 points off.
    {
        IcaoRun run(only({kFlare}));
        run.stub->icao_answer = {200, 100, 1, 1, 1, 1, 1, 1};
        const Context q = run.quality(kGrayImage);
        EXPECT_FALSE(q.at("no_flare").get<bool>());
        EXPECT_EQ(q.at("total_score").get<double>(), 0.95);
    }
    // Expression, mask and glasses.
    {
        IcaoRun run(only({kNeutralEmotion, kMask, kGlasses}));
        run.stub->emotion_list = {{0, 0.6f}, {1, 0.4f}};
        run.stub->mask_answer = {false, 0.2f};
        run.stub->glasses_answer = {true, 0.9f};
        const Context q = run.quality(kGrayImage);
        EXPECT_FLOAT_EQ(float(q.at("neutral_emotion_score").get<double>()), 0.6f);
        EXPECT_FLOAT_EQ(float(q.at("not_masked_score").get<double>()), 0.8f);
        EXPECT_FALSE(q.at("not_has_glasses").get<bool>());
        EXPECT_EQ(q.at("total_score").get<double>(), 0.83);  // 100 x 0.9 x 0.9269 x (1 - 1e-9)
    }
}

}  // namespace

namespace {

// Construction through the block factory: the configuration's names and the main file.
TEST(PortraitBlocksConstruction, ConfigurationFilesAndNames) {
    config_test::TempDir dir;
    const auto make = [&](long long version, const std::function<void(Context&)>& change) {
        Context config;
        config["unit_type"] = std::string("QUALITY_ASSESSMENT_ESTIMATOR");
        config["modification"] = std::string("assessment");
        config["version"] = version;
        change(config);
        murn::vultex::zqu::ProcessingBlock block(config, dir.path().string());
    };
    const vultex_test::EngineError no_name{
        0xffeecc00, "Assertion 'ctx.find(\"config_name\") != ctx.end()' failed (Tag(config_name) could not be found. "
                    "Wrap code 0xffeecc00 ), error code: 0xffeecc00."};
    EXPECT_EQ(errorOf([&] { make(1, [](Context&) {}); }), no_name);
    for (const long long version : {1ll, 2ll}) {
        SCOPED_TRACE(version);
        // A main file that does not open is named.
        const auto missing = errorOf([&] { make(version, [](Context& c) { c["config_name"] = std::string("qa.xml"); }); });
        EXPECT_EQ(missing.code, std::uint32_t(kConfigNotOpenedCode));
        EXPECT_NE(missing.message.find(dir.path().string() + "/conf/vultex/qa.xml"), std::string::npos) << missing.message;
        for (const char* name : {"../qa.xml", "/etc/qa.xml", "a/../../qa.xml"})
            EXPECT_EQ(errorOf([&] { make(version, [&](Context& c) { c["config_name"] = std::string(name); }); }).code,
                      std::uint32_t(kNotRelativeNameCode))
                << name;
        // Component files named by the main file: relative, without "..".
        dir.write("conf/vultex/qa.xml", "%YAML:1.0\n---\nquality_config: ../../etc/quality.xml\n");
        EXPECT_EQ(errorOf([&] { make(version, [](Context& c) { c["config_name"] = std::string("qa.xml"); }); }).code,
                  std::uint32_t(kNotRelativeNameCode));
        std::filesystem::remove(dir.path() / "conf/vultex/qa.xml");
        // "vultex_conf_dir" with or without its final "/" names the same files.
        dir.write("elsewhere/qa.xml", "%YAML:1.0\n---\nquality_config: q.xml\n");
        for (const char* folder : {"/elsewhere", "/elsewhere/"}) {
            const auto e = errorOf([&] {
                make(version, [&](Context& c) {
                    c["config_name"] = std::string("qa.xml");
                    c["vultex_conf_dir"] = dir.path().string() + folder;
                });
            });
            EXPECT_NE(e.code, std::uint32_t(kConfigNotOpenedCode)) << e.message;
            // The assessment's quality estimator names its missing file; the checks read it as empty.
            if (version == 1)
                EXPECT_NE(e.message.find(dir.path().string() + "/elsewhere/q.xml"), std::string::npos) << e.message;
            else
                EXPECT_EQ(e.code, 0x6a778eb8u) << e.message;
        }
    }
    // The portrait checks refuse a quality model of another version, or without its networks.
    dir.write("conf/vultex/quality_assessment.xml", "%YAML:1.0\n---\nquality_config: q.xml\n");
    dir.write("conf/vultex/q.xml", "%YAML:1.0\n---\nquality_estimator_iso_v: 2\nqm_fne: a.bin\nqm_ill: a.bin\n");
    EXPECT_EQ(errorOf([&] { make(2, [](Context&) {}); }),
              (vultex_test::EngineError{0x6a778eb8, "Assertion '(qe_version == 3)' failed (error creating "
                                                    "QualityEstimatorISO: params not specified ), error code: 0x6a778eb8."}));
    dir.write("conf/vultex/q.xml", "%YAML:1.0\n---\nquality_estimator_iso_v: 3\nqm_fne: a.bin\n");
    EXPECT_EQ(errorOf([&] { make(2, [](Context&) {}); }).message,
              "Assertion '(!qm_fne.empty()) && (!qm_ill.empty())' failed (error creating QualityEstimatorISO: params "
              "not specified ), error code: 0x6a778eb8.");
    dir.write("conf/vultex/q.xml", "%YAML:1.0\n---\nquality_estimator_iso_v: 3\nqm_fne: /etc/a.bin\nqm_ill: a\n");
    EXPECT_EQ(errorOf([&] { make(2, [](Context&) {}); }).code, std::uint32_t(kNotRelativeNameCode));
}

}  // namespace
