/*
 * Pins the plane geometry behind the landmark fit, using shapes small enough to work out by hand.
 * It covers bounds and normalising to the unit square, placing a shape in a box, the similarity
 * between two shapes, eye centres for various landmark counts, and the square region derived from
 * two eyes. The region tests build on the earlier steps: the mean shape's eye centres are matched
 * to the given eyes to find scale, position and turn. Refused input is checked by error code or
 * message.
 */
#include "fitter/lbf/lbf_geometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "fitter/lbf/lbf_params.h"
#include "fitter/lbf/lbf_test_shapes.h"
#include "support/engine_error.h"

using vultex_test::EngineError;
using vultex_test::errorOf;

namespace {

using Shape = std::vector<cv::Point2f>;

TEST(LbfGeometry, BoundsNormalisationAndPlacing) {
    const qel::lbf::ShapeBounds one = qel::lbf::shapeBounds({{3, 4}});
    EXPECT_EQ(one.min_x, 3);
    EXPECT_EQ(one.max_x, 3);
    EXPECT_EQ(one.min_y, 4);
    EXPECT_EQ(one.max_y, 4);
    EXPECT_EQ(errorOf([] { qel::lbf::shapeBounds({}); }),
              (EngineError{0, "Assertion 'shape.empty() == false' failed, error code: 0x00000000."}));

    // The bounds are x 2 to 4 and y 10 to 30, so (2.5, 25) normalises to (0.25, 0.75). Placing
    // takes the raw shape and normalises it itself: the same point lands at 10 + 25 = 35 and 20 +
    // 37.5 = 57.5.
    const Shape shape{{2, 10}, {4, 30}, {3, 20}, {2.5f, 25}};
    lbf_test::expectPoints(qel::lbf::normalizeShape(shape), {{0, 0}, {1, 1}, {0.5f, 0.5f}, {0.25f, 0.75f}}, 0);
    lbf_test::expectPoints(qel::lbf::placeShapeInRect({10, 20, 100, 50}, shape), {{10, 20}, {110, 70}, {60, 45}, {35, 57.5f}}, 0);
}

TEST(LbfGeometry, SimilarityBetweenShapesRecoversScaleAndRotation) {
    const Shape src{{0, 0}, {10, 0}, {10, 5}, {0, 8}, {4, 3}};
    const double a = 1.5 * std::cos(0.3);
    const double b = 1.5 * std::sin(0.3);
    Shape dst;
    for (const cv::Point2f& p : src) {
        // The shift of (7, -3) must not show up in the result: both expected matrices have a zero
        // last column and hold scale and rotation alone.
        dst.emplace_back(static_cast<float>(a * p.x + b * p.y + 7), static_cast<float>(-b * p.x + a * p.y - 3));
    }
    cv::Mat forward;
    cv::Mat inverse;
    qel::lbf::similarityBetweenShapes(src, dst, &forward, &inverse);
    ASSERT_EQ(forward.type(), CV_64F);
    const cv::Matx23d expected_forward(a, b, 0, -b, a, 0);
    const double det = a * a + b * b;
    // The inverse of a scaled rotation is its transpose divided by the squared scale, here 1.5 *
    // 1.5 = 2.25.
    const cv::Matx23d expected_inverse(a / det, -b / det, 0, b / det, a / det, 0);
    for (int i = 0; i < 6; ++i) {
        EXPECT_NEAR(forward.at<double>(i / 3, i % 3), expected_forward(i / 3, i % 3), 1e-5) << i;
        EXPECT_NEAR(inverse.at<double>(i / 3, i % 3), expected_inverse(i / 3, i % 3), 1e-5) << i;
    }

    cv::Mat self;
    qel::lbf::similarityBetweenShapes(src, src, nullptr, &self);
    // Mapping a shape onto itself gives the identity; elements 0 and 4 are the diagonal of the 2 x
    // 3 matrix. The forward output may be left out with a null pointer.
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(self.at<double>(i / 3, i % 3), (i == 0 || i == 4) ? 1 : 0, 1e-9) << i;

    EXPECT_EQ(errorOf([&] { qel::lbf::similarityBetweenShapes(src, {{0, 0}}, &forward, nullptr); }),
              (EngineError{0, "Assertion 'src_shape.size() == dst_shape.size()' failed, error code: 0x00000000."}));
}

TEST(LbfGeometry, EyeCentresByPointCount) {
    const struct {
        // The index ranges exclude their end, so 7 to 8 is the single point 7.
        std::size_t count;
        int first_begin, first_end, second_begin, second_end;
    } cases[] = {{19, 7, 8, 10, 11},  {29, 11, 17, 17, 23}, {31, 19, 25, 25, 31}, {51, 19, 25, 25, 31},
                 {37, 14, 15, 16, 17}, {48, 14, 15, 16, 17}, {68, 36, 42, 42, 48}, {70, 36, 42, 42, 48}};
    for (const auto& c : cases) {
        Shape shape;
        // Point i is (i, 2i), so the centre reveals which indices were averaged: for 68 points, 36
        // to 41 give (38.5, 77).
        for (std::size_t i = 0; i < c.count; ++i) shape.emplace_back(static_cast<float>(i), static_cast<float>(2 * i));
        cv::Point2f first;
        cv::Point2f second;
        qel::lbf::eyeCentres(shape, first, second);
        const float first_mean = (c.first_begin + c.first_end - 1) / 2.0f;
        const float second_mean = (c.second_begin + c.second_end - 1) / 2.0f;
        EXPECT_EQ(first, cv::Point2f(first_mean, 2 * first_mean)) << c.count;
        EXPECT_EQ(second, cv::Point2f(second_mean, 2 * second_mean)) << c.count;
    }
    cv::Point2f first;
    cv::Point2f second;
    EXPECT_EQ(errorOf([&] { qel::lbf::eyeCentres(Shape(40), first, second); }).code, 0x5868a8aeu);
}

// A 68-point mean shape spanning the unit square, its eye centres at (0.25, 0.5) and (0.75, 0.5).
qel::lbf::Params eyeParams() {
    qel::lbf::Params params;
    params.mean_shape.assign(68, {0.5f, 0.5f});
    for (int i = 36; i < 42; ++i) params.mean_shape[i] = {0.25f, 0.5f};
    for (int i = 42; i < 48; ++i) params.mean_shape[i] = {0.75f, 0.5f};
    // These two corners stretch the bounds to the full unit square, so normalising leaves the eye
    // positions where they were set.
    params.mean_shape[0] = {0, 0};
    params.mean_shape[1] = {1, 1};
    return params;
}

TEST(LbfGeometry, RectFromEyesPlacesTheMeanShapeSquareAndTurnsIt) {
    const qel::lbf::Params params = eyeParams();
    // Eyes 50 px apart scale the mean shape to 100 px; its box is 100 px wide, the square 101.
    const struct {
        const char* name;
        cv::Point2f first, second;
        int width, height;
        cv::RotatedRect expected;
    } cases[] = {
        {"level eyes", {100, 100}, {150, 100}, 1000, 1000, {{125.5f, 100.5f}, {101, 101}, 0}},
        {"second eye below", {100, 100}, {100, 150}, 1000, 1000, {{99.5f, 125.5f}, {101, 101}, 90}},
        // The box starts at (-15, -40): clipped to 85 x 60, the square of 85 re-centred and clipped to 73.
        {"image corner", {10, 10}, {60, 10}, 1000, 1000, {{36.5f, 36.5f}, {73, 73}, 0}},
        // The box clipped to 75 x 100 by the image's far side, the square of 100 clipped to 88.
        {"small image", {100, 100}, {150, 100}, 150, 150, {{106, 94}, {88, 88}, 0}},
    };
    for (const auto& c : cases) {
        // The square turns about the midpoint of the eyes. For level eyes its centre lies (0.5,
        // 0.5) from that midpoint; with the second eye below, the offset becomes (-0.5, 0.5),
        // which takes the midpoint (100, 125) to (99.5, 125.5).
        const cv::RotatedRect r = qel::lbf::rectFromEyes(params, c.first, c.second, c.width, c.height);
        EXPECT_NEAR(r.center.x, c.expected.center.x, 1e-4) << c.name;
        EXPECT_NEAR(r.center.y, c.expected.center.y, 1e-4) << c.name;
        EXPECT_EQ(r.size, c.expected.size) << c.name;
        EXPECT_NEAR(r.angle, c.expected.angle, 1e-4) << c.name;
    }
}

TEST(LbfGeometry, RectFromEyesRefusesCoincidentOrNonFiniteEyes) {
    const qel::lbf::Params params = eyeParams();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Both eyes are checked: NaN is tried in the first and infinity in the second.
    const cv::Point2f eyes[][2] = {{{50, 50}, {50, 50}}, {{nan, 50}, {90, 50}}, {{50, 50}, {90, inf}}};
    for (const auto& e : eyes) {
        EXPECT_EQ(errorOf([&] { qel::lbf::rectFromEyes(params, e[0], e[1], 640, 480); }).code, 0x3153906cu);
    }
}

}  // namespace
