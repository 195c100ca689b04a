#include "modules/fitter/fda_fitter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "modules/fitter/fitter_block_support.h"
#include "modules/fitter/fitter_module.h"
#include "support/engine_error.h"

namespace fda_fitter_test {

using namespace fitter_block_test;
using vultex_test::EngineError;
using vultex_test::errorOf;
using vultex_test::errorText;

constexpr int kSide = 96;
// The crop's centre with pixel centres at whole numbers: pixels 0 to 95 have their middle at 47.5,
// between two pixels.
constexpr float kH = (kSide - 1) / 2.f;
constexpr double kPi = 3.14159265358979323846;

// 21 points on the crop centre, frontal directions (top (0, 0, 1), front (0, -1, 0)), logits 0.
std::vector<float> fdaOutputs(const std::function<void(std::vector<float>&)>& edit = nullptr) {
    // The layout is 21 x, y pairs at 0 to 41, the top direction at 42 to 44, the front direction
    // at 45 to 47, one logit per point at 48 to 68 and the face's logit at 69.
    std::vector<float> values(70, 0.f);
    for (int i = 0; i < 21; ++i) values[std::size_t(2 * i)] = values[std::size_t(2 * i + 1)] = kH;
    values[44] = 1;   // top
    values[46] = -1;  // front
    // The edit runs last, so it can replace any of the values set above.
    if (edit) edit(values);
    return values;
}

// The session is shared with the block's server, so a test can read the crop and the number of
// runs after a fit.
struct Fitter {
    std::shared_ptr<ConstantSession> session;
    std::unique_ptr<qel::modules::FdaFitterModule> block;
};

Fitter fdaFitter(std::vector<float> outputs, Context config = Context(), long long channels = 1) {
    auto session = std::make_shared<ConstantSession>(std::move(outputs), channels, kSide);
    return {session, std::make_unique<qel::modules::FdaFitterModule>(config, serverOf(session), nullptr)};
}

double poseOf(const Context& object, const char* angle) { return object.at("pose").at(angle).get<double>(); }

TEST(FdaFitter, ConstructionRefusals) {
    // One value short of the 70 is refused when the fitter is built, before any image is seen; so
    // is a network with three input channels, below.
    EXPECT_EQ(errorOf([] { fdaFitter(std::vector<float>(69, 0.f)); }), (EngineError{0x3e5f1a05, ""}));
    EXPECT_EQ(errorOf([] { fdaFitter(fdaOutputs(), Context(), 3); }), (EngineError{0x3e5f1a04, ""}));
    for (const char* key : {"extra_output", "without_objects", "use_rknn"}) {
        Context config;
        // These switches are not read from integers: 1 is a type mismatch where the tests below
        // set true.
        config[key] = 1ll;
        EXPECT_NE(errorText([&] { fdaFitter(fdaOutputs(), config); }).find("type mismatch"), std::string::npos) << key;
    }
    Context config;
    config["model_version"] = 3ll;
    config["model_path"] = std::string("/nonexistent/fitblocks_fda.enc");
    // This goes through the general fitter module with a path in place of a ready session; the
    // error must name that path.
    EXPECT_EQ(errorText([&] { qel::modules::FitterModule block(config); }),
              "model file not found: /nonexistent/fitblocks_fda.enc");
}

// Points 0 and 1 of the crop at (h, h) and (h + 1, h): the region centre and one crop pixel across.
TEST(FdaFitter, CropRegions) {
    const cv::Mat image(100, 200, CV_8UC3, cv::Scalar(10, 20, 30));
    // Point 0 stays at the crop's centre and point 1 moves one crop pixel right, so the two give
    // the crop's position, scale and turn.
    const auto outputs = fdaOutputs([](std::vector<float>& v) { v[2] = kH + 1; });
    struct Case {
        const char* name;
        std::function<void(Context&)> objects;
        // The step is the longer side of the region over 70. A box of 0.5 to 0.675 by 0.5 to 0.7
        // on the 200 x 100 image is 35 x 20 pixels, centred at (117.5, 60), and gives 35 / 70 =
        // 0.5.
        cv::Point2d centre, step;  // image pixels of crop (h, h) and the step to (h + 1, h)
        const char* cls;
        bool hasId;
    };
    const Context turned(cv::RotatedRect(cv::Point2f(50, 40), cv::Size2f(35, 20), 90.f));
    const std::vector<Case> cases = {
        {"rrect before bbox, turned 90", [&](Context& ctx) {
             // Were this box used, the centre would be (110, 55) and not the turned region's (50,
             // 40).
             ctx["objects"].push_back(boxObject(0.5, 0.5, 0.6, 0.6));
             ctx["objects"][0]["rrect"] = turned;
         }, {50, 40}, {0, 0.5}, "face", true},
        {"bbox", [](Context& ctx) { ctx["objects"].push_back(boxObject(0.5, 0.5, 0.675, 0.7)); }, {117.5, 60}, {0.5, 0}, "face", true},
        {"bbox clamped", [](Context& ctx) { ctx["objects"].push_back(boxObject(-0.5, -0.2, 1.2, 0.5)); }, {100, 25}, {200 / 70.0, 0}, "face", true},
        {"a face of its own class gets no id", [](Context& ctx) {
             // Same box as the plain "bbox" case, so the class set next is the one difference, and
             // the missing id must come from it.
             ctx["objects"].push_back(boxObject(0.5, 0.5, 0.675, 0.7));
             ctx["objects"][0]["class"] = std::string("face");
         }, {117.5, 60}, {0.5, 0}, "face", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fitter fitter = fdaFitter(outputs);
        Context ctx = imageContext(image);
        c.objects(ctx);
        fitter.block->process(ctx);
        ASSERT_EQ(ctx["objects"].size(), 1u);
        const Context& object = ctx["objects"][0];
        EXPECT_FALSE(object.contains("shared_data"));
        const Context& points = object.at("keypoints").at("points");
        ASSERT_EQ(points.size(), 21u);
        const std::vector<double> p0 = proj(points[0]), p1 = proj(points[1]);
        ASSERT_EQ(p0.size(), 2u);
        EXPECT_NEAR(p0[0] * 200, c.centre.x, 1e-3);
        EXPECT_NEAR(p0[1] * 100, c.centre.y, 1e-3);
        // The fractions are scaled back by width and height separately; comparing both axes
        // catches a wrong turn as well as a wrong scale.
        EXPECT_NEAR((p1[0] - p0[0]) * 200, c.step.x, 1e-4);
        EXPECT_NEAR((p1[1] - p0[1]) * 100, c.step.y, 1e-4);
        EXPECT_EQ(object.at("class").get<std::string>(), c.cls);
        EXPECT_EQ(object.contains("id"), c.hasId);
        EXPECT_EQ(object.at("keypoints").at("fitter_type").get<std::string>(), "fda");
        EXPECT_EQ(proj(object.at("keypoints").at("left_eye_brow_up")), p1);  // FDA point i is named landmark i
        // Logits 0: every visibility one half; without "extra_output" nothing more.
        EXPECT_DOUBLE_EQ(object.at("visibility_score").get<double>(), 0.5);
        for (const char* key : {"points_visibility", "top_direction_to_shape", "front_direction_to_shape"})
            EXPECT_FALSE(object.contains(key)) << key;
    }
}

// The crop of a gray ramp, turned with its region: each crop value is the ramp at the crop pixel's
// image point (bilinear is exact on a ramp), zero outside the image, within one gray level.
TEST(FdaFitter, CropIsTheTurnedRegionInGrayLevels) {
    cv::Mat ramp(120, 160, CV_8UC3);
    // The largest level is 159 + 59 + 20 = 238, so nothing wraps in a byte.
    for (int y = 0; y < ramp.rows; ++y)
        for (int x = 0; x < ramp.cols; ++x) ramp.at<cv::Vec3b>(y, x) = cv::Vec3b::all(uchar(x + y / 2 + 20));
    for (const float angle : {0.f, 30.f, -90.f}) {
        SCOPED_TRACE(angle);
        Fitter fitter = fdaFitter(fdaOutputs());
        Context ctx = imageContext(ramp);
        ctx["objects"].push_back(Context::createObject(
            {{"rrect", Context(cv::RotatedRect(cv::Point2f(60, 70), cv::Size2f(84, 70), angle))}}));
        fitter.block->process(ctx);
        const std::vector<float>& blob = fitter.session->last_input;
        ASSERT_EQ(blob.size(), std::size_t(kSide * kSide));
        // The longer side, 84, gives 1.2 image pixels per crop pixel. Unturned, crop column 0 lies
        // at x = 60 - 57 = 3 and row 95 at y = 70 + 57 = 127, below the 120 rows, so this region
        // has samples both inside and outside.
        const double k = 84.0 / 70, a = angle * kPi / 180, c = std::cos(a), s = std::sin(a);
        int inside = 0, outside = 0;
        for (int v = 0; v < kSide; v += 5)
            for (int u = 0; u < kSide; u += 5) {
                const double x = 60 + k * (c * (u - kH) - s * (v - kH)), y = 70 + k * (s * (u - kH) + c * (v - kH));
                // The network receives byte levels divided by 255, row by row in one channel.
                const float value = blob[std::size_t(v * kSide + u)] * 255;
                if (x >= 0 && x <= ramp.cols - 1 && y >= 0 && y <= ramp.rows - 1) {
                    // The ramp halves y in whole numbers and so may lie 0.5 below this formula;
                    // the tolerance of one level covers that and the rounding.
                    EXPECT_NEAR(value, x + y / 2 + 20, 1.0) << u << " " << v;
                    ++inside;
                } else if (x < -1 || x > ramp.cols || y < -1 || y > ramp.rows) {
                    EXPECT_EQ(value, 0.f) << u << " " << v;
                    ++outside;
                }
            }
        // These counts keep the test from passing with one of the two branches hardly entered.
        EXPECT_GT(inside, 100);
        EXPECT_GT(outside, 10);
    }
}

// A network value that is not finite is refused, never read as a visibility or a point; so are
// a point more than a crop side beyond the crop (an image of 1e30 gives them) and a direction of
// no length (it gives no pose).
TEST(FdaFitter, RefusesValuesThatAreNotFinite) {
    const float nan = std::nanf("");
    // The edits hit the y of point 3, the x of point 4, the logit of point 2, the face's logit and
    // the one non-zero part of the top direction. The value -1e30 is finite, so it passes as a
    // number and is refused by a code of its own.
    const RefusedOutputs cases[] = {
        {"NaN face logit", fdaOutputs([&](std::vector<float>& v) { v[69] = nan; }), 0x3e5f1a08},
        {"infinite point", fdaOutputs([](std::vector<float>& v) { v[7] = HUGE_VALF; }), 0x3e5f1a08},
        {"NaN point logit", fdaOutputs([&](std::vector<float>& v) { v[50] = nan; }), 0x3e5f1a08},
        {"point far outside the crop", fdaOutputs([](std::vector<float>& v) { v[8] = -1e30f; }), 0x3e5f1a0a},
        {"top of no length", fdaOutputs([](std::vector<float>& v) { v[44] = 0; }), 0x3e5f1a09},
    };
    for (const auto& c : cases) {
        Fitter fitter = fdaFitter(c.outputs);
        Context ctx = imageContext(cv::Mat(100, 200, CV_8UC1, cv::Scalar(128)));
        ctx["objects"].push_back(boxObject(0.2, 0.2, 0.6, 0.8));
        EXPECT_EQ(errorOf([&] { fitter.block->process(ctx); }), (EngineError{c.code, ""})) << c.name;
    }
}

TEST(FdaFitter, DirectionsGiveTheAnglesTheyWereMadeFrom) {
    for (const double yaw : {-40.0, -15.0, 0.0, 25.0, 40.0})
        for (const double pitch : {-40.0, 0.0, 30.0})
            for (const double roll : {-35.0, 0.0, 10.0, 40.0}) {
                // The angles are turned into two perpendicular unit vectors; with all three at 0
                // they are the frontal top (0, 0, 1) and front (0, -1, 0).
                const double a0 = yaw * kPi / 180, a1 = pitch * kPi / 180, a2 = roll * kPi / 180;
                const double c0 = std::cos(a0), s0 = std::sin(a0), c1 = std::cos(a1), s1 = std::sin(a1);
                const double c2 = std::cos(a2), s2 = std::sin(a2);
                const cv::Point3f front(float(s0 * c2 + c0 * s1 * s2), float(-c0 * c1), float(c0 * s1 * c2 - s0 * s2));
                const cv::Point3f top(float(c1 * s2), float(s1), float(c1 * c2));
                float y = 0, p = 0, r = 0;
                cv::Point3f top_out, front_out;
                qel::modules::directions2angles(top, front, y, p, r, top_out, front_out);
                EXPECT_NEAR(y * 180 / kPi, yaw, 0.5) << yaw << " " << pitch << " " << roll;
                // The reported pitch is 15 degrees above the one the vectors were made from, so
                // frontal vectors give 15, not 0.
                EXPECT_NEAR(p * 180 / kPi, pitch + 15, 0.5) << yaw << " " << pitch << " " << roll;
                EXPECT_NEAR(r * 180 / kPi, roll, 0.5) << yaw << " " << pitch << " " << roll;
                // The returned directions use other axes than the network's: up is negative y
                // here. A roll of 30 alone has top.z = 0.866 and should return y near -0.866.
                EXPECT_NEAR(top_out.y, -top.z, 0.02);  // the directions of the angles reached
                EXPECT_NEAR(front_out.x, front.x, 0.02);
            }
}

TEST(FdaFitter, OutputsDecoded) {
    const cv::Mat image(100, 200, CV_8UC1, cv::Scalar(128));
    Context config;
    config["extra_output"] = true;
    // Logits, and frontal directions seen in a region turned by 30 degrees: roll 30.
    Fitter fitter = fdaFitter(fdaOutputs([](std::vector<float>& v) {
                                  v[48] = 2;
                                  v[69] = -1;
                                  v[44] = 7;  // lengths do not count
                              }),
                              config);
    Context ctx = imageContext(image);
    ctx["objects"].push_back(
        Context::createObject({{"rrect", Context(cv::RotatedRect(cv::Point2f(100, 50), cv::Size2f(40, 40), 30.f))}}));
    fitter.block->process(ctx);
    const Context& object = ctx["objects"][0];
    // The logistic function of -1 is 0.269; for point 0, with logit 2, it is 0.881.
    EXPECT_NEAR(object.at("visibility_score").get<double>(), 1 / (1 + std::exp(1.0)), 1e-6);
    ASSERT_EQ(object.at("points_visibility").size(), 21u);
    EXPECT_NEAR(object.at("points_visibility")[0].get<float>(), 1 / (1 + std::exp(-2.0)), 1e-6);
    EXPECT_FLOAT_EQ(object.at("points_visibility")[20].get<float>(), 0.5f);
    // The network saw an upright face in its crop, so the 30 degrees come from the region's turn
    // alone.
    EXPECT_NEAR(poseOf(object, "roll"), 30, 0.5);
    EXPECT_NEAR(poseOf(object, "yaw"), 0, 0.5);
    EXPECT_NEAR(poseOf(object, "pitch"), 15, 0.5);
    const auto top = object.at("top_direction_to_shape").get<cv::Point3f>();
    EXPECT_NEAR(cv::norm(top), 1, 1e-4);
    EXPECT_TRUE(object.contains("front_direction_to_shape"));
    // A second fit appends.
    fitter.block->process(ctx);
    // The points and their visibilities must grow together, or the two lists would no longer match
    // by index.
    EXPECT_EQ(ctx["objects"][0].at("keypoints").at("points").size(), 42u);
    EXPECT_EQ(ctx["objects"][0].at("points_visibility").size(), 42u);
}

TEST(FdaFitter, WholeImageAndBadImages) {
    Context config;
    config["without_objects"] = true;
    Fitter fitter = fdaFitter(fdaOutputs(), config);
    // No objects are given; with "without_objects" the fitter makes one for the whole image.
    Context ctx = imageContext(cv::Mat(101, 201, CV_32FC1, cv::Scalar(0.5)));
    fitter.block->process(ctx);
    ASSERT_EQ(ctx["objects"].size(), 1u);
    const std::vector<double> p0 = proj(ctx["objects"][0].at("keypoints").at("points")[0]);
    // The centre is that of the pixel grid, (201 - 1) / 2 = 100, and not half the width.
    EXPECT_NEAR(p0[0] * 201, 100.0, 1e-3);
    EXPECT_NEAR(p0[1] * 101, 50.0, 1e-3);
    EXPECT_EQ(ctx["objects"][0].at("id").get<long long>(), 0);
    EXPECT_FLOAT_EQ(fitter.session->last_input[0], 0.f);  // the crop's corner lies outside the image
    EXPECT_FLOAT_EQ(fitter.session->last_input[48 * kSide + 48], 0.5f);  // float pixels unscaled

    Fitter plain = fdaFitter(fdaOutputs());
    Context none = imageContext(cv::Mat(50, 50, CV_8UC1, cv::Scalar(1)));
    plain.block->process(none);
    EXPECT_EQ(none["objects"].size(), 0u);
    // Without objects the network must not run at all, and a Context that came without "objects"
    // is accepted.
    EXPECT_EQ(plain.session->runs, 0);

    Context deep = imageContext(cv::Mat(50, 50, CV_16UC1, cv::Scalar(1)));
    deep["objects"].push_back(boxObject(0.2, 0.2, 0.6, 0.8));
    EXPECT_EQ(errorOf([&] { fitter.block->process(deep); }),
              (EngineError{0x7a11d233, "Assertion failed (only 8U and 32F image types are suported), error code: 0x7a11d233."}));
    Context twoChannels = imageContext(cv::Mat(50, 50, CV_8UC2, cv::Scalar(1, 1)));
    twoChannels["objects"].push_back(boxObject(0.2, 0.2, 0.6, 0.8));
    // Two channels have a code of their own, apart from the one for an unsupported pixel depth
    // above.
    EXPECT_EQ(errorOf([&] { fitter.block->process(twoChannels); }), (EngineError{0x3e5f1a06, ""}));
    // A refused call must not leave its working entry in the caller's Context.
    EXPECT_FALSE(twoChannels.contains("__result_futures"));
}

}  // namespace fda_fitter_test
