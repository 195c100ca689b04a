/*
 * Pins down the 3 x 3 float matrices that place a head in an image: each maps the unit square to
 * the head's quadrilateral, with the offset in the last column. The tests build, combine and blend
 * such matrices, send points through them both ways, and derive boxes, rotated rectangles,
 * coverage and upright crops. Expected values are small enough to work out by hand, and the error
 * texts are compared exactly.
 */
#include "tracker/planar_transform.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "support/engine_error.h"

using namespace facetrackerscommon;
using vultex_test::EngineError;
using vultex_test::errorOf;

namespace {

// Places the unit square at (x, y) with the given side: for (10, 20, 10) the centre (0.5, 0.5)
// lands on (15, 25).
cv::Mat squareTransform(float x, float y, float side) {
    return (cv::Mat_<float>(3, 3) << side, 0, x, 0, side, y, 0, 0, 1);
}

// Largest absolute difference of two elements. cv::norm needs equal sizes and types, so a result
// of another type fails here too.
double maxDiff(const cv::Mat& a, const cv::Mat& b) { return cv::norm(a, b, cv::NORM_INF); }

}  // namespace

TEST(PlanarTransform, BuildsCombinesAndBlends) {
    EXPECT_EQ(maxDiff(rectToTransform({3, 4, 40, 20}), (cv::Mat_<float>(3, 3) << 40, 0, 3, 0, 20, 4, 0, 0, 1)), 0);
    cv::Mat t = identityTransform();
    translateTransform(t, 2, -3);
    // The scaling is applied after the shift, so it doubles the offset as well: (2, -3) becomes
    // (4, -6). The other order would leave (2, -3).
    premultiply(t, rectToTransform({0, 0, 2, 2}));
    EXPECT_EQ(maxDiff(t, (cv::Mat_<float>(3, 3) << 2, 0, 4, 0, 2, -6, 0, 0, 1)), 0);
    EXPECT_EQ(t.type(), CV_32FC1);

    // With weights 3 : 1 the side is 0.75 * 4 + 0.25 * 8 = 5 and the offset (2, 1).
    const cv::Mat a = squareTransform(0, 0, 4), b = squareTransform(8, 4, 8);
    EXPECT_LT(maxDiff(blendTransforms(a, b, 3, 1), 0.75 * a + 0.25 * b), 1e-6);
    // B A^-1 C carries C from A's frame into B's.
    EXPECT_LT(maxDiff(transferTransform(a, b, a), b), 1e-5);
    const cv::Mat turned = rectToTransform({10, 20, 40, 30});
    EXPECT_LT(maxDiff(relativeTransform(turned, 0, 0, 0, 1, 1), identityTransform()), 1e-5);

    // Scaled about the head centre, turned 90° about it, moved by (5, 0).
    const cv::Mat m = relativeTransform(squareTransform(0, 0, 10), static_cast<float>(CV_PI / 2), 5, 0, 0.5f, 0.5f);
    // The centre (5, 5) moves to (10, 5) and the side halves to 5. The angle is compared without
    // its sign, so either direction of turn passes.
    const cv::RotatedRect r = transformRotatedRect(m * squareTransform(0, 0, 10));
    EXPECT_NEAR(r.center.x, 10, 1e-4);
    EXPECT_NEAR(r.center.y, 5, 1e-4);
    EXPECT_NEAR(r.size.width, 5, 1e-4);
    EXPECT_NEAR(std::abs(r.angle), 90, 1e-3);
}

TEST(PlanarTransform, MapsPointsBothWaysWithTypeChecks) {
    const cv::Mat t = squareTransform(10, 20, 10);
    const std::vector<cv::Point2f> head{{0.5f, 0.5f}, {1, 0}};
    const std::vector<cv::Point2f> frame = toImageCoordinates(t, head);
    EXPECT_EQ(frame, (std::vector<cv::Point2f>{{15, 25}, {20, 20}}));
    EXPECT_EQ(toHeadCoordinates(t, frame), head);
    EXPECT_TRUE(toHeadCoordinates(t, {}).empty());
    // In head coordinates these are (0.5, 0), on the edge and counted as inside, and (0.1, 0.1),
    // about 0.57 from the centre and so beyond the radius of 0.5.
    EXPECT_EQ(insideHeadEllipse(t, {{15, 20}, {11, 21}}), (std::vector<bool>{true, false}));

    // The assertion prints CV_32FC1 with its macros expanded: (5 & 7) + (0 << 3) = 5.
    const std::string typeCheck =
        "Assertion 'mat.type() == (((5) & ((1 << 3) - 1)) + (((1)-1) << 3))' failed, error code: 0x00000000.";
    const std::string sizeCheck = "Assertion 'mat.rows == 3 && mat.cols == 3' failed, error code: 0x00000000.";
    cv::Mat t64;
    t.convertTo(t64, CV_64F);
    EXPECT_EQ(errorOf([&] { toHeadCoordinates(t64, frame); }), (EngineError{0, typeCheck}));
    // Both type and size are wrong here, which shows that the type is checked first.
    EXPECT_EQ(errorOf([&] { applyTransformChecked(head, cv::Mat::eye(2, 3, CV_64F)); }), (EngineError{0, typeCheck}));
    EXPECT_EQ(errorOf([&] { applyTransformChecked(head, cv::Mat::eye(2, 3, CV_32F)); }), (EngineError{0, sizeCheck}));
    EXPECT_EQ(errorOf([&] { applyTransform(head, cv::Mat::eye(2, 3, CV_32F)); }), (EngineError{0, sizeCheck}));
}

TEST(PlanarTransform, CornersBoxesAndRotatedRectangles) {
    // The box grows outwards to whole pixels: 10.5 to 20.5 becomes 10 to 21, hence 11 wide.
    EXPECT_EQ(transformBoundingRect(squareTransform(10.5f, 20.5f, 10)), cv::Rect(10, 20, 11, 11));
    EXPECT_EQ(transformCorners(squareTransform(0, 0, 2)), (std::vector<cv::Point2f>{{0, 0}, {0, 2}, {2, 2}, {2, 0}}));

    const cv::RotatedRect upright = transformRotatedRect(rectToTransform({0, 0, 40, 20}));
    EXPECT_EQ(upright.center, cv::Point2f(20, 10));
    EXPECT_EQ(upright.size, cv::Size2f(40, 20));
    EXPECT_EQ(upright.angle, 0);
    // x axis pointing down: turned by 90° clockwise in the image.
    const cv::Mat turned = (cv::Mat_<float>(3, 3) << 0, -20, 20, 40, 0, 0, 0, 0, 1);
    const cv::RotatedRect r = transformRotatedRect(turned);
    EXPECT_NEAR(r.angle, 90, 1e-4);
    EXPECT_NEAR(r.size.width, 40, 1e-4);
    EXPECT_NEAR(r.size.height, 20, 1e-4);
}

TEST(PlanarTransform, UnitCircleAndCoverage) {
    // The circle is the one inscribed in the unit square, with centre (0.5, 0.5) and radius 0.5;
    // points on its edge count as inside.
    EXPECT_EQ(insideUnitCircle({{0.5f, 0}, {1, 0.5f}, {0.5f, 0.5f}, {0, 0}, {0.9f, 0.9f}}),
              (std::vector<bool>{true, true, true, false, false}));
    EXPECT_EQ(insideUnitCircleFlags({{0.5f, 0}, {0, 0}}), (std::vector<int>{1, 0}));

    const cv::Mat a = squareTransform(0, 0, 10);
    EXPECT_FLOAT_EQ(coverageFraction(a, a), 1.f);
    // The squares share 5 x 10 of the 100 square pixels.
    EXPECT_FLOAT_EQ(coverageFraction(a, squareTransform(5, 0, 10)), 0.5f);
    EXPECT_FLOAT_EQ(coverageFraction(a, squareTransform(30, 30, 10)), 0.f);
}

TEST(PlanarTransform, CropHeadWarpsTheHeadUpright) {
    cv::Mat image(100, 100, CV_8UC1, cv::Scalar(0));
    const cv::Mat head = squareTransform(30, 40, 20);
    cv::rectangle(image, cv::Rect(30, 40, 10, 20), cv::Scalar(255), cv::FILLED);  // the head's left half

    // The head is already 20 pixels wide, so the scale is 1, and the margin of 2 gives the offsets
    // 2 - 30 = -28 and 2 - 40 = -38.
    const cv::Matx33f toCrop = cropTransform(head, {20, 20}, 2);
    EXPECT_NEAR(toCrop(0, 0), 1, 1e-4);
    EXPECT_NEAR(toCrop(0, 2), -28, 1e-3);
    EXPECT_NEAR(toCrop(1, 2), -38, 1e-3);

    const cv::Mat crop = cropHead(head, image, {20, 20}, cv::INTER_NEAREST, cv::BORDER_CONSTANT, cv::Scalar(9),
                                  cv::Size(30, 0), 2);
    ASSERT_EQ(crop.size(), cv::Size(24, 24));  // both sides from the head size and margin
    // Crop column 5 is image column 33, in the white half (30 to 39); column 18 is image column
    // 46, in the black half.
    EXPECT_EQ(crop.at<uchar>(12, 5), 255);
    EXPECT_EQ(crop.at<uchar>(12, 18), 0);

    cv::Mat drawn(60, 60, CV_8UC1, cv::Scalar(0));
    drawTransformQuad(squareTransform(10, 10, 20), drawn, cv::Scalar(255), 1);
    EXPECT_EQ(drawn.at<uchar>(10, 20), 255);
    EXPECT_EQ(drawn.at<uchar>(20, 20), 0);
    // A thickness of -1 fills the ellipse, so the empty centre of the outline had to be checked
    // before this.
    drawTransformEllipse(squareTransform(10, 10, 20), drawn, cv::Scalar(128), -1);
    EXPECT_EQ(drawn.at<uchar>(20, 20), 128);
}
