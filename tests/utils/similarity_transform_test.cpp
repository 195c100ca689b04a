/*
 * Checks the transforms that carry two source points onto two targets by scale, rotation and
 * shift. The float form is tried on random pairs, a known answer and coincident points; the exact
 * form is held to a far tighter tolerance and must refuse coincident points.
 */
#include "utils/similarity_transform.h"

#include <gtest/gtest.h>

#include <cmath>

#include <opencv2/core.hpp>

#include "utils/rassert/error.h"

using qel::utils::similarityTransformByTwoPoints;

namespace {

cv::Point2d apply(const cv::Mat& m, const cv::Point2d& p) {
    return {m.at<float>(0, 0) * p.x + m.at<float>(0, 1) * p.y + m.at<float>(0, 2),
            m.at<float>(1, 0) * p.x + m.at<float>(1, 1) * p.y + m.at<float>(1, 2)};
}

TEST(SimilarityTransform, MapsRandomPairsOntoTheirTargets) {
    cv::RNG rng(19);
    for (int i = 0; i < 1000; ++i) {
        const auto point = [&] { return cv::Point2d(rng.uniform(0.0, 2000.0), rng.uniform(0.0, 2000.0)); };
        const cv::Point2d a = point(), b = point(), ta = point(), tb = point();
        // Close source points make the scale large, which magnifies float rounding. At a distance
        // of 20 the scale can already reach about 141.
        if (cv::norm(a - b) < 20) continue;
        const cv::Mat m = similarityTransformByTwoPoints(a, b, ta, tb);
        ASSERT_EQ(m.type(), CV_32FC1);
        ASSERT_EQ(m.size(), cv::Size(3, 2));
        // Equal diagonal and opposite off-diagonal terms rule out shear and mirroring.
        EXPECT_FLOAT_EQ(m.at<float>(0, 0), m.at<float>(1, 1));
        EXPECT_FLOAT_EQ(m.at<float>(0, 1), -m.at<float>(1, 0));
        EXPECT_LT(cv::norm(apply(m, a) - ta), 0.1) << i;
        EXPECT_LT(cv::norm(apply(m, b) - tb), 0.1) << i;
    }
}

TEST(SimilarityTransform, KnownAnswerAndCoincidentPoints) {
    const cv::Mat m = similarityTransformByTwoPoints({0, 0}, {1, 0}, {10, 20}, {12, 20});
    // The source length 1 becomes 2 without turning, so the scale is 2 and the shift is the first
    // target, (10, 20).
    const float expected[6] = {2, 0, 10, 0, 2, 20};
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(m.at<float>(i / 3, i % 3), expected[i], 1e-5) << i;
    // Coincident source points: the least-squares answer (the point onto the targets' midpoint).
    const cv::Mat ls = similarityTransformByTwoPoints({5, 5}, {5, 5}, {0, 0}, {10, 0});
    EXPECT_LT(cv::norm(apply(ls, {5, 5}) - cv::Point2d(5, 0)), 1e-3);
}

TEST(SimilarityTransform, ExactFormHitsItsTargets) {
    using qel::utils::similarityTransformByTwoPointsExact;
    const cv::Point2d a(144.9, -72.1), b(1003.25, 17.5), ta(291, 167), tb(390, 168);
    const cv::Matx23d m = similarityTransformByTwoPointsExact(a, b, ta, tb);
    EXPECT_EQ(m(0, 0), m(1, 1));
    EXPECT_EQ(m(0, 1), -m(1, 0));
    for (const auto& [p, t] : {std::pair{a, ta}, std::pair{b, tb}}) {
        EXPECT_NEAR(m(0, 0) * p.x + m(0, 1) * p.y + m(0, 2), t.x, 1e-9);
        EXPECT_NEAR(m(1, 0) * p.x + m(1, 1) * p.y + m(1, 2), t.y, 1e-9);
    }
    // Here the exact form raises an error where the other gives a least-squares answer.
    EXPECT_THROW(similarityTransformByTwoPointsExact({5, 5}, {5, 5}, {0, 0}, {10, 0}), qel::utils::rassert::Error);
}

}  // namespace
