/*
 * Tests the TDDFA fitter through FitterModule on model files written on the spot, whose network
 * gives one fixed parameter vector. tddfaConfig() frames the network with a parameter block,
 * enciphers both and puts path and key into a config, which the module reads when it is built;
 * process() then fits the objects of a Context. With zero coefficients the fitted points are the
 * mean shape moved by the translation, so points, angles and crop squares can be stated in closed
 * form. Other tests cover damaged blocks, refused inputs and the blob made from an image.
 */
#include "modules/fitter/tddfa_fitter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "modules/fitter/fitter_block_support.h"
#include "modules/fitter/fitter_module.h"
#include "support/block_models.h"
#include "support/engine_error.h"

namespace tddfa_fitter_test {

using namespace fitter_block_test;
using vultex_test::EngineError;
using vultex_test::errorOf;
namespace ts = test_support;

const std::string kKey(24, '\x3c');
constexpr double kPi = 3.14159265358979323846;

// 62 parameters: [R | t] with R = `r` and t = `t`, zero coefficients.
std::vector<float> parameters(const cv::Matx33f& r, const cv::Vec3f& t) {
    // The first 12 values are three rows of four, rotation then translation, so `t` lands at 3, 7
    // and 11. The other 50 stay 0: 40 shape and 10 expression coefficients, matching the bases of
    // 204 * 40 and 204 * 10 values used further down.
    std::vector<float> p(62, 0.f);
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) p[std::size_t(4 * i + j)] = r(i, j);
        p[std::size_t(4 * i + 3)] = t[i];
    }
    return p;
}

// `extra` is the parameter block that is framed with the network and enciphered together with it.
// It is separate from `outputs` so that a test can pair a sound network with a damaged block.
// Version 2 selects the TDDFA fitter.
Context tddfaConfig(const std::vector<float>& outputs, const std::string& extra, int side = 120, int channels = 3) {
    Context config;
    config["model_version"] = 2ll;
    config["key_len"] = static_cast<long long>(kKey.size());
    config["key_data"] = kKey;
    config["model_path"] = ts::writeModelFile(
        ts::enciphered(ts::framedModel(ts::constantNetwork({channels, side, side}, outputs), extra), kKey));
    return config;
}

// The parts are sized from the outputs because scales and offsets need one entry per network
// parameter.
qel::modules::FitterModule tddfaBlock(const std::vector<float>& outputs, int side = 120) {
    return qel::modules::FitterModule(tddfaConfig(outputs, joined(parameterParts(outputs.size())), side));
}

Context doubleBox(double x1, double y1, double x2, double y2) {
    return Context::createObject({{"bbox", Context::createArray({Context(x1), Context(y1), Context(x2), Context(y2)})}});
}

double poseOf(const Context& object, const char* angle) { return object.at("pose").at(angle).get<double>(); }

// Identity pose and zero coefficients: the mean shape moved by t, y flipped at the network's
// side, mapped through the crop square written by hand.
TEST(TddfaFitter, MeanShapeThroughTheCropSquare) {
    const cv::Vec3f t(4, 5, 6);
    for (const int side : {96, 120}) {
        SCOPED_TRACE(side);
        auto block = tddfaBlock(parameters(cv::Matx33f::eye(), t), side);
        Context ctx = imageContext(cv::Mat(100, 200, CV_8UC3, cv::Scalar(9, 99, 199)));
        ctx["objects"].push_back(doubleBox(0.25, 0.2, 0.65, 0.7));
        block.process(ctx);
        EXPECT_FALSE(ctx.contains("objects@current_id"));
        const Context& object = ctx["objects"][0];
        // Box 50..130 x 20..70: mean side 65, centre (90, 45 + 0.14 * 65), half side 102 / 2.
        const std::vector<double> roi = {39 / 200.0, (54.1 - 51) / 100, 141 / 200.0, (54.1 + 51) / 100};
        // The square is not cut to the image: its lower edge lies at pixel 105.1 of a height of
        // 100. Cutting it would shift the points that are mapped through it.
        ASSERT_EQ(object.at("roi_bbox").size(), 4u);
        for (std::int64_t k = 0; k < 4; ++k) EXPECT_NEAR(object.at("roi_bbox")[k].get<double>(), roi[std::size_t(k)], 1e-9);
        const Context& points = object.at("keypoints").at("points");
        ASSERT_EQ(points.size(), 68u);
        for (int i = 0; i < 68; ++i) {
            const std::vector<double> p = proj(points[i]);
            // Point 10 at side 120, for example: x = 10 + 4 - 1 = 13, y = 120 - 25 = 95 and z = 3
            // - 10 + 6 = -1. Its projected x is 0.195 + 13 * 0.51 / 120 = 0.25025, and its stored
            // z is 1 / 120.
            const double x = i + t[0] - 1, y = side - (2 * i + t[1]), z = 3 - i + t[2];
            EXPECT_NEAR(p[0], roi[0] + x * (roi[2] - roi[0]) / side, 1e-6) << i;
            EXPECT_NEAR(p[1], roi[1] + y * (roi[3] - roi[1]) / side, 1e-6) << i;
            EXPECT_NEAR(points[i].at("z").get<double>(), -z / side, 1e-6) << i;
        }
        EXPECT_EQ(object.at("keypoints").at("fitter_type").get<std::string>(), "tddfa");
        // The nose is point 30 under another name, so the two are compared exactly, without a
        // tolerance.
        EXPECT_EQ(proj(object.at("keypoints").at("nose")), proj(points[30]));
        for (const char* angle : {"yaw", "pitch", "roll"}) EXPECT_NEAR(poseOf(object, angle), 0, 1e-5) << angle;
        // An object that came with its own box gets no id here; WholeImageAndBlob shows the id of
        // an object that the fitter adds itself.
        EXPECT_FALSE(object.contains("id"));
    }
}

TEST(TddfaFitter, AnglesOfAKnownRotation) {
    const double a = 20 * kPi / 180;
    const auto c = float(std::cos(a)), s = float(std::sin(a));
    struct Case {
        cv::Matx33f r;
        double yaw, pitch, roll;
    };
    // The third row of a rotation is the cross product of the first two; in the pitch case (1, 0,
    // 0) x (0, c, -s) = (0, s, c). That is why the first case can hold 7s there and still expect a
    // yaw of 20.
    const std::vector<Case> cases = {
        {{c, 0, s, 0, 1, 0, 7, 7, 7}, 20, 0, 0},    // about the vertical axis; row 2 is not read
        {{1, 0, 0, 0, c, -s, 0, s, c}, 0, -20, 0},  // the pitch: R21 = sin, R11 = cos
        {{c, s, 0, -s, c, 0, 0, 0, 1}, 0, 0, 20},
    };
    for (const Case& k : cases) {
        // The factor 1.5 checks that scale does not reach the angles: each row has length 1.5
        // until it is normalised.
        auto block = tddfaBlock(parameters(1.5f * k.r, {0, 0, 0}));  // rows made unit length again
        Context ctx = imageContext(cv::Mat(60, 60, CV_8UC1, cv::Scalar(77)));
        ctx["objects"].push_back(doubleBox(0.2, 0.2, 0.8, 0.8));
        block.process(ctx);
        EXPECT_NEAR(poseOf(ctx["objects"][0], "yaw"), k.yaw, 1e-4);
        EXPECT_NEAR(poseOf(ctx["objects"][0], "pitch"), k.pitch, 1e-4);
        EXPECT_NEAR(poseOf(ctx["objects"][0], "roll"), k.roll, 1e-4);
    }
}

// Values that are not finite, a rotation of no length and boxes without a face are refused.
TEST(TddfaFitter, RefusesWhatGivesNoFit) {
    // The NaN sits in the translation and is refused as a parameter. The zero rotation is finite,
    // but its rows cannot be brought to unit length, so it has a code of its own. Both boxes
    // enclose no area and share one code.
    const struct {
        const char* name;
        std::vector<float> outputs;
        Context box;
        std::uint32_t code;
    } cases[] = {
        {"NaN parameter", parameters(cv::Matx33f::eye(), {std::nanf(""), 0, 0}), doubleBox(0.2, 0.2, 0.8, 0.8),
         0x5e7a0c18},
        {"rotation of no length", parameters(cv::Matx33f::zeros(), {0, 0, 0}), doubleBox(0.2, 0.2, 0.8, 0.8),
         0x3e5f1a09},
        {"inverted box", parameters(cv::Matx33f::eye(), {0, 0, 0}), doubleBox(2, 2, -1, -1), 0x5e7a0c15},
        {"empty box", parameters(cv::Matx33f::eye(), {0, 0, 0}), doubleBox(0.4, 0.2, 0.4, 0.2), 0x5e7a0c15},
    };
    for (const auto& c : cases) {
        auto block = tddfaBlock(c.outputs);
        Context ctx = imageContext(cv::Mat(60, 60, CV_8UC1, cv::Scalar(77)));
        ctx["objects"].push_back(c.box);
        EXPECT_EQ(errorOf([&] { block.process(ctx); }), (EngineError{c.code, ""})) << c.name;
    }
}

TEST(TddfaFitter, DamagedParameterBlocksAreRefused) {
    const std::vector<float> outputs = parameters(cv::Matx33f::eye(), {0, 0, 0});
    // Starts from fresh parts on each call, applies the edit and joins them, so no damage carries
    // over from one case to the next.
    const auto damaged = [&](const std::function<void(std::vector<std::string>&)>& edit) {
        std::vector<std::string> parts = parameterParts(outputs.size());
        edit(parts);
        return joined(parts);
    };
    struct Case {
        const char* name;
        std::string extra;
        std::uint32_t code;
    };
    const std::string whole = joined(parameterParts(outputs.size()));
    // The codes tell the damage apart: 0x3e5f1a10 for a part that is absent, 0x3e5f1a11 for a
    // count that is negative or promises more values than remain, and 0x3e5f1a12 for a readable
    // part of the wrong length. The mean shape needs 204 = 3 * 68 values, and scales and offsets
    // need 62 each.
    const std::vector<Case> cases = {
        {"no parameter block", "", 0x3e5f1a10},
        {"four bytes short", whole.substr(0, whole.size() - 4), 0x3e5f1a11},
        {"ends after the expression basis", damaged([](auto& p) { p.resize(3); }), 0x3e5f1a10},
        {"negative count", damaged([](auto& p) { p[0] = part({1, 2, 3}, -4); }), 0x3e5f1a11},
        {"count past the data", damaged([](auto& p) { p[2] = part(std::vector<float>(204 * 10, 0.f), 1 << 30); }), 0x3e5f1a11},
        {"short mean shape", damaged([](auto& p) { p[0] = part(std::vector<float>(203, 0.f)); }), 0x3e5f1a12},
        {"short shape basis", damaged([](auto& p) { p[1] = part(std::vector<float>(204 * 40 - 1, 0.f)); }), 0x3e5f1a12},
        {"short expression basis", damaged([](auto& p) { p[2] = part(std::vector<float>(204 * 10 - 1, 0.f)); }), 0x3e5f1a12},
        {"short scales", damaged([&](auto& p) { p[3] = part(std::vector<float>(outputs.size() - 1, 1.f)); }), 0x3e5f1a12},
        {"short offsets", damaged([&](auto& p) { p[4] = part(std::vector<float>(outputs.size() - 1, 0.f)); }), 0x3e5f1a12},
    };
    for (const Case& c : cases) {
        const Context config = tddfaConfig(outputs, c.extra);
        EXPECT_EQ(errorOf([&] { qel::modules::FitterModule block(config); }).code, c.code) << c.name;
    }
    // The block is whole from here on and the network does not match: first an input of one
    // channel, then 61 outputs where 62 are needed.
    const std::string extra = joined(parameterParts(62));
    EXPECT_EQ(errorOf([&] { qel::modules::FitterModule block(tddfaConfig(outputs, extra, 120, 1)); }).code, 0x3e5f1a13);
    const std::vector<float> short_output(61, 0.f);
    EXPECT_EQ(errorOf([&] { qel::modules::FitterModule block(tddfaConfig(short_output, extra)); }).code, 0x3e5f1a14);
}

// One fit per object with its own crop square; a failure leaves the Context as it came, the
// objects before the failing one unfitted.
TEST(TddfaFitter, ObjectsOneByOne) {
    auto block = tddfaBlock(parameters(cv::Matx33f::eye(), {0, 0, 0}));
    Context ctx = imageContext(cv::Mat(100, 100, CV_8UC3, cv::Scalar(1, 2, 3)));
    // The left edges are at pixels 10, 30 and 50. The first square starts at 10 + 15 - 27 = -2, so
    // its expected edge is -0.02, left of the image.
    for (const double left : {0.1, 0.3, 0.5}) ctx["objects"].push_back(doubleBox(left, 0.2, left + 0.3, 0.6));
    block.process(ctx);
    EXPECT_FALSE(ctx.contains("objects@current_id"));
    for (std::int64_t i = 0; i < 3; ++i) {
        const Context& object = ctx["objects"][i];
        EXPECT_EQ(object.at("keypoints").at("points").size(), 68u) << i;
        // Box 30 x 40: centre 15 right of its left edge, half side 55 / 2 = 27.
        EXPECT_NEAR(object.at("roi_bbox")[0].get<double>(), 0.1 + 0.2 * double(i) - 0.12, 1e-9) << i;
    }
    // A second fit: one crop square, twice the points.
    block.process(ctx);
    // A refit replaces the crop square but appends the points: 68 + 68 = 136.
    EXPECT_EQ(ctx["objects"][0].at("roi_bbox").size(), 4u);
    EXPECT_EQ(ctx["objects"][0].at("keypoints").at("points").size(), 136u);

    Context failing = imageContext(cv::Mat(100, 100, CV_8UC3, cv::Scalar(1, 2, 3)));
    for (const double left : {0.1, 0.3, 0.5}) failing["objects"].push_back(doubleBox(left, 0.2, left + 0.3, 0.6));
    // The bad box sits in the middle so that one object is already fitted when the error comes.
    failing["objects"][1] = doubleBox(0.3, 0.3, 0.3, 0.3);  // an empty crop
    // Taken before process() as the reference for the comparison below; results left on object 0
    // would make the two differ.
    const Context before = failing;
    EXPECT_EQ(errorOf([&] { block.process(failing); }).code, 0x5e7a0c15u);
    EXPECT_TRUE(failing.compare(before));  // object 0, fitted before the failure, too
}

TEST(TddfaFitter, WholeImageAndBlob) {
    auto block = tddfaBlock(parameters(cv::Matx33f::eye(), {0, 0, 0}));
    Context ctx = imageContext(cv::Mat(80, 160, CV_8UC3, cv::Scalar(1, 2, 3)));
    // The Context has no objects and the config no flag, yet the module fits the whole image and
    // adds one object for it.
    block.process(ctx);
    ASSERT_EQ(ctx["objects"].size(), 1u);
    const Context& object = ctx["objects"][0];
    EXPECT_EQ(object.at("id").get<long long>(), 0);
    EXPECT_EQ(object.at("class").get<std::string>(), "face");
    EXPECT_FALSE(object.contains("roi_bbox"));
    // With no crop square in between, network pixels over the side are image fractions directly:
    // point 10 has x = 9 / 120 = 0.075 and y = 100 / 120 = 0.833.
    EXPECT_NEAR(proj(object.at("keypoints").at("points")[10])[0], (10 - 1) / 120.0, 1e-7);
    EXPECT_NEAR(proj(object.at("keypoints").at("points")[10])[1], (120 - 20) / 120.0, 1e-7);

    Context deep = imageContext(cv::Mat(50, 50, CV_16UC3, cv::Scalar(1, 1, 1)));
    EXPECT_EQ(errorOf([&] { block.process(deep); }).code, 0x7a11d233u);

    // The blob: gray made colour, red first, (v - 127.5) / 128; float values as they are.
    const std::vector<float> outputs = parameters(cv::Matx33f::eye(), {0, 0, 0});
    // The fitter class is built directly so that imageToBlob() can be called on its own and its
    // planes read.
    qel::modules::TDDFAFitterInference<qel::modules::FitterModule, qel::modules::TypeCrop(2)> fitter(
        tddfaConfig(outputs, joined(parameterParts(outputs.size()))));
    const cv::Mat bgr = fitter.imageToBlob(cv::Mat(4, 4, CV_8UC3, cv::Scalar(10, 20, 30)), 3, CV_32F);
    ASSERT_EQ(bgr.dims, 3);
    // Plane 0 takes the image's last channel: (30 - 127.5) / 128 = -0.762. Index 5 is row 1,
    // column 1 of the 4 x 4 plane.
    EXPECT_FLOAT_EQ(bgr.ptr<float>(0)[5], (30 - 127.5f) / 128);
    EXPECT_FLOAT_EQ(bgr.ptr<float>(2)[5], (10 - 127.5f) / 128);
    const cv::Mat gray = fitter.imageToBlob(cv::Mat(4, 4, CV_8UC1, cv::Scalar(255)), 3, CV_32F);
    for (int k = 0; k < 3; ++k) EXPECT_FLOAT_EQ(gray.ptr<float>(k)[0], (255 - 127.5f) / 128);
    // Float images skip the scaling but not the change of channel order, so plane 0 holds the
    // third channel, 0.75.
    const cv::Mat floats = fitter.imageToBlob(cv::Mat(4, 4, CV_32FC3, cv::Scalar(0.25, 0.5, 0.75)), 3, CV_32F);
    EXPECT_FLOAT_EQ(floats.ptr<float>(0)[0], 0.75f);
    EXPECT_EQ(errorOf([&] { fitter.imageToBlob(cv::Mat(4, 4, CV_8UC2), 3, CV_32F); }).code, 0x3e5f1a15);
}

}  // namespace tddfa_fitter_test
