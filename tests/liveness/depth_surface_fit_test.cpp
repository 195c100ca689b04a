// Depth liveness by surface fitting on the made depth scenes (320 x 240 maps at scale 2 to the
// 640 x 480 frame): planes FAKE by the plane fit, the bent photos by the quadric, the face relief
// REAL, also with noise and holes; the configuration and map checks.
#include <gtest/gtest.h>

#include "liveness/depth_liveness_simple.h"
#include "liveness_test_tree.h"
#include "scene_samples.h"
#include "support/engine_error.h"

namespace {

using depth_scenes::Surface;
using murn::vultex::DepthLivenessEstimatorSimple;
using murn::vultex::DepthMap;
using murn::vultex::LivenessVerdict;
using murn::vultex::RawSample;
using vultex_test::EngineError;
using vultex_test::errorOf;

using liveness_test::kMapSize;
using liveness_test::sceneMap;
using liveness_test::sceneSample;

class DepthSurfaceFit : public ::testing::Test {
protected:
    std::unique_ptr<DepthLivenessEstimatorSimple> installed() const {
        auto estimator = murn::vultex::createDepthLivenessEstimator(
            tree_.confPath("depth_liveness_estimator.xml").c_str(), 0, nullptr, nullptr);
        return std::unique_ptr<DepthLivenessEstimatorSimple>(
            dynamic_cast<DepthLivenessEstimatorSimple*>(estimator.release()));
    }
    liveness_test::LivenessTree tree_;
};

TEST_F(DepthSurfaceFit, ScenesGetTheirVerdictsByTheRightFit) {
    const auto estimator = installed();
    ASSERT_NE(estimator, nullptr);
    const RawSample sample = sceneSample();
    const auto [left, right] = depth_scenes::eyes(kMapSize);
    const struct {
        Surface surface;
        LivenessVerdict verdict;
        float plane_low, plane_high, quadric_low, quadric_high;  // fit errors' range, mm
    } cases[] = {
        {Surface::kPlane, LivenessVerdict::FAKE, 0, 1.1f, 0, 1.1f},
        {Surface::kTiltedPlane, LivenessVerdict::FAKE, 0, 1.1f, 0, 1.1f},
        {Surface::kCylinder, LivenessVerdict::FAKE, 3.7f, 100, 0, 1.1f},
        {Surface::kTurnedCylinder, LivenessVerdict::FAKE, 3.7f, 100, 0, 1.1f},  // needs the x y term
        {Surface::kFaceRelief, LivenessVerdict::REAL, 3.7f, 100, 3.1f, 100},
    };
    const char* looks[] = {"clean", "noise", "holes"};
    for (const auto& c : cases)
        for (int look = 0; look < 3; ++look) {
            SCOPED_TRACE(std::string(depth_scenes::name(c.surface)) + ", " + looks[look]);
            depth_scenes::Options options;
            options.noise = look == 1;
            options.holes = look == 2;
            const DepthMap map = sceneMap(depth_scenes::depthMap(c.surface, kMapSize, options));
            EXPECT_EQ(estimator->estimateLiveness(sample, map), c.verdict);
            int n = 0;
            const auto points = estimator->facePoints(map, left, right, n);
            ASSERT_GE(points.size(), 200u);
            EXPECT_GE(static_cast<float>(points.size()) / static_cast<float>(n), 0.5f);
            const float plane = DepthLivenessEstimatorSimple::planeFitError(points), quadric = DepthLivenessEstimatorSimple::quadricFitError(points);
            EXPECT_GE(plane, c.plane_low);
            EXPECT_LE(plane, c.plane_high);
            EXPECT_GE(quadric, c.quadric_low);
            EXPECT_LE(quadric, c.quadric_high);
            std::printf("%s, %s: %zu of %d pixels, plane %.3f mm, quadric %.3f mm\n", depth_scenes::name(c.surface),
                        looks[look], points.size(), n, plane, quadric);
        }
}

// Too few usable depths: eyes whose ellipse lies outside the map, no depth at all, and holes of
// one pixel, each of which also drops its neighbours (K / N under 0.4).
TEST_F(DepthSurfaceFit, TooFewFacePointsGiveNotEnoughData) {
    const auto estimator = installed();
    ASSERT_NE(estimator, nullptr);
    const RawSample sample = sceneSample();
    const cv::Mat relief = depth_scenes::depthMap(Surface::kFaceRelief, kMapSize);
    DepthMap away = sceneMap(relief);
    away.depth_map_2_image_offset_x = 5000;
    EXPECT_EQ(estimator->estimateLiveness(sample, away), LivenessVerdict::NOT_ENOUGH_DATA);
    EXPECT_EQ(estimator->estimateLiveness(sample, sceneMap(cv::Mat(kMapSize, CV_16U, cv::Scalar(0)))),
              LivenessVerdict::NOT_ENOUGH_DATA);
    depth_scenes::Options pixels;
    pixels.pixel_holes = true;
    const DepthMap holed = sceneMap(depth_scenes::depthMap(Surface::kFaceRelief, kMapSize, pixels));
    const auto [left, right] = depth_scenes::eyes(kMapSize);
    int n = 0;
    const auto points = estimator->facePoints(holed, left, right, n);
    EXPECT_LT(static_cast<float>(points.size()) / static_cast<float>(n), 0.4f);
    EXPECT_EQ(estimator->estimateLiveness(sample, holed), LivenessVerdict::NOT_ENOUGH_DATA);
    // Far depths are dropped: the relief moved beyond max_face_depth.
    EXPECT_EQ(estimator->estimateLiveness(sample, sceneMap(relief * 4)), LivenessVerdict::NOT_ENOUGH_DATA);
}

TEST_F(DepthSurfaceFit, MapChecksInOrder) {
    const auto estimator = installed();
    ASSERT_NE(estimator, nullptr);
    const RawSample sample = sceneSample();
    const cv::Mat plane = depth_scenes::depthMap(Surface::kPlane, kMapSize);
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    const struct {
        void (*change)(DepthMap&, float, float);
        std::uint32_t code;
    } cases[] = {
        {[](DepthMap& m, float, float) { m.depth = cv::Mat(); }, 0x5f012548},
        {[](DepthMap& m, float, float) { m.depth_map_2_image_scale_x = 0; }, 0x827a5cc8},
        {[](DepthMap& m, float nan, float) { m.depth_map_2_image_scale_y = nan; }, 0x56978f2c},
        {[](DepthMap& m, float, float) { m.horizontal_fov = -1; }, 0xedc422f9},
        {[](DepthMap& m, float, float) { m.vertical_fov = 0; }, 0x0db64537},
        {[](DepthMap& m, float, float) { m.depth_unit_in_millimeters = 0; }, 0xa7396d9c},
        {[](DepthMap& m, float nan, float) { m.depth_map_2_image_offset_x = nan; }, 0x3c7a1e5d},
        {[](DepthMap& m, float, float inf) { m.depth_map_2_image_scale_x = inf; }, 0x91d4b7a2},
        {[](DepthMap& m, float, float inf) { m.vertical_fov = inf; }, 0x5be2c830},
        {[](DepthMap& m, float, float inf) { m.depth_unit_in_millimeters = inf; }, 0xe4a6f913},
    };
    for (const auto& c : cases) {
        DepthMap map = sceneMap(plane);
        c.change(map, nan, inf);
        EXPECT_EQ(errorOf([&] { estimator->estimateLiveness(sample, map); }).code, c.code) << std::hex << c.code;
    }
    EXPECT_EQ(errorOf([&] { estimator->estimateLiveness(RawSample(), sceneMap(plane)); }).code, 0x229242c5u);
}

TEST_F(DepthSurfaceFit, ConfigurationChecks) {
    const std::string complete =
        "depth_liveness_impl_name: the_one\nmin_face_depth: 200\nmax_face_depth: 2000\nmax_face_depth_range: 150\n"
        "plane_error_threshold: 2\nsqsurf_error_threshold: 2\nmin_face_points: 50\n"
        "min_valid_depth_proportion: 0.5\nmax_face_threshold_neighbours: 40\n";
    tree_.write("depth.yml", complete);
    const std::string path = tree_.confPath("depth.yml");
    EXPECT_NE(murn::vultex::createDepthLivenessEstimator(path.c_str(), 0, nullptr, nullptr), nullptr);
    const struct {
        const char* key;
        double value;
        EngineError error;
    } cases[] = {
        {"min_face_depth", 0, {0xb56fbeae, "Assertion '_min_face_depth > 0' failed, error code: 0xb56fbeae."}},
        {"max_face_depth", -1, {0xc23a14bd, ""}},
        {"max_face_depth_range", 0, {0x365b4b90, ""}},
        {"plane_error_threshold", 0, {0xab33c72c, ""}},
        {"sqsurf_error_threshold", 0, {0xab6d5be0, ""}},
        {"min_face_points", 49.9, {0xdebba16a, "Assertion '_min_face_points >= 50' failed, error code: 0xdebba16a."}},
        {"min_valid_depth_proportion", 0.4, {0xa9e6f3c6, ""}},
        {"max_face_threshold_neighbours", 1, {0x50af7b08, ""}},
    };
    for (const auto& c : cases) {
        const char* keys[] = {c.key};
        const double values[] = {c.value};
        EXPECT_EQ(errorOf([&] { murn::vultex::createDepthLivenessEstimator(path.c_str(), 1, keys, values); }), c.error)
            << c.key;
    }
}

TEST(DepthSurfaceFitSolver, FitsAndRefusesEmptySystems) {
    // depth = 3 + 2x - y exactly: the plane fit's error is 0.
    std::vector<DepthLivenessEstimatorSimple::FacePoint> points;
    for (int i = 0; i < 10; ++i)
        for (int j = 0; j < 10; ++j) points.push_back({float(j - 5), 3 + 2.0f * (j - 5) - (i - 5), float(i - 5)});
    EXPECT_LT(DepthLivenessEstimatorSimple::planeFitError(points), 1e-4f);
    for (auto& p : points) p.depth += 0.25f * p.x * p.x;
    EXPECT_GT(DepthLivenessEstimatorSimple::planeFitError(points), 1.0f);
    EXPECT_LT(DepthLivenessEstimatorSimple::quadricFitError(points), 1e-3f);
    const cv::Mat a(2, 3, CV_32F, cv::Scalar(1)), b(2, 1, CV_32F, cv::Scalar(1));
    EXPECT_EQ(errorOf([&] { DepthLivenessEstimatorSimple::solveLeastSquares(cv::Mat(0, 3, CV_32F), cv::Mat()); }).code,
              0x684ffdf5u);
    EXPECT_EQ(errorOf([&] { DepthLivenessEstimatorSimple::solveLeastSquares(a, cv::Mat(3, 1, CV_32F)); }).code,
              0x28d749d0u);
    EXPECT_EQ(errorOf([&] { DepthLivenessEstimatorSimple::solveLeastSquares(cv::Mat(2, 0, CV_32F), b); }).code,
              0x937f0d85u);
}

}  // namespace
