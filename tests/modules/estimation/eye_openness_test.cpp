/*
 * Runs the eye-openness block against a session whose answers are set in advance, so each verdict
 * can be worked out by hand. A test builds a context of one image and some faces, calls process()
 * and then reads the context for verdicts and session->given for the patches that reached the
 * model. The session is shared between test and block, which is what lets the test see whether,
 * and how often, the model ran. Several tests also hold the context to what it was before a failed
 * run, and to being free of the block's working keys "cv_mat_image" and "objects@current_id".
 */
#include "modules/estimation/eye_openness_module.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "data/context/v2/ndarray.h"
#include "face_geometry/eye_crop.h"
#include "modules/estimation/byte_range_float_cases.h"
#include "modules/estimation/set_output_session.h"
#include "support/engine_error.h"

namespace {

using qel::data::context::v2::Context;
using estimation_test::SetOutputSession;
using vultex_test::EngineError;
using vultex_test::errorOf;

// Puts the given session behind a ProcessingServer, so the block under test runs its own code with
// only the model replaced. The default empty config leaves the block on its own threshold, which
// the first test expects to be 0.5693.
class EyeBlock : public qel::modules::EyeOpenessEstimationModule {
public:
    EyeBlock(std::shared_ptr<SetOutputSession> session, const Context& config = Context())
        : EyeOpenessEstimationModule(std::make_shared<qel::inference::ProcessingServer>(session), config) {}
};

// The model takes one 8 x 8 crop of `channels` channels and returns a single number. `runs` holds
// the answers in the order the model is called; a list of one also serves tests in which it is
// called several times.
std::shared_ptr<SetOutputSession> eyeSession(std::vector<std::vector<float>> runs, long long channels = 1) {
    return std::make_shared<SetOutputSession>(std::vector<long long>{1, 8, 8, channels}, false,
                                              std::vector<long long>{1, 1}, std::move(runs));
}

const cv::Mat& faceImage() {
    // Made once from a fixed seed: the first test cuts its expected patches from this same image,
    // so the pixels must not change between calls. Random pixels also give the patches a deviation
    // to divide by.
    static const cv::Mat image = [] {
        cv::Mat made(60, 80, CV_8UC3);
        cv::RNG(5).fill(made, cv::RNG::UNIFORM, 0, 256);
        return made;
    }();
    return image;
}

// Points are fractions of the image, not pixels. On the 80 x 60 image, face 0 has its left eye at
// (0.3 * 80, 0.4 * 60) = (24, 24) and its right at (48, 25.2), the points the first test passes to
// eyeAlignedFace. Each further face has its left eye 4 pixels more to the right, so its crops
// differ.
Context eyesContext(int faces) {
    Context ctx;
    qel::data::cvMatToBsm(ctx["image"], faceImage(), true);
    ctx["objects"] = Context::createArray();
    const auto proj = [](double x, double y) { return Context::createArray({Context(x), Context(y)}); };
    for (int i = 0; i < faces; ++i) {
        Context face;
        face["keypoints"]["left_eye"]["proj"] = proj(0.3 + 0.05 * i, 0.4);
        face["keypoints"]["right_eye"]["proj"] = proj(0.6, 0.42);
        ctx["objects"].push_back(face);
    }
    return ctx;
}

TEST(EyeOpennessBlock, EachEyeLeftFirstGetsOneMinusTheModelValue) {
    // One answer per eye, in the order face 0 left, face 0 right, face 1 left, face 1 right. The
    // distinct values would show up any swap of eyes or faces.
    auto session = eyeSession({{0.f}, {1.f}, {0.4306f}, {0.4307f}});
    EyeBlock block(session);
    Context ctx = eyesContext(2);
    // The address is kept, not the pixels: the check at the end requires the caller's own buffer
    // back, and an equal copy would fail it.
    const void* caller_pixels = ctx.at("image").at("blob").get<std::shared_ptr<unsigned char>>().get();
    ctx["objects@current_id"] = 7;  // a caller's value does not stay
    block.process(ctx);
    ASSERT_EQ(session->given.size(), 4u);
    const Context& first = ctx.at("objects")[0];
    EXPECT_DOUBLE_EQ(first.at("is_left_eye_open").at("confidence").get<double>(), 1.0);
    EXPECT_TRUE(first.at("is_left_eye_open").at("value").get<bool>());
    EXPECT_DOUBLE_EQ(first.at("is_right_eye_open").at("confidence").get<double>(), 0.0);
    EXPECT_FALSE(first.at("is_right_eye_open").at("value").get<bool>());
    // 1 - 0.4307 is not above 0.5693 once rounded through single precision; 1 - 0.4306 is.
    const Context& second = ctx.at("objects")[1];
    // The float answer is widened to double before the subtraction, as the expected value must
    // carry the same rounding as the block's. 0.4306 leaves about 0.5694, clear of the threshold,
    // while 0.4307 lands right on it.
    EXPECT_EQ(second.at("is_left_eye_open").at("value").get<bool>(), 1.0 - double(0.4306f) > 0.5693);
    EXPECT_EQ(second.at("is_right_eye_open").at("value").get<bool>(), 1.0 - double(0.4307f) > 0.5693);
    EXPECT_FALSE(ctx.contains("cv_mat_image"));
    EXPECT_FALSE(ctx.contains("objects@current_id"));
    EXPECT_EQ(ctx.at("image").at("blob").get<std::shared_ptr<unsigned char>>().get(), caller_pixels);

    // The patches are the eye crop's regions: gray, / 255, standardised.
    cv::Mat face = qel::crop_by_fda::eyeAlignedFace(faceImage(), {24.f, 24.f}, {48.f, 25.2f});
    // given[0] and given[1] are the first face's left and right eye, so the patches compared here
    // are that face's alone.
    for (int eye = 0; eye < 2; ++eye) {
        cv::Mat patch;
        cv::resize(face(eye == 0 ? qel::crop_by_fda::kLeftEyeRegion : qel::crop_by_fda::kRightEyeRegion), patch,
                   cv::Size(8, 8), 0, 0, cv::INTER_LINEAR);
        // Gray comes after the resize: both steps round to whole bytes, so the other order could
        // give slightly different values than the 1e-4 tolerance allows.
        cv::cvtColor(patch, patch, cv::COLOR_RGB2GRAY);
        patch.convertTo(patch, CV_32F, 1.0 / 255);
        cv::Scalar mean, deviation;
        cv::meanStdDev(patch, mean, deviation);
        // k runs through the patch row by row: k = 10 is row 1, column 2.
        for (int k = 0; k < 64; ++k)
            ASSERT_NEAR(session->given[std::size_t(eye)][std::size_t(k)],
                        (patch.at<float>(k / 8, k % 8) - mean[0]) / deviation[0], 1e-4) << eye << " " << k;
    }
}

TEST(EyeOpennessBlock, FailuresHandTheCallersImageBack) {
    EyeBlock block(eyeSession({{0.f}}));
    Context none;
    qel::data::cvMatToBsm(none["image"], faceImage(), true);
    EXPECT_EQ(errorOf([&] { block.process(none); }),
              (EngineError{qel::modules::kNeedObjectsCode, "Assertion failed (need objects), error code: 0x824dc576."}));

    // An empty list of objects is no failure, unlike a missing one: the run ends normally and
    // still clears its working key.
    Context empty = eyesContext(0);
    block.process(empty);
    EXPECT_EQ(empty.at("objects").size(), 0u);
    EXPECT_FALSE(empty.contains("cv_mat_image"));

    // A value that is not a number at the second face: no face keeps a verdict.
    auto session = eyeSession({{0.f}, {0.f}, {std::numeric_limits<float>::quiet_NaN()}});
    EyeBlock failing(session);
    // Two faces, so that both eyes of the first are answered before the third run gives the NaN.
    // Comparing with `before` then shows that the verdicts already reached for the first face are
    // not left in the context.
    Context ctx = eyesContext(2);
    const Context before = ctx;
    const void* caller_pixels = ctx.at("image").at("blob").get<std::shared_ptr<unsigned char>>().get();
    EXPECT_EQ(errorOf([&] { failing.process(ctx); }), (EngineError{0x5e7a0c18, ""}));
    EXPECT_TRUE(ctx.compare(before));
    EXPECT_EQ(ctx.at("image").at("blob").get<std::shared_ptr<unsigned char>>().get(), caller_pixels);
    EXPECT_FALSE(ctx.contains("cv_mat_image"));
    EXPECT_FALSE(ctx.contains("objects@current_id"));

    // A model of colour crops, and an image of four channels: each refused saying what it has.
    const auto channels = [](const std::string& text) {
        return EngineError{qel::modules::kEyeChannelsCode, "Assertion failed (" + text + "), error code: 0x11561385."};
    };
    Context three = eyesContext(1);
    EyeBlock colour(eyeSession({{0.f}}, 3));
    EXPECT_EQ(errorOf([&] { colour.process(three); }),
              channels("the eye model must take a gray crop (1 channel); it takes 3 channels"));
    EXPECT_TRUE(three.contains("image"));
    // The same block has already refused one context and handled an empty one, so this also shows
    // that an earlier failure does not stop it from reporting the next correctly.
    Context four = eyesContext(1);
    cv::Mat withAlpha;
    cv::cvtColor(faceImage(), withAlpha, cv::COLOR_RGB2RGBA);
    qel::data::cvMatToBsm(four["image"], withAlpha, true);
    EXPECT_EQ(errorOf([&] { block.process(four); }),
              channels("\"image\" must be gray or RGB (1 or 3 channels); it has 4 channels"));
    Context missing = eyesContext(1);
    // Only the right eye is taken away, so the face is half usable. The test asks for some
    // exception without fixing which, and for the working key to be gone.
    missing["objects"][0]["keypoints"].erase("right_eye");
    EXPECT_ANY_THROW(block.process(missing));
    EXPECT_FALSE(missing.contains("cv_mat_image"));
}

// A flat patch has deviation 0, and standardising it plainly would be 0 / 0, a NaN for every
// pixel. The block must give the model zeros instead. The image has one channel, so the gray input
// path is run here too.
TEST(EyeOpennessBlock, AConstantPatchGivesZeros) {
    auto session = eyeSession({{0.5f}});
    EyeBlock block(session);
    Context ctx;
    qel::data::cvMatToBsm(ctx["image"], cv::Mat(60, 80, CV_8UC1, cv::Scalar(90)), true);
    ctx["objects"].push_back(eyesContext(1).at("objects")[0]);
    block.process(ctx);
    ASSERT_EQ(session->given.size(), 2u);
    for (const float v : session->given[0]) ASSERT_EQ(v, 0.f);
}

// Eyes that give no patch to judge are refused before the model runs: no verdict is written.
TEST(EyeOpennessBlock, EyesWithoutAPatchAreRefused) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const cv::Mat nan_image(60, 80, CV_32FC3, cv::Scalar::all(nan));
    // "one point" puts both eyes in the same place, which leaves no distance or direction to align
    // by. "one pixel" has distinct fractions, but on a 1 x 1 image they lie only 0.4 of a pixel
    // apart.
    const struct {
        const char* name;
        cv::Mat image;
        double left[2], right[2];
        std::uint32_t code;
    } cases[] = {
        {"nan point", faceImage(), {nan, 0.4}, {0.6, 0.42}, qel::modules::kEyePointsCode},
        {"one point", faceImage(), {0.5, 0.5}, {0.5, 0.5}, qel::modules::kEyePointsCode},
        {"one pixel", cv::Mat(1, 1, CV_8UC3, cv::Scalar::all(128)), {0.3, 0.4}, {0.7, 0.4}, qel::modules::kEyePointsCode},
        {"nan image", nan_image, {0.3, 0.4}, {0.6, 0.42}, qel::modules::kImageNotFiniteCode},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The session would answer if asked, so an empty `given` below shows that the refusal came
        // before the model.
        auto session = eyeSession({{0.9f}});
        EyeBlock block(session);
        Context ctx;
        qel::data::cvMatToBsm(ctx["image"], c.image, true);
        Context& face = ctx["objects"][0];
        face["keypoints"]["left_eye"]["proj"] = Context::createArray({Context(c.left[0]), Context(c.left[1])});
        face["keypoints"]["right_eye"]["proj"] = Context::createArray({Context(c.right[0]), Context(c.right[1])});
        EXPECT_EQ(errorOf([&] { block.process(ctx); }).code, c.code);
        EXPECT_TRUE(session->given.empty());
        EXPECT_FALSE(ctx.at("objects")[0].contains("is_left_eye_open"));
        EXPECT_FALSE(ctx.contains("cv_mat_image"));
    }
}

// A face at the picture's edge: an eye whose region the picture holds is judged, any other gets
// no verdict (an earlier run's is removed), and the face after it is judged all the same. Eyes in
// fractions of the 80 x 60 image, 0.4 of it apart: each region is 26.9 pixels a side, from 14.2
// pixels left of its eye and 14.7 above it.
TEST(EyeOpennessBlock, FacesAtThePicturesEdgeAreJudgedOrLeftWithoutAVerdict) {
    // The eyes are 32 pixels apart. In the first row the left eye is at 0.19 * 80 = 15.2, so its
    // region starts at 15.2 - 14.2 = 1 pixel inside; in the second, 14.09 - 14.2 puts it about 0.1
    // pixel outside, enough to withhold the verdict. The eyes are decided separately: with the
    // left at -0.2, the right at 16 pixels still starts 1.8 inside.
    const struct {
        const char* name;
        double left[2], right[2];
        bool left_judged, right_judged;
    } cases[] = {
        {"left region a pixel inside the left edge", {0.19, 0.4}, {0.59, 0.4}, true, true},
        {"left region 0.5 % off the left edge", {0.1761, 0.4}, {0.5761, 0.4}, false, true},
        {"left eye just off the left edge", {-0.006, 0.4}, {0.394, 0.4}, false, true},
        {"regions a pixel below the top", {0.3, 0.2622}, {0.7, 0.2622}, true, true},
        {"regions 0.5 % above the top", {0.3, 0.2433}, {0.7, 0.2433}, false, false},
        {"left region wholly off the left edge", {-0.2, 0.4}, {0.2, 0.4}, false, true},
        {"both regions wholly off the right edge", {1.5, 0.4}, {1.9, 0.4}, false, false},
        {"far off", {1e6, 1e6}, {1e6 + 0.4, 1e6}, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto session = eyeSession({{0.1f}});
        EyeBlock block(session);
        Context ctx = eyesContext(2);
        Context& edge = ctx["objects"][0];
        edge["keypoints"]["left_eye"]["proj"] = Context::createArray({Context(c.left[0]), Context(c.left[1])});
        edge["keypoints"]["right_eye"]["proj"] = Context::createArray({Context(c.right[0]), Context(c.right[1])});
        // The planted value is false while the answer 0.1 gives confidence 0.9, open. A stale
        // verdict therefore cannot pass for a new one on a judged eye, and must be gone from an
        // eye that is not judged.
        for (const char* key : {"is_left_eye_open", "is_right_eye_open"}) edge[key]["value"] = false;  // an earlier run's
        block.process(ctx);
        const Context& judged = ctx.at("objects")[0];
        EXPECT_EQ(judged.contains("is_left_eye_open"), c.left_judged);
        EXPECT_EQ(judged.contains("is_right_eye_open"), c.right_judged);
        if (c.left_judged) {
            EXPECT_TRUE(judged.at("is_left_eye_open").at("value").get<bool>());
        }
        for (const char* key : {"is_left_eye_open", "is_right_eye_open"})
            EXPECT_TRUE(ctx.at("objects")[1].contains(key)) << key;
        // The second face always accounts for two runs; the first adds one per judged eye. With
        // only its right eye judged that is 3, so an eye without a verdict must not reach the
        // model.
        EXPECT_EQ(session->given.size(), std::size_t(2 + int(c.left_judged) + int(c.right_judged)));
    }
}

// Float images no camera gives, also where no eye lies, are refused as the detectors refuse
// them, before the model runs (the set-output model here would answer them); images of the values
// other blocks read (0 to 1, -1 to 1, 0 to 255) are read.
TEST(EyeOpennessBlock, ImagesNoCameraGivesAreRefused) {
    for (const auto& c : vultex_test::kByteRangeFloatCases) {
        SCOPED_TRACE(c.name);
        auto session = eyeSession({{0.2f}});
        EyeBlock block(session);
        Context ctx = eyesContext(1);
        cv::Mat image(60, 80, CV_32FC3, cv::Scalar::all(0.5));
        // Columns 0 to 9 of the bottom ten rows. The eyes lie near row 25 and their regions end
        // well above row 50, so a refusal can only come from checking the whole image, not just
        // the crops.
        image(cv::Rect(0, 50, 10, 10)).setTo(cv::Scalar::all(c.value));  // a corner away from the eyes
        qel::data::cvMatToBsm(ctx["image"], image, true);
        const Context before = ctx;
        // Code 0 marks a row whose values are accepted; the others carry the code expected of the
        // refusal.
        if (c.code == 0) {
            block.process(ctx);
            EXPECT_TRUE(ctx.at("objects")[0].contains("is_right_eye_open"));
            continue;
        }
        EXPECT_EQ(errorOf([&] { block.process(ctx); }), (EngineError{c.code, ""}));
        EXPECT_TRUE(session->given.empty());
        EXPECT_TRUE(ctx.compare(before));
    }
}

// "value" is confidence > "openness_threshold", strictly: equal is closed, just below is open.
TEST(EyeOpennessBlock, AConfidenceEqualToTheThresholdIsClosed) {
    // 0.25 is exact in binary, so 1 - 0.25 is exactly 0.75 and the equal case is truly equal.
    // std::nextafter gives the largest double below 0.75, the smallest step that must turn the
    // verdict to open.
    for (const auto& [threshold, open] : {std::pair{0.75, false}, std::pair{std::nextafter(0.75, 0.0), true}}) {
        Context config;
        config["openness_threshold"] = threshold;
        EyeBlock block(eyeSession({{0.25f}}), config);
        Context ctx = eyesContext(1);
        block.process(ctx);
        const Context& verdict = ctx.at("objects")[0].at("is_left_eye_open");
        EXPECT_EQ(verdict.at("confidence").get<double>(), 0.75);
        EXPECT_EQ(verdict.at("value").get<bool>(), open) << threshold;
    }
}

}  // namespace
