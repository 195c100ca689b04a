// The calibrator on views of photo sizes: views without a pattern return quickly (the full-size
// chessboard search ran for minutes on noise), and patterns rendered into 12- and 24-megapixel
// views keep their points to a fraction of a pixel.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include "calibration/calibration_test_support.h"
#include "calibration/camera_calibrator.h"
#include "support/reported_error.h"

namespace {

using murn::vultex::CameraCalibrator;
using vultex_test::takeCode;

struct Found {
    std::int32_t count = -1, accepted = -1;
    std::vector<float> points;
    double seconds = 0;
};

Found addView(const cv::Mat& view, std::int32_t type, cv::Size pattern) {
    CameraCalibrator c;
    void* exception = nullptr;
    c.initCalibration(view.cols, view.rows, type, pattern.width, pattern.height, 0, 0, 0, 0, &exception);
    EXPECT_EQ(takeCode(exception), 0u);
    Found found;
    found.points.assign(static_cast<std::size_t>(2 * pattern.area()), -1.0f);
    const auto start = std::chrono::steady_clock::now();
    c.addImage({view.data, view.cols, view.rows, 0, false, -1, -1, -1, -1}, &found.count, &found.accepted,
               found.points.data(), &exception);
    found.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(takeCode(exception), 0u);
    return found;
}

// Each pattern type on 4,000 x 4,000 views of noise (pixel noise, and blocks of 16 pixels):
// nothing found, in seconds (about one on one core; the full-size search did not end in ten
// minutes).
TEST(CameraCalibratorLong, ViewsOfNoiseReturnQuickly) {
    for (const int block : {1, 16}) {
        cv::Mat cells(4000 / block, 4000 / block, CV_8UC1), noise;
        cv::randu(cells, 0, 256);
        cv::resize(cells, noise, {4000, 4000}, 0, 0, cv::INTER_NEAREST);
        for (const std::int32_t type : {0, 1, 2}) {
            const Found found = addView(noise, type, type == 2 ? cv::Size(4, 11) : cv::Size(9, 6));
            std::printf("noise of %d-pixel blocks, pattern type %d: %.2f s\n", block, type, found.seconds);
            EXPECT_EQ(found.count, 0);
            EXPECT_LT(found.seconds, 60.0) << "blocks " << block << ", type " << type;
        }
    }
}

// 12- and 24-megapixel views: a chessboard across a third of the width and one across a sixth,
// turned 25 degrees; an asymmetric circle grid. Every point found within a fifth of a pixel of
// its rendered position.
TEST(CameraCalibratorLong, PhotoSizedViewsKeepTheirPoints) {
    using calibration_test::Pattern;
    const struct {
        cv::Size size;
        Pattern pattern;
        cv::Size inner;
        double distance;  // units from the camera: the pattern's share of the view
        cv::Vec2d shift;
    } cases[] = {
        {{4000, 3000}, Pattern::kChessboard, {9, 6}, 32, {0, 0}},
        {{4000, 3000}, Pattern::kChessboard, {9, 6}, 64, {-15, 10}},
        {{6000, 4000}, Pattern::kChessboard, {9, 6}, 32, {3, -2}},
        {{6000, 4000}, Pattern::kChessboard, {9, 6}, 64, {20, 8}},
        {{4000, 3000}, Pattern::kAsymmetricCircles, {4, 11}, 40, {0, 0}},
        {{6000, 4000}, Pattern::kAsymmetricCircles, {4, 11}, 50, {10, -5}},
    };
    for (const auto& c : cases) {
        const double focal = 0.9 * c.size.width;
        const double square = focal / c.distance;  // pixels a unit near the pattern's centre
        std::vector<cv::Point2f> truth;
        const cv::Mat view = calibration_test::renderView(c.size, c.pattern, c.inner, std::max(8, int(square)), focal,
                                        calibration_test::tilt(25, 1, 1), c.shift, c.distance, truth);
        const auto type = static_cast<std::int32_t>(c.pattern);
        const Found found = addView(view, type, c.inner);
        ASSERT_EQ(found.count, c.inner.area()) << c.size << " at " << c.distance;
        const float error = calibration_test::worstCornerError(truth, found.points.data(), found.count);
        std::printf("%d x %d, pattern type %d, %.0f px a unit: worst point %.3f px off, %.2f s\n", c.size.width,
                    c.size.height, type, square, error, found.seconds);
        EXPECT_LT(error, 0.2f) << c.size << " at " << c.distance;
    }
}

}  // namespace
