/*
 * Compares the pose estimator with OpenCV's iterative solvePnP, on image points made by projecting
 * one head model under chosen poses, either exactly or with noise added. Both results are brought
 * to the same three angles and a translation before they are compared, so neither side is measured
 * against the pose that was put in. Views that determine no pose must give an empty optional.
 */
#include "fitter/esr/posit_pose_estimator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include <opencv2/calib3d.hpp>

namespace {

using qel::fitter::PositPose;
using qel::fitter::PositPoseEstimator;

// A generic head in millimetres, about 90 wide: eye corners, nose tip, mouth corners, chin.
const std::vector<cv::Point3f> kHead{{-45, -35, 10}, {-20, -35, 5}, {20, -35, 5}, {45, -35, 10},
                                     {0, 0, -25},    {-25, 35, 5},  {25, 35, 5},  {0, 60, 0}};
constexpr double kFocal = 800;
const cv::Point2d kCentre(320, 240);

// One row per point, with a fourth column of 1, which is the layout the estimator's constructor is
// given here.
cv::Mat homogeneous(const std::vector<cv::Point3f>& points) {
    cv::Mat m(static_cast<int>(points.size()), 4, CV_32F);
    for (int i = 0; i < m.rows; ++i) {
        m.at<float>(i, 0) = points[i].x;
        m.at<float>(i, 1) = points[i].y;
        m.at<float>(i, 2) = points[i].z;
        m.at<float>(i, 3) = 1;
    }
    return m;
}

// The three angles of the estimator read off a rotation matrix (rows i, j, k).
cv::Vec3d anglesOf(const cv::Matx33d& r) {
    // For a rotation Rz(a) * Ry(b) * Rx(c) this gives a, b and c in that order. The square root is
    // the cosine of b taken as non-negative, so b stays within 90 degrees either way. A turn of 30
    // degrees about z has r(1, 0) = 0.5 and r(0, 0) = 0.866, which gives 30 degrees back.
    return {std::atan2(r(1, 0), r(0, 0)), std::atan2(-r(2, 0), std::sqrt(r(2, 1) * r(2, 1) + r(2, 2) * r(2, 2))),
            std::atan2(r(2, 1), r(2, 2))};
}

struct Pose {
    cv::Vec3d angles;
    cv::Vec3d translation;
};

Pose solvePnPPose(const std::vector<cv::Point2f>& image_points) {
    const cv::Matx33d camera(kFocal, 0, kCentre.x, 0, kFocal, kCentre.y, 0, 0, 1);
    cv::Vec3d rvec;
    cv::Vec3d tvec;
    // EXPECT rather than ASSERT, because GoogleTest's ASSERT macros can be used only in functions
    // that return void.
    EXPECT_TRUE(cv::solvePnP(kHead, image_points, camera, cv::noArray(), rvec, tvec, false, cv::SOLVEPNP_ITERATIVE));
    cv::Matx33d r;
    cv::Rodrigues(rvec, r);
    return {anglesOf(r), tvec};
}

std::vector<cv::Point2f> project(const cv::Vec3d& rvec, const cv::Vec3d& tvec) {
    const cv::Matx33d camera(kFocal, 0, kCentre.x, 0, kFocal, kCentre.y, 0, 0, 1);
    std::vector<cv::Point2f> points;
    cv::projectPoints(kHead, rvec, tvec, camera, cv::noArray(), points);
    return points;
}

void expectAgreement(const PositPose& ours, const Pose& theirs, double angle_tolerance, double relative_tolerance) {
    const cv::Vec3d angles(ours.about_z, ours.about_y, ours.about_x);
    for (int a = 0; a < 3; ++a) EXPECT_NEAR(angles[a], theirs.angles[a], angle_tolerance) << "angle " << a;
    const cv::Vec3d translation(ours.x, ours.y, ours.z);
    // The error is relative to the distance: a tolerance of 1e-4 allows about 0.04 mm at 400 mm.
    EXPECT_LT(cv::norm(translation - theirs.translation) / cv::norm(theirs.translation), relative_tolerance)
        << translation << " vs " << theirs.translation;
}

struct Case {
    cv::Vec3d degrees;  // rotation vector, degrees
    cv::Vec3d translation;
};

const Case kCases[] = {
    {{0, 0, 0}, {5, -3, 400}},     {{0, 30, 0}, {-10, 8, 300}},    {{-30, 0, 0}, {12, 5, 400}},
    {{0, 0, 30}, {0, 0, 350}},     {{15, -20, 10}, {30, -20, 450}}, {{-10, 25, -15}, {-40, 35, 1500}},
    {{20, 10, -25}, {60, 40, 2500}},
};

TEST(PositPoseEstimator, ExactProjectionsAgreeWithSolvePnP) {
    const PositPoseEstimator estimator(homogeneous(kHead));
    for (const Case& c : kCases) {
        SCOPED_TRACE(cv::format("rotation %g %g %g, distance %g", c.degrees[0], c.degrees[1], c.degrees[2], c.translation[2]));
        const std::vector<cv::Point2f> points = project(c.degrees * (CV_PI / 180), c.translation);
        const std::optional<PositPose> ours = estimator.estimate(points, kFocal, kCentre);
        ASSERT_TRUE(ours);
        expectAgreement(*ours, solvePnPPose(points), 0.01 * CV_PI / 180, 1e-4);
    }
}

TEST(PositPoseEstimator, NoisyProjectionsStayClose) {
    // A face about 180 px wide (90 mm at 400 mm with an 800 px focal length), 0.5 px noise.
    const PositPoseEstimator estimator(homogeneous(kHead));
    // The fixed seed gives the same noise on each run, so the tolerances below do not fail by
    // chance.
    std::mt19937 random(17);
    std::normal_distribution<float> noise(0, 0.5f);
    for (const Case& c : kCases) {
        // Leaves out the cases at 1500 and 2500 mm, where the 90 mm face is only 90 * 800 / 1500 =
        // 48 and about 29 pixels wide and half a pixel of noise would weigh far more.
        if (c.translation[2] > 500) continue;
        std::vector<cv::Point2f> points = project(c.degrees * (CV_PI / 180), c.translation);
        for (cv::Point2f& p : points) p += cv::Point2f(noise(random), noise(random));
        const std::optional<PositPose> ours = estimator.estimate(points, kFocal, kCentre);
        ASSERT_TRUE(ours);
        expectAgreement(*ours, solvePnPPose(points), 2 * CV_PI / 180, 0.02);
    }
}

TEST(PositPoseEstimator, DegenerateViewsGiveNoPose) {
    const PositPoseEstimator estimator(homogeneous(kHead));
    // All points coincide, so the view has no extent from which a scale or distance could be
    // found. The next two calls cover coordinates that are not numbers and a model without points.
    EXPECT_FALSE(estimator.estimate(std::vector<cv::Point2f>(kHead.size(), cv::Point2f(320, 240)), kFocal, kCentre));
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_FALSE(estimator.estimate(std::vector<cv::Point2f>(kHead.size(), cv::Point2f(nan, 1)), kFocal, kCentre));
    EXPECT_FALSE(PositPoseEstimator(cv::Mat(0, 4, CV_32F)).estimate({}, kFocal, kCentre));
}

}  // namespace
