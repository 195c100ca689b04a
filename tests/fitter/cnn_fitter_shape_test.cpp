/*
 * Checks the shape object that a fitter returns, without running a network. Shapes are built
 * directly from simple numbered points, so each value read back, whether as points, eyes or key
 * points, shows which input it came from. The last test covers the helper that derives a face
 * rectangle from two eye positions.
 */
#include "fitter/cnn_fitter_base.h"

#include <gtest/gtest.h>

#include "support/engine_error.h"

using namespace qel::fitter;
using Shape = CNNFitterBase::Shape;
using vultex_test::EngineError;
using vultex_test::errorOf;

namespace {

// Point i lies at (i, 2i), so a coordinate reveals its index: (7, 14) can only be point 7 of this
// list.
std::vector<cv::Point2f> points2d(int count) {
    std::vector<cv::Point2f> points;
    for (int i = 0; i < count; ++i) points.emplace_back(float(i), float(2 * i));
    return points;
}

std::vector<cv::Point3f> points3d(int count) {
    std::vector<cv::Point3f> points;
    for (int i = 0; i < count; ++i) points.emplace_back(float(i), float(2 * i), float(-i));
    return points;
}

// Nearly all arguments differ from one another, so a swapped field shows up in the checks; the two
// vectors are the top direction, then the front direction.
Shape fdaShape(float score = 0.75f) {
    return Shape({{5, 6}, {7, 8}, 9}, points2d(21), {1, 2, 0, 0.1f, 0.2f, 0.3f}, std::vector<float>(21, 0.5f),
                 {0, -1, 0}, {0, 0, -1}, FITTER_ID_FDA, score);
}

// The first case has good points and one visibility too few. The second has both counts wrong and
// must report the points, which fixes the order of the checks.
TEST(CnnFitterShape, CountsAreCheckedPointsFirst) {
    const std::vector<float> twenty(20, 1.f), twenty_one(21, 1.f);
    EXPECT_EQ(errorOf([&] { Shape({}, points2d(21), {}, twenty, {}, {}, 0, 1.f); }),
              (EngineError{0x1b789e5a,
                           "Assertion 'points_visibility.size() == fitter_params.points_count' failed, error code: "
                           "0x1b789e5a."}));
    EXPECT_EQ(errorOf([&] { Shape({}, points2d(20), {}, twenty, {}, {}, 0, 1.f); }),
              (EngineError{0x732db8d7,
                           "Assertion 'points.size() == fitter_params.points_count' failed, error code: 0x732db8d7."}));
    // 21 points suit id 0 but not id 1, so the required count follows the fitter id.
    EXPECT_EQ(errorOf([&] { Shape({}, points3d(21), {}, twenty_one, {}, {}, 1, 1.f); }), (EngineError{0x732db8d7, ""}));
    // Id 2 is refused under its own code even with 21 points and 21 visibilities.
    EXPECT_EQ(errorOf([&] { Shape({}, points2d(21), {}, twenty_one, {}, {}, 2, 1.f); }), (EngineError{0x35377c0e, ""}));
}

TEST(CnnFitterShape, FdaShapeGivesFlatPointsDirectionsAndItsEyes) {
    const Shape shape = fdaShape();
    const std::vector<cv::Point3f> flat = shape.getPoints3d();
    ASSERT_EQ(flat.size(), 21u);
    // Flat points gain a depth of 0: point 20 is (20, 40) and becomes (20, 40, 0).
    EXPECT_EQ(flat[20], cv::Point3f(20, 40, 0));
    EXPECT_EQ(shape.getPoints(), points2d(21));
    cv::Point2f left, right;
    shape.getEyes(left, right);
    // On this line of points, (7, 14) is the place of index 7 and (10, 20) that of index 10.
    EXPECT_EQ(left, cv::Point2f(7, 14));
    EXPECT_EQ(right, cv::Point2f(10, 20));
    EXPECT_EQ(shape.getRect().angle, 9.f);
    EXPECT_EQ(shape.getPose().pitch, 0.3f);

    const QelKeyPoints keypoints = shape.getKeyPoints();
    EXPECT_EQ(keypoints.points_source, QelKeyPoints::PS_FDA);
    EXPECT_TRUE(keypoints.with_directions);
    EXPECT_EQ(keypoints.front_direction, cv::Point3f(0, 0, -1));
    EXPECT_TRUE(keypoints.with_face_visibility);
    EXPECT_EQ(keypoints.face_visibility_score, 0.75f);
    EXPECT_TRUE(keypoints.with_points_visibility);
    EXPECT_EQ(keypoints.points[3].visibility_score, 0.5f);
    EXPECT_EQ(keypoints.getPoint(QelKeyPoints::FF_LEFT_EYE), cv::Point2d(7, 14));
}

TEST(CnnFitterShape, MeshShapeKeepsDepthsAndHasNoEyesOperation) {
    const Shape shape({}, points3d(470), {}, std::vector<float>(470, 0.25f), {}, {}, FITTER_ID_MESH, 0.25f);
    EXPECT_EQ(shape.getPoints3d(), points3d(470));
    const QelKeyPoints keypoints = shape.getKeyPoints();
    EXPECT_EQ(keypoints.points_source, QelKeyPoints::PS_MESH);
    // A mesh shape built with empty directions must not announce any in its key points.
    EXPECT_FALSE(keypoints.with_directions);
    EXPECT_EQ(keypoints.face_visibility_score, 0.25f);
    EXPECT_EQ(keypoints.points[469].z, -469.0);
    cv::Point2f left, right;
    EXPECT_EQ(errorOf([&] { shape.getEyes(left, right); }),
              (EngineError{0xaf0b8339, "Assertion 'false' failed, error code: 0xaf0b8339."}));
}

// The eyes are 40 apart with their midpoint at (120, 100). The side is 2.5 distances, 100, and the
// centre lies half a distance, 20, below the midpoint. With the eye line turned to point down, the
// midpoint is (100, 120) and "below" becomes left, giving (80, 120).
TEST(CnnFitterShape, RectangleFromEyesIsASquareBelowTheEyeLine) {
    const cv::RotatedRect upright = rectangleFromEyes({100, 100}, {140, 100});
    EXPECT_EQ(upright.center, cv::Point2f(120, 120));
    EXPECT_EQ(upright.size, cv::Size2f(100, 100));
    EXPECT_EQ(upright.angle, 0.f);
    const cv::RotatedRect turned = rectangleFromEyes({100, 100}, {100, 140});  // eye line pointing down
    EXPECT_EQ(turned.center, cv::Point2f(80, 120));
    EXPECT_FLOAT_EQ(turned.angle, 90.f);
}

}  // namespace
