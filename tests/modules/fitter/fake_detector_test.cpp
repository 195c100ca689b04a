#include "modules/fitter/fake_detector_module.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "modules/fitter/fitter_block_support.h"
#include "modules/functions/module_functions.h"
#include "support/engine_error.h"

namespace fake_detector_test {

using namespace fitter_block_test;
using qel::modules::FakeDetectorSingleFaceModule;
using vultex_test::EngineError;
using vultex_test::errorOf;

constexpr double kPi = 3.14159265358979323846;

// The frontal face template: 21 named landmarks of a 70-wide face around (47.5, 47.5).
const cv::Point2f kFrontal[21] = {
    {25.487f, 26.4462f},  {32.0786f, 24.694f},  {39.9238f, 26.1005f}, {55.0762f, 26.1005f}, {62.9214f, 24.694f},
    {69.513f, 26.4462f},  {28.6788f, 33.3306f}, {34.1276f, 33.0277f}, {39.2738f, 33.527f},  {55.7262f, 33.527f},
    {60.8724f, 33.0277f}, {66.3212f, 33.3306f}, {17.5258f, 52.1484f}, {40.5599f, 49.8004f}, {47.5f, 49.119f},
    {54.4401f, 49.8004f}, {77.4742f, 52.1484f}, {37.2145f, 61.8715f}, {47.5f, 62.6069f},   {57.7855f, 61.8715f},
    {47.5f, 80.8645f}};

// A known face: theta is in radians and turns clockwise on the image, as y grows downwards; side
// is the pixel length that the template's 70 units become; centre is in pixels.
struct Face {
    double theta, side;
    cv::Point2d centre;
};

// The named landmarks of a frontal face at `face`, as fractions of a width x height image.
void writeLandmarks(Context& object, const Face& face, int width, int height) {
    Context& keypoints = object["keypoints"];
    keypoints["fitter_type"] = std::string("mesh");
    // The template is taken about its own centre, scaled by a, turned by theta and moved to the
    // face's centre. For the default face of detect, a = 150 / 70 = 2.143; landmark 14 has u = 0
    // and v = 1.619, so it lands at x = 330 - 0.346 = 329.65 and y = 250 + 3.452 = 253.45.
    const double a = face.side / 70, c = std::cos(face.theta), s = std::sin(face.theta);
    for (int j = 0; j < 21; ++j) {
        const double u = kFrontal[j].x - 47.5, v = kFrontal[j].y - 47.5;
        const double x = face.centre.x + a * (c * u - s * v), y = face.centre.y + a * (s * u + c * v);
        // The template and the names are paired by index alone, so both lists must keep the same
        // order.
        keypoints[qel::modules::kNamedLandmarks[std::size_t(j)]]["proj"] =
            Context::createArray({Context(x / width), Context(y / height)});
    }
    object["pose"]["yaw"] = 0.0;
}

// A fitter stand-in: every region it is given shows the same face, scored by how near the
// region's centre is to it.
class ScriptedFitter : public qel::modules::ProcessingBlock {
public:
    ScriptedFitter(Face face, int width, int height) : face(face), width(width), height(height) {}
    void process(Context& ctx) override {
        ++runs;
        for (Context& object : ctx["objects"]) {
            const cv::RotatedRect region = object.at("rrect").get<cv::RotatedRect>();
            // Later runs may bring refitted regions, so the starting ones are recorded in the
            // first run alone.
            if (runs == 1) first_regions.push_back(region);
            writeLandmarks(object, face, width, height);
            // The score is 1 at the face's centre and falls with distance. For the default face,
            // the middle region at (320.5, 240.5) is 13.4 pixels away and gets 0.88; the left one
            // at (224.5, 240.5) is 105.9 away and gets 0.49.
            const double distance = cv::norm(cv::Point2d(region.center) - face.centre);
            object["visibility_score"] = 1 / (1 + distance / 100);
            object["points_visibility"] = Context::createArray({Context(1.f)});
            // An object that already has a class keeps it and gets no id, as the fda fitter's
            // tests expect of that fitter too.
            if (!object.contains("class")) {
                object["id"] = 0ll;
                object["class"] = std::string("face");
            }
        }
    }
    Face face;
    int width, height;
    int runs = 0;
    std::vector<cv::RotatedRect> first_regions;
};

struct Detection {
    Context result;
    int runs;
    std::vector<cv::RotatedRect> first_regions;
};

Detection detect(Context config, const Face& face = {0.1, 150, {330, 250}}, int width = 640, int height = 480) {
    auto fitter = std::make_unique<ScriptedFitter>(face, width, height);
    // The block takes over the fitter, so a reference is kept for reading its records. They are
    // copied into the result before the block is destroyed at the return.
    ScriptedFitter& seen = *fitter;
    FakeDetectorSingleFaceModule block(config, std::move(fitter));
    Context ctx = imageContext(cv::Mat(height, width, CV_8UC3, cv::Scalar(5, 5, 5)));
    block.process(ctx);
    return {ctx, seen.runs, seen.first_regions};
}

TEST(FakeDetector, DefaultRegionsAndTheAnswer) {
    const Detection run = detect(Context());
    ASSERT_EQ(run.first_regions.size(), 3u);
    // The two smaller regions lie 96 pixels to either side of the middle one, at about half its
    // side.
    const double centres[3] = {320.5, 224.5, 416.5}, sides[3] = {385, 193, 193};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_FLOAT_EQ(run.first_regions[i].center.x, float(centres[i])) << i;
        EXPECT_FLOAT_EQ(run.first_regions[i].center.y, 240.5f) << i;
        EXPECT_FLOAT_EQ(run.first_regions[i].size.width, float(sides[i])) << i;
        EXPECT_FLOAT_EQ(run.first_regions[i].size.height, float(sides[i])) << i;
    }
    // With no "rerun_count" set, five fitter runs are expected.
    EXPECT_EQ(run.runs, 5);
    ASSERT_EQ(run.result.at("objects").size(), 1u);
    const Context& face = run.result.at("objects")[0];
    std::vector<std::string> keys;
    for (auto it = face.kvcbegin(); it != face.kvcend(); ++it) keys.push_back(it.key());
    // The key list is compared whole, so a region, landmark or pose left over from the fitting
    // fails the test.
    EXPECT_EQ(keys, (std::vector<std::string>{"bbox", "class", "confidence", "id"}));
    // The face's region: centre (330, 250), 150 high, 120 wide, turned by 0.1 rad; its box one
    // pixel past the last corner.
    cv::Point2f corners[4];
    cv::RotatedRect(cv::Point2f(330, 250), cv::Size2f(120, 150), float(0.1 * 180 / kPi)).points(corners);
    float max_x = -1e9f;
    for (const cv::Point2f& c : corners) max_x = std::max(max_x, c.x);
    // The furthest corner is at 330 + 60 cos 0.1 + 75 sin 0.1 = 397.19, which rounds up to 398;
    // the box then ends at 399, stored as 399 / 640.
    EXPECT_NEAR(face.at("bbox")[2].get<double>() * 640, std::ceil(max_x) + 1, 1e-9);
    EXPECT_GT(face.at("confidence").get<double>(), 0.99);
}

TEST(FakeDetector, RefitRecoversTheFace) {
    const Face face{0.2, 150, {300, 200}};
    Context object;
    // The region starts 10 pixels off on each axis, too small and unturned, so a right answer can
    // come only from the landmarks. The height becomes the face's side and the width 0.8 of it.
    object["rrect"] = cv::RotatedRect(cv::Point2f(290, 210), cv::Size2f(140, 140), 0.f);
    writeLandmarks(object, face, 640, 480);
    object["visibility_score"] = 1.0;
    const cv::RotatedRect r = FakeDetectorSingleFaceModule::refitRotatedRect(object, 640, 480);
    EXPECT_NEAR(r.center.x, 300, 1e-3);
    EXPECT_NEAR(r.center.y, 200, 1e-3);
    EXPECT_NEAR(r.size.height, 150, 1e-3);
    EXPECT_NEAR(r.size.width, 120, 1e-3);
    EXPECT_NEAR(r.angle * kPi / 180, 0.2, 1e-3);
    // Landmarks of a face stretched across and squeezed upright on the region: no similarity lowers
    // the error by a tenth, the region stays.
    Context stretched;
    stretched["rrect"] = cv::RotatedRect(cv::Point2f(290, 210), cv::Size2f(140, 140), 0.f);
    // This first writes all the entries a fitted object has; the loop below then replaces the
    // positions.
    writeLandmarks(stretched, {0, 140, {290, 210}}, 640, 480);
    for (int j = 0; j < 21; ++j) {
        Context& p = stretched["keypoints"][qel::modules::kNamedLandmarks[std::size_t(j)]]["proj"];
        const double a = 140.0 / 70;
        // Landmark 20, at (47.5, 80.8645), moves from y = 276.73 to 210 + 1.4 * 33.3645 = 256.71
        // and keeps x = 290.
        p[0] = (290 + a * 1.3 * (kFrontal[j].x - 47.5)) / 640;
        p[1] = (210 + a * 0.7 * (kFrontal[j].y - 47.5)) / 480;
    }
    stretched["visibility_score"] = 1.0;
    const cv::RotatedRect kept = FakeDetectorSingleFaceModule::refitRotatedRect(stretched, 640, 480);
    EXPECT_EQ(kept.center, cv::Point2f(290, 210));
    EXPECT_EQ(kept.size, cv::Size2f(140, 140));
}

TEST(FakeDetector, SameFace) {
    const cv::RotatedRect base(cv::Point2f(100, 100), cv::Size2f(80, 100), 0.f);
    struct Case {
        cv::RotatedRect other;
        bool same;
    };
    const std::vector<Case> cases = {
        {base, true},
        {{{139, 100}, {80, 100}, 0.f}, true},     // centres 0.39 of the height apart
        {{{141, 100}, {80, 100}, 0.f}, false},    // 0.41
        {{{100, 100}, {60, 61}, 0.f}, true},      // heights 0.39 apart
        {{{100, 100}, {60, 59}, 0.f}, false},     // 0.41
        {{{100, 100}, {80, 100}, 36.f}, true},    // directions cos 36 = 0.81
        {{{100, 100}, {80, 100}, 37.f}, false},   // cos 37 = 0.799
    };
    for (const Case& c : cases) {
        // Both orders must agree. Heights 100 and 61 differ by 0.39 of the larger but 0.64 of the
        // smaller, so measuring against the first region's height alone would give two answers.
        EXPECT_EQ(FakeDetectorSingleFaceModule::isSameFace(base, c.other), c.same) << c.other.center << c.other.size;
        EXPECT_EQ(FakeDetectorSingleFaceModule::isSameFace(c.other, base), c.same);
    }
}

TEST(FakeDetector, SettingsAndEmptyAnswers) {
    // The count is of whole runs, not of extra ones, and the first run takes place even for zero
    // or a negative count.
    for (const auto& [count, runs] : std::vector<std::pair<long long, int>>{{0, 1}, {-1, 1}, {1, 1}, {3, 3}}) {
        Context config;
        config["rerun_count"] = count;
        EXPECT_EQ(detect(config).runs, runs) << count;
    }
    Context map_rects;
    map_rects["fake_rects"]["a"] = 1.0;
    EXPECT_EQ(errorOf([&] { detect(map_rects); }),
              (EngineError{0xc53c94b7, "Assertion 'config.at(\"fake_rects\").isArray()' failed (fake_rects must be an "
                                       "array ), error code: 0xc53c94b7."}));
    // Every region outside: nothing fitted, an empty "objects" array.
    Context outside;
    // The centre is at 1.2 * 640 = 768; even if the size were taken of the width, 192 pixels, the
    // region would start at 672, past the right edge.
    outside["fake_rects"].push_back(Context::createObject({{"fake_rect_center_x", Context(1.2)},
                                                           {"fake_rect_center_y", Context(0.5)},
                                                           {"fake_rect_size", Context(0.3)}}));
    const Detection none = detect(outside);
    EXPECT_TRUE(none.first_regions.empty());
    EXPECT_TRUE(none.result.at("objects").isArray());
    EXPECT_EQ(none.result.at("objects").size(), 0u);
    // A face never above the threshold.
    Context strict;
    // The score cannot exceed 1, so no region can pass this threshold.
    strict["face_visibility_threshold"] = 1.0;  // the stand-in's best score
    const Detection weak = detect(strict);
    EXPECT_TRUE(weak.result.at("objects").isArray());
    EXPECT_EQ(weak.result.at("objects").size(), 0u);
    Context integer_threshold;
    // The threshold must be stored as a floating-point value: an integer 1 is refused, not
    // converted.
    integer_threshold["face_visibility_threshold"] = 1ll;
    EXPECT_NE(vultex_test::errorText([&] { detect(integer_threshold); }).find("type mismatch"), std::string::npos);
}

}  // namespace fake_detector_test
