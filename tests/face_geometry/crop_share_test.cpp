#include "face_geometry/crop_share.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <opencv2/core.hpp>

namespace {

// The share of a box outside a 100 x 50 image: inside, along each edge, at a corner, wholly out,
// and boxes that are no region (no area, not finite).
TEST(CropShare, ShareOfABoxOutsideTheImage) {
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        cv::Rect2d box;
        double share;
    } cases[] = {
        {{10, 10, 20, 20}, 0},       {{0, 0, 100, 50}, 0},     {{-10, 10, 20, 20}, 0.5},   {{90, 10, 20, 20}, 0.5},
        {{10, -5, 20, 20}, 0.25},    {{10, 45, 20, 20}, 0.75}, {{-10, -10, 20, 20}, 0.75}, {{100, 0, 20, 20}, 1},
        {{-500, -500, 10, 10}, 1},   {{-50, -50, 200, 150}, 1 - 5000.0 / 30000},
    };
    for (const auto& c : cases) EXPECT_NEAR(qel::crop_by_fda::shareOutside(c.box, {100, 50}), c.share, 1e-12) << c.box;
    for (const cv::Rect2d& none : {cv::Rect2d(10, 10, 0, 20), cv::Rect2d(10, 10, -5, 20), cv::Rect2d(10, 10, -5, -20), cv::Rect2d(0, 0, inf, 10),
                                   cv::Rect2d(std::nan(""), 0, 10, 10)})
        EXPECT_TRUE(std::isnan(qel::crop_by_fda::shareOutside(none, {100, 50}))) << none;
}

// A region of a warped crop: the identity, a map that halves and shifts, and one turned by 45
// degrees about the image's corner, whose region lies half outside.
TEST(CropShare, ShareOfAWarpedRegionOutsideTheImage) {
    const cv::Rect region(0, 0, 20, 20);
    const cv::Mat identity = (cv::Mat_<float>(2, 3) << 1, 0, 0, 0, 1, 0);
    const cv::Mat halved = (cv::Mat_<float>(2, 3) << 0.5f, 0, -5, 0, 0.5f, 0);
    const float c = float(std::sqrt(0.5));
    const cv::Mat turned = (cv::Mat_<float>(2, 3) << c, -c, 0, c, c, 0);
    const cv::Mat far = (cv::Mat_<float>(2, 3) << 1, 0, 1e8f, 0, 1, 0);
    EXPECT_NEAR(qel::crop_by_fda::shareOutside(identity, region, {100, 50}), 0, 1e-6);
    EXPECT_NEAR(qel::crop_by_fda::shareOutside(halved, region, {100, 50}), 0.5, 1e-6);
    EXPECT_NEAR(qel::crop_by_fda::shareOutside(turned, region, {100, 50}), 0.5, 1e-6);
    EXPECT_EQ(qel::crop_by_fda::shareOutside(far, region, {100, 50}), 1);
    EXPECT_EQ(qel::crop_by_fda::shareOutside(identity, cv::Rect(200, 0, 10, 10), {100, 50}), 1);
}

}  // namespace
