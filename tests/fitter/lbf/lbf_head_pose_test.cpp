#include "fitter/lbf/lbf_head_pose.h"
#include "support/temp_path.h"

#include <gtest/gtest.h>

#include <cmath>

#include "fitter/lbf/lbf_fitter.h"
#include "fitter/lbf/lbf_test_shapes.h"
#include "support/lbf_model_writer.h"

using qel::fitter::LbfFitter;
using qel::fitter::ShapePose;
namespace writer = vultex_test::lbf;

namespace {

using Shape = std::vector<cv::Point2f>;

// A generic head, x right, y up, z toward the camera, symmetric about x = 0: points 36, 39,
// 42, 45 (eye corners), 27 (nose bridge), 31, 35 (nostrils) and 33 (nose tip) of the 68-point
// markup, in the order of the reference points.
const int kMarkupOfReference[8] = {36, 39, 42, 45, 27, 31, 35, 33};
const std::vector<cv::Point3f> kHead{{-45, 35, -10}, {-15, 35, -5}, {15, 35, -5}, {45, 35, -10},
                                     {0, 40, 5},     {-15, -10, 5}, {15, -10, 5}, {0, -12, 15}};

// The 68-point markup mirrored left to right.
int mirrored(int i) {
    if (i <= 16) return 16 - i;
    if (i <= 26) return 43 - i;
    if (i <= 30) return i;
    if (i <= 35) return 66 - i;
    if (i <= 47) {
        const int eye[] = {45, 44, 43, 42, 47, 46, 39, 38, 37, 36, 41, 40};
        return eye[i - 36];
    }
    if (i <= 59) {
        const int outer[] = {54, 53, 52, 51, 50, 49, 48, 59, 58, 57, 56, 55};
        return outer[i - 48];
    }
    const int inner[] = {64, 63, 62, 61, 60, 67, 66, 65};
    return inner[i - 60];
}

LbfFitter fitterWith(const std::vector<cv::Point3f>& reference_points, std::int32_t points = 68, std::int32_t pose_points = 29) {
    const std::string path = test_support::uniqueTempPath("lbf_pose_fitter.bin");
    const writer::ModelSection model = writer::consistentModel(writer::paramsBlock(points, lbf_test::face68(), 1, 1, 1),
                                                               writer::paramsBlock(pose_points, lbf_test::face68(), 1, 1, 1),
                                                               reference_points);
    Shape tracker = lbf_test::face68();
    tracker.resize(static_cast<std::size_t>(points));
    writer::writeFile(path, writer::bytesOf(writer::fitterFile(model, tracker)));
    return LbfFitter(path);
}

LbfFitter& poseFitter() {
    static LbfFitter fitter = fitterWith(kHead);
    return fitter;
}

cv::Matx33d rotation(double yaw, double pitch, double roll) {
    const double cy = std::cos(yaw), sy = std::sin(yaw), cp = std::cos(pitch), sp = std::sin(pitch);
    const double cr = std::cos(roll), sr = std::sin(roll);
    const cv::Matx33d about_y(cy, 0, sy, 0, 1, 0, -sy, 0, cy);
    const cv::Matx33d about_x(1, 0, 0, 0, cp, -sp, 0, sp, cp);
    const cv::Matx33d about_z(cr, -sr, 0, sr, cr, 0, 0, 0, 1);
    return about_z * about_x * about_y;
}

// face68() with the reference landmarks replaced by the turned head's orthographic view.
Shape projected(const cv::Matx33d& r) {
    Shape shape = lbf_test::face68();
    for (int i = 0; i < 8; ++i) {
        const cv::Vec3d p = r * cv::Vec3d(kHead[i].x, kHead[i].y, kHead[i].z);
        shape[kMarkupOfReference[i]] = cv::Point2f(static_cast<float>(320 + 2 * p[0]), static_cast<float>(240 - 2 * p[1]));
    }
    return shape;
}

ShapePose poseOf(const Shape& points) {
    LbfFitter::Shape shape(points, cv::RotatedRect());
    poseFitter().estimatePose(shape);
    return shape.getPose();
}

constexpr double kDegree = CV_PI / 180;

TEST(LbfHeadPose, FrontalViewIsTheIdentity) {
    const Shape shape = projected(cv::Matx33d::eye());
    const ShapePose pose = poseOf(shape);
    EXPECT_EQ(pose.x, shape[29].x);
    EXPECT_EQ(pose.y, shape[29].y);
    EXPECT_EQ(pose.z, 0);
    EXPECT_NEAR(pose.roll, 0, 1e-6);
    EXPECT_NEAR(pose.pitch, 0, 1e-6);
    // atan2(1, 0) in single precision lies above pi / 2.
    EXPECT_FLOAT_EQ(pose.yaw, -4.371139e-8f);

    // Perpendicular columns are kept (up to the rounding of acos(0) in single precision).
    const cv::Matx33f identity(qel::lbf::rotationFromProjection(cv::Mat(cv::Matx32f(2, 0, 0, 2, 0, 0))));
    EXPECT_LT(cv::norm(identity - cv::Matx33f::eye()), 1e-7);
}

TEST(LbfHeadPose, ProjectionColumnsAreTurnedHalfEachToARightAngle) {
    // Columns 80 degrees apart, scaled by 3: each turns about 5 degrees away from the other
    // (nearly: the turn's axis a x b is not normalised).
    const double apart = 80 * CV_PI / 180;
    const cv::Matx32f projection(3, static_cast<float>(3 * std::cos(apart)), 0, static_cast<float>(3 * std::sin(apart)), 0, 0);
    const cv::Matx33f r(qel::lbf::rotationFromProjection(cv::Mat(projection)));
    const double a = -5 * CV_PI / 180;
    const double b = 85 * CV_PI / 180;
    const cv::Matx33f expected(static_cast<float>(std::cos(a)), static_cast<float>(std::cos(b)), 0,
                               static_cast<float>(std::sin(a)), static_cast<float>(std::sin(b)), 0, 0, 0, 1);
    EXPECT_LT(cv::norm(r - expected), 5e-3);
}

TEST(LbfHeadPose, TurnsAboutOneAxisAreRecovered) {
    // The signs the formulas give for a head turned in the y-up frame: yaw follows a turn about
    // the vertical axis, pitch and roll are the negated turns about the horizontal and view axes.
    for (double degrees : {-30.0, -15.0, 10.0, 30.0}) {
        SCOPED_TRACE(degrees);
        const double a = degrees * kDegree;
        EXPECT_NEAR(poseOf(projected(rotation(a, 0, 0))).yaw, a, kDegree);
        EXPECT_NEAR(poseOf(projected(rotation(0, a, 0))).pitch, -a, kDegree);
        EXPECT_NEAR(poseOf(projected(rotation(0, 0, a))).roll, -a, kDegree);
    }
}

TEST(LbfHeadPose, MirroredViewFlipsYawAndRoll) {
    const Shape shape = projected(rotation(20 * kDegree, 12 * kDegree, 8 * kDegree));
    Shape mirror(shape.size());
    for (int i = 0; i < 68; ++i) mirror[mirrored(i)] = cv::Point2f(640 - shape[i].x, shape[i].y);
    const ShapePose pose = poseOf(shape);
    const ShapePose flipped = poseOf(mirror);
    EXPECT_NEAR(flipped.yaw, -pose.yaw, 0.5 * kDegree);
    EXPECT_NEAR(flipped.roll, -pose.roll, 0.5 * kDegree);
    EXPECT_NEAR(flipped.pitch, pose.pitch, 0.5 * kDegree);
    EXPECT_GT(std::abs(pose.yaw), 10 * kDegree);
}

TEST(LbfHeadPose, PointSetByPointCount) {
    // 29 points are their own pose point set; other counts get no pose.
    Shape face29;
    const Shape face = projected(rotation(0.1, 0.2, 0.3));
    for (std::int32_t i : qel::lbf::pointIndexTable(29).point_indices) face29.push_back(face[i]);
    const ShapePose pose29 = poseOf(face29);
    const ShapePose pose68 = poseOf(face);
    EXPECT_EQ(pose29.x, face29[7].x);
    EXPECT_EQ(pose29.yaw, pose68.yaw);
    EXPECT_EQ(pose29.roll, pose68.roll);
    const auto expectNoPose = [](const ShapePose& p) {
        EXPECT_EQ(std::tie(p.x, p.y, p.roll, p.yaw, p.pitch), std::make_tuple(0.f, 0.f, 0.f, 0.f, 0.f));
    };
    for (std::size_t count : {19, 70}) expectNoPose(poseOf(Shape(count, cv::Point2f(3, 4))));

    // A model without reference points has nothing to pair, nor has a 29-point model's pose
    // block of 19 points for a 68-point shape.
    LbfFitter::Shape shape(face, cv::RotatedRect());
    fitterWith({}).estimatePose(shape);
    expectNoPose(shape.getPose());
    fitterWith(kHead, 29, 19).estimatePose(shape);
    expectNoPose(shape.getPose());
}

}  // namespace
