/*
 * Moves six points by a known rotation, scale and shift and compares the matrix from fitSimilarity
 * with the known one. Further tests show that reweighting holds off a single displaced point and
 * that unusable input is refused.
 */
#include "face_geometry/similarity_fit.h"

#include <gtest/gtest.h>

#include <cmath>

#include <opencv2/core.hpp>

#include "support/engine_error.h"

using qel::crop_by_fda::fitSimilarity;
using vultex_test::EngineError;
using vultex_test::errorOf;

namespace {

const std::vector<cv::Point2f> kSource = {{10, 10}, {50, 12}, {30, 40}, {12, 70}, {48, 72}, {30, 90}};

// The matching matrix has rows (a, b, tx) and (-b, a, ty). With a = 1.2, b = -0.5 and shift (30,
// -7), point (10, 10) goes to (37, 10).
std::vector<cv::Point2f> moved(const std::vector<cv::Point2f>& points, float a, float b, float tx, float ty) {
    std::vector<cv::Point2f> out;
    for (const auto& p : points) out.emplace_back(a * p.x + b * p.y + tx, -b * p.x + a * p.y + ty);
    return out;
}

double distance(const cv::Mat& m, const cv::Matx23f& expected) { return cv::norm(m, cv::Mat(expected), cv::NORM_INF); }

TEST(SimilarityFit, RecoversAnExactSimilarity) {
    EXPECT_LT(distance(fitSimilarity(kSource, kSource, 0), cv::Matx23f(1, 0, 0, 0, 1, 0)), 1e-5);
    const cv::Mat fit = fitSimilarity(kSource, moved(kSource, 1.2f, -0.5f, 30, -7), 10);
    ASSERT_EQ(fit.type(), CV_32FC1);
    EXPECT_LT(distance(fit, cv::Matx23f(1.2f, -0.5f, 30, 0.5f, 1.2f, -7)), 1e-3);
}

TEST(SimilarityFit, ReweightingDiscountsAnOutlier) {
    std::vector<cv::Point2f> target = moved(kSource, 2, 0, 5, 5);
    // Shifts one target from (65, 85) to (105, 55), so one pair in six contradicts the rest.
    target[2] += cv::Point2f(40, -30);
    const cv::Matx23f truth(2, 0, 5, 0, 2, 5);
    const double plain = distance(fitSimilarity(kSource, target, 0), truth);
    const double robust = distance(fitSimilarity(kSource, target, 10), truth);
    EXPECT_LT(robust, plain / 5);
}

TEST(SimilarityFit, NeedsTwoMatchedPoints) {
    EXPECT_EQ(errorOf([] { fitSimilarity(kSource, {{1, 1}}, 1); }),
              (EngineError{0x7c2efc4a, "Assertion failed, error code: 0x7c2efc4a."}));
    // One pair gives two equations for the four unknowns of a similarity, too few to settle it.
    EXPECT_EQ(errorOf([] { fitSimilarity({{1, 1}}, {{1, 1}}, 1); }),
              (EngineError{0xfbf84958, "Assertion failed, error code: 0xfbf84958."}));
}

}  // namespace
