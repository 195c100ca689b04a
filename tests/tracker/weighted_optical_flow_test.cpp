/*
 * Checks a pyramidal Lucas-Kanade tracker whose window pixels carry weights, either from a cone or
 * from regions given as affine matrices. With unit weights it is compared with OpenCV's own flow;
 * its vector kernels are compared with the scalar ones; and synthetic shifts give known answers.
 * Further tests cover the parts it is built from: the region weight map, the halving filter and
 * the pyramid builder. The switches for weights and kernels are global to the process, so tests
 * set them through a scoped guard, and tests that use them must not run concurrently in one
 * process.
 */
#include "tracker/weighted_optical_flow.h"

#include <gtest/gtest.h>

#include <opencv2/features2d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "support/engine_error.h"
#include "support/opencv_examples.h"
#include "tracker/flow_testing.h"
#include "tracker/tracker_test_images.h"

using namespace facetrackerscommon;
using vultex_test::EngineError;
using vultex_test::errorOf;

namespace {

// Restores the process-wide switches at the end of a test.
struct FlowSwitches {
    // Sets both switches at once, so a test states its full configuration in one line.
    FlowSwitches(bool unitWeights, bool scalar) {
        flow_testing::setUnitWindowWeights(unitWeights);
        flow_testing::setScalarKernels(scalar);
    }
    // Puts both switches back to false, not to the values found earlier. Guards therefore must not
    // be nested: the end of an inner one would also undo the outer one.
    ~FlowSwitches() {
        flow_testing::setUnitWindowWeights(false);
        flow_testing::setScalarKernels(false);
    }
};

// Finds FAST corners with threshold 10 on a grey version of the image and keeps those with the
// strongest response.
std::vector<cv::Point2f> strongestCorners(const cv::Mat& image, int count) {
    cv::Mat gray = image;
    if (image.channels() == 3) cv::cvtColor(image, gray, cv::COLOR_BGR2GRAY);
    std::vector<cv::KeyPoint> keypoints;
    cv::FAST(gray, keypoints, 10);
    cv::KeyPointsFilter::retainBest(keypoints, count);
    std::vector<cv::Point2f> points;
    cv::KeyPoint::convert(keypoints, points);
    // retainBest may keep more than count when responses tie at the cut. The minimum stops resize
    // from padding a short list with points at (0, 0).
    points.resize(std::min<std::size_t>(points.size(), count));
    return points;
}

// Outputs of one run; entry i of each vector belongs to input point i.
struct Flow {
    std::vector<cv::Point2f> next;
    std::vector<uchar> status;
    std::vector<float> err;
};

// Runs the tracker with a top pyramid level of 3 and at most 30 iterations, stopping early at
// steps below 0.01. These equal OpenCV's default criteria, which the comparison with
// calcOpticalFlowPyrLK relies on. The inputs may be plain images or ready pyramids.
Flow weightedFlow(cv::InputArray prev, cv::InputArray next, const std::vector<cv::Point2f>& points, cv::Size win,
                  const std::vector<cv::Mat>& regions = {}, int flags = 0) {
    Flow f;
    calcWeightedOpticalFlowPyrLK(prev, next, regions, points, f.next, f.status, f.err, win, 3,
                                 cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 30, 0.01), flags);
    return f;
}

using tracker_test::shifted;
using tracker_test::texture;

}  // namespace

TEST(WeightedOpticalFlow, WithUnitWeightsFollowsOpenCVsFlowOnTheExampleSequences) {
    VULTEX_OPENCV_EXAMPLE_OR_SKIP(basketball1, "basketball1.png");
    VULTEX_OPENCV_EXAMPLE_OR_SKIP(basketball2, "basketball2.png");
    VULTEX_OPENCV_EXAMPLE_OR_SKIP(whale1, "rubberwhale1.png");
    VULTEX_OPENCV_EXAMPLE_OR_SKIP(whale2, "rubberwhale2.png");
    // OpenCV weighs all window pixels alike, so the comparison only makes sense with unit weights.
    FlowSwitches unit(true, false);
    const std::vector<std::tuple<std::string, std::string, int>> sequences{
        {basketball1, basketball2, cv::IMREAD_GRAYSCALE}, {whale1, whale2, cv::IMREAD_COLOR}};
    for (const auto& [first, second, mode] : sequences) {
        const cv::Mat prev = cv::imread(first, mode), next = cv::imread(second, mode);
        ASSERT_FALSE(prev.empty());
        const std::vector<cv::Point2f> points = strongestCorners(prev, 1000);
        ASSERT_EQ(points.size(), 1000u);
        for (int window : {12, 16}) {
            const cv::Size win(window, window);
            std::vector<cv::Mat> prevPyr, nextPyr;
            // Both trackers get the same levels, so a difference in how they halve images cannot
            // affect the result. The last argument leaves derivatives out, so the vectors hold
            // images only.
            cv::buildOpticalFlowPyramid(prev, prevPyr, win, 3, false);
            cv::buildOpticalFlowPyramid(next, nextPyr, win, 3, false);
            std::vector<cv::Point2f> expected;
            std::vector<uchar> expectedStatus;
            std::vector<float> expectedErr;
            cv::calcOpticalFlowPyrLK(prevPyr, nextPyr, points, expected, expectedStatus, expectedErr, win, 3);
            const Flow actual = weightedFlow(prevPyr, nextPyr, points, win);
            int agreeing = 0, followed = 0;
            for (std::size_t i = 0; i < points.size(); ++i) {
                followed += expectedStatus[i];
                // A point agrees when both trackers give the same status and, if it was followed,
                // positions at most 0.01 pixels apart. The position of a lost point is not
                // compared.
                agreeing += actual.status[i] == expectedStatus[i] &&
                            (!expectedStatus[i] || cv::norm(actual.next[i] - expected[i]) <= 0.01);
            }
            // Allows five of the 1000 points to differ.
            EXPECT_GE(agreeing, 995) << first << ", window " << window;
            // Without this, two trackers that lost nearly every point would pass as agreeing.
            EXPECT_GT(followed, 900) << first << ", window " << window;
        }
    }
}

TEST(WeightedOpticalFlow, VectorKernelsEqualTheScalarReference) {
    const cv::Size win(13, 13);
    for (int type : {CV_8UC1, CV_8UC3}) {
        const cv::Mat prev = texture({97, 83}, type, 3);
        const cv::Mat next = shifted(prev, 1.7f, -2.3f);
        std::vector<cv::Point2f> points;
        cv::RNG rng(5);
        // The range goes past the 97 x 83 image on every side, so windows that cross the border or
        // start outside it are compared too.
        for (int i = 0; i < 200; ++i) points.emplace_back(rng.uniform(-5.f, 102.f), rng.uniform(-5.f, 88.f));
        const std::vector<cv::Mat> regions{(cv::Mat_<float>(2, 3) << 40, 8, 20, -6, 45, 15)};
        // The empty set uses the default window weights, the other one the weights of a skewed
        // region.
        for (const auto& regionSet : {std::vector<cv::Mat>{}, regions}) {
            Flow vector, scalar;
            std::vector<cv::Mat> vectorPyr, scalarPyr;
            {
                // Each run has its own block, so the first guard has ended before the second one
                // sets its switches.
                FlowSwitches s(false, false);
                vector = weightedFlow(prev, next, points, win, regionSet);
                buildLinearOpticalFlowPyramid(prev, vectorPyr, win, 3);
            }
            {
                FlowSwitches s(false, true);
                scalar = weightedFlow(prev, next, points, win, regionSet);
                buildLinearOpticalFlowPyramid(prev, scalarPyr, win, 3);
            }
            // Exact equality, also for floats: the vector code must give bit-for-bit equivalent
            // results, so a change to one kernel's order of operations has to be matched in the
            // other.
            EXPECT_EQ(vector.next, scalar.next);
            EXPECT_EQ(vector.status, scalar.status);
            EXPECT_EQ(vector.err, scalar.err);
            // Makes sure the equality is not reached by losing almost all points.
            EXPECT_GT(cv::countNonZero(vector.status), 20);
            ASSERT_EQ(vectorPyr.size(), scalarPyr.size());
            for (std::size_t l = 0; l < vectorPyr.size(); ++l)
                EXPECT_EQ(cv::norm(vectorPyr[l], scalarPyr[l], cv::NORM_INF), 0);
        }
    }
}

TEST(WeightedOpticalFlow, FollowsAShiftWithConeAndRegionWeights) {
    const cv::Mat prev = texture({160, 120}, CV_8UC1, 7);
    const cv::Mat next = shifted(prev, 2.5f, -1.25f);
    const std::vector<cv::Point2f> points{{60, 50}, {80, 70}, {100, 40}};
    // The matrix maps the unit square onto the region: here x from 40 to 120 and y from 20 to 90,
    // centred at (80, 55). All three points lie well inside. This one is 3 x 3, while other tests
    // pass 2 x 3 matrices.
    const std::vector<cv::Mat> head{(cv::Mat_<float>(3, 3) << 80, 0, 40, 0, 70, 20, 0, 0, 1)};
    for (const auto& regions : {std::vector<cv::Mat>{}, head}) {
        const Flow f = weightedFlow(prev, next, points, {13, 13}, regions);
        for (std::size_t i = 0; i < points.size(); ++i) {
            EXPECT_EQ(f.status[i], 1);
            // The content moved by (2.5, -1.25), so each point should be found at its old place
            // plus that shift. The tolerance of 0.1 covers interpolation.
            EXPECT_NEAR(f.next[i].x, points[i].x + 2.5f, 0.1);
            EXPECT_NEAR(f.next[i].y, points[i].y - 1.25f, 0.1);
        }
    }
    // Identical frames: the points stay, with no error.
    const Flow same = weightedFlow(prev, prev, points, {13, 13});
    // Compared exactly, as the first estimate is already the answer and no step may move it.
    EXPECT_EQ(same.next, points);
    EXPECT_EQ(same.status, std::vector<uchar>(3, 1));
    EXPECT_EQ(same.err, std::vector<float>(3, 0.f));
}

TEST(WeightedOpticalFlow, PointsWithoutTextureOrWeightAreLost) {
    cv::Mat prev = texture({160, 120}, CV_8UC1, 9);
    prev(cv::Rect(100, 60, 50, 50)).setTo(90);  // a flat patch
    // One point on texture, one in the middle of the flat patch and one outside the image. At full
    // size the 13-pixel window around (125, 85) covers x 119 to 131 and y 79 to 91, all inside the
    // patch, so it has no gradient to solve with.
    const std::vector<cv::Point2f> points{{40, 40}, {125, 85}, {-40, 10}};
    const Flow plain = weightedFlow(prev, prev, points, {13, 13});
    EXPECT_EQ(plain.status, (std::vector<uchar>{1, 0, 0}));
    EXPECT_EQ(plain.err[2], 0.f);

    // With a head region around the first point only, the textured point at (40, 100) has no weight.
    const std::vector<cv::Mat> head{(cv::Mat_<float>(2, 3) << 30, 0, 25, 0, 30, 25)};
    const Flow masked = weightedFlow(prev, prev, {{40, 40}, {40, 100}}, {13, 13}, head);
    EXPECT_EQ(masked.status, (std::vector<uchar>{1, 0}));

    // The minimum eigenvalues replace the error on request.
    const Flow eig = weightedFlow(prev, prev, points, {13, 13}, {}, cv::OPTFLOW_LK_GET_MIN_EIGENVALS);
    EXPECT_GT(eig.err[0], 1e-3f);
    // A flat window has zero gradients, hence a zero eigenvalue.
    EXPECT_EQ(eig.err[1], 0.f);
}

TEST(WeightedOpticalFlow, RegionWeightsCombineByMaximum) {
    const cv::Size win(4, 4);
    // A 60 x 40 image with a border of one window size, 4, on each side. Image pixel (x, y) is
    // therefore at row y + 4, column x + 4, which explains the offsets below.
    cv::Mat map(40 + 8, 60 + 8, CV_32F);
    // Two squares of side 20 with corners at (5, 5) and (15, 5), so their centres are (15, 15) and
    // (25, 15) and they overlap between x 15 and 25.
    const cv::Mat a = (cv::Mat_<float>(2, 3) << 20, 0, 5, 0, 20, 5), b = (cv::Mat_<float>(2, 3) << 20, 0, 15, 0, 20, 5);
    fillRegionWeights({a}, map, 0, win);
    const cv::Mat one = map.clone();
    EXPECT_FLOAT_EQ(one.at<float>(15 + 4, 15 + 4), 1.f);  // the centre
    EXPECT_FLOAT_EQ(one.at<float>(15 + 4, 25 + 4), 0.f);  // half a side away: radius 0.5
    EXPECT_FLOAT_EQ(one.at<float>(3, 3), 0.f);
    fillRegionWeights({a, b}, map, 0, win);
    cv::Mat alone;
    // The clone gives alone its own storage of the right size. A plain assignment would share
    // pixels with map and overwrite the combined weights compared below.
    fillRegionWeights({b}, alone = map.clone(), 0, win);
    cv::Mat expected;
    cv::max(one, alone, expected);
    EXPECT_EQ(cv::norm(map, expected, cv::NORM_INF), 0);
    // x = 20 is midway between the centres. In unit coordinates the offsets are 5 / 20 = 0.25 and
    // 8 / 20 = 0.4, so the radius is about 0.472, just inside the limit of 0.5.
    EXPECT_NEAR(map.at<float>(23 + 4, 20 + 4), 0.25143f, 1e-4);  // both regions give it this weight

    // Level 1 halves the region; a region with an axis of length 0 adds nothing.
    fillRegionWeights({a}, map, 1, win);
    // The centre (15, 15) becomes (7.5, 7.5) at this level, and pixel (7, 7) still has full
    // weight. The halved region ends at 12.5, so (15, 15) now lies outside.
    EXPECT_FLOAT_EQ(map.at<float>(7 + 4, 7 + 4), 1.f);
    EXPECT_FLOAT_EQ(map.at<float>(15 + 4, 15 + 4), 0.f);
    fillRegionWeights({(cv::Mat_<float>(2, 3) << 20, 0, 5, 0, 0, 5)}, map, 0, win);
    // The map held the level 1 weights before this call, so a zero count also shows that old
    // contents are cleared.
    EXPECT_EQ(cv::countNonZero(map), 0);
}

TEST(WeightedOpticalFlow, LinearPyrDownIsTheFloorMean) {
    for (int type : {CV_8UC1, CV_8UC3})
        for (bool scalar : {false, true}) {
            FlowSwitches s(false, scalar);
            const cv::Mat src = texture({37, 9}, type, 11);
            // Both source sizes are odd: 37 x 9 gives 18 x 4, and the last column and row are left
            // out.
            cv::Mat dst(4, 18, type);
            linearPyrDown(src, dst);
            const int cn = src.channels();
            for (int y = 0; y < dst.rows; ++y)
                for (int x = 0; x < dst.cols * cn; ++x) {
                    // x counts channel values, not pixels. With three channels, x = 7 is channel 1
                    // of pixel 2, so sx = 2 * 2 * 3 + 1 = 13, and its right neighbour is at 13 + 3
                    // = 16.
                    const int c = x % cn, sx = 2 * (x / cn) * cn + c;
                    const uchar* r0 = src.ptr(2 * y);
                    const uchar* r1 = src.ptr(2 * y + 1);
                    // Integer division drops the remainder: a sum of 3 gives 0, where rounding
                    // would give 1.
                    ASSERT_EQ(dst.ptr(y)[x], (r0[sx] + r0[sx + cn] + r1[sx] + r1[sx + cn]) / 4) << x << "," << y;
                }
        }
    cv::Mat dst(2, 3, CV_8UC1);
    EXPECT_NO_THROW(linearPyrDown(cv::Mat(5, 7, CV_8UC1, cv::Scalar(1)), dst));
    struct Refusal {
        cv::Mat src, dst;
        std::string check;
    };
    // For a source of 7 columns and 5 rows, twice the target must lie in 5..7 and 3..5. Four
    // columns give 8, and one row gives 2, so both fail. The type checks appear as expanded CV_8UC
    // macros, where (1)-1 means one channel and (3)-1 three; the 16-bit source is reported by the
    // three-channel check.
    const std::vector<Refusal> refusals{
        {cv::Mat(5, 7, CV_8UC1), cv::Mat(2, 4, CV_8UC1), "_dst.cols * 2 >= _src.cols - 2 && _dst.cols * 2 <= _src.cols"},
        {cv::Mat(5, 7, CV_8UC1), cv::Mat(1, 3, CV_8UC1), "_dst.rows * 2 >= _src.rows - 2 && _dst.rows * 2 <= _src.rows"},
        {cv::Mat(5, 7, CV_8UC1), cv::Mat(2, 3, CV_8UC3), "_dst.type() == (((0) & ((1 << 3) - 1)) + (((1)-1) << 3))"},
        {cv::Mat(5, 7, CV_8UC3), cv::Mat(2, 3, CV_8UC1), "_dst.type() == (((0) & ((1 << 3) - 1)) + (((3)-1) << 3))"},
        {cv::Mat(5, 7, CV_16UC1), cv::Mat(2, 3, CV_16UC1), "_src.type() == (((0) & ((1 << 3) - 1)) + (((3)-1) << 3))"},
    };
    for (const Refusal& r : refusals) {
        // The cases are const, but the target is an output argument, so a separate header is
        // needed.
        cv::Mat out = r.dst;
        EXPECT_EQ(errorOf([&] { linearPyrDown(r.src, out); }),
                  (EngineError{0, "Assertion '" + r.check + "' failed, error code: 0x00000000."}));
    }
}

TEST(WeightedOpticalFlow, PyramidLevelsHalveWithTruncationWhileAboveTheWindow) {
    std::vector<cv::Mat> pyramid;
    // Returns the index of the top level, not the count, so 3 goes with four images. 641 / 2
    // truncates to 320, where OpenCV's own pyramid would round up to 321.
    EXPECT_EQ(buildLinearOpticalFlowPyramid(cv::Mat(480, 641, CV_8UC1, cv::Scalar(3)), pyramid, {12, 12}, 3), 3);
    ASSERT_EQ(pyramid.size(), 4u);
    EXPECT_EQ(pyramid[1].size(), cv::Size(320, 240));
    EXPECT_EQ(pyramid[3].size(), cv::Size(80, 60));
    for (const cv::Mat& level : pyramid) {
        cv::Size whole;
        cv::Point ofs;
        level.locateROI(whole, ofs);
        // Every level carries a border of one window size on each side, reachable through its
        // parent matrix, so windows that cross the image edge stay in allocated memory.
        EXPECT_EQ(ofs, cv::Point(12, 12));
        EXPECT_EQ(whole, level.size() + cv::Size(24, 24));
    }
    // Halving 25 gives 12, which is not larger than the window, so only the base level remains.
    EXPECT_EQ(buildLinearOpticalFlowPyramid(cv::Mat(25, 25, CV_8UC1), pyramid, {12, 12}, 3), 0);
    EXPECT_EQ(pyramid.size(), 1u);

    // A region of a matrix with room for the window is used in place.
    cv::Mat big(100, 100, CV_8UC1, cv::Scalar(0));
    // 20 pixels are free on every side, more than the 12 needed. Level 0 then shares the caller's
    // pixels, and its border holds the surrounding image content.
    const cv::Mat roi = big(cv::Rect(20, 20, 60, 60));
    buildLinearOpticalFlowPyramid(roi, pyramid, {12, 12}, 1);
    EXPECT_EQ(pyramid[0].data, roi.data);
}

TEST(WeightedOpticalFlow, RefusesBadArgumentsAndBorderlessPyramids) {
    const cv::Mat image = texture({64, 48}, CV_8UC1, 1);
    const std::vector<cv::Point2f> points{{20, 20}};
    std::vector<cv::Point2f> next;
    std::vector<uchar> status;
    const auto failure = [](const std::string& check) {
        return EngineError{0, "Assertion '" + check + "' failed, error code: 0x00000000."};
    };
    EXPECT_EQ(errorOf([&] {
                  // A window side must be at least 3; here the width is 2.
                  calcWeightedOpticalFlowPyrLK(image, image, {}, points, next, status, cv::noArray(), {2, 13});
              }),
              failure("maxLevel >= 0 && winSize.width > 2 && winSize.height > 2"));
    EXPECT_EQ(errorOf([&] {
                  // Points must be 32-bit floats (depth 5). For doubles checkVector returns -1,
                  // which fails the check.
                  calcWeightedOpticalFlowPyrLK(image, image, {}, std::vector<cv::Point2d>{{1, 1}}, next, status,
                                               cv::noArray());
              }),
              failure("(npoints = prevPtsMat.checkVector(2, 5, true)) >= 0"));
    // With OPTFLOW_USE_INITIAL_FLOW the output vector is also an input and must hold one start
    // position per point; an empty one is refused.
    std::vector<cv::Point2f> tooFew;
    EXPECT_EQ(errorOf([&] {
                  calcWeightedOpticalFlowPyrLK(image, image, {}, points, tooFew, status, cv::noArray(), {13, 13}, 3,
                                               cv::TermCriteria(), cv::OPTFLOW_USE_INITIAL_FLOW);
              }),
              failure("nextPtsMat.checkVector(2, 5, true) == npoints"));
    EXPECT_EQ(errorOf([&] {
                  calcWeightedOpticalFlowPyrLK(image, cv::Mat(48, 64, CV_8UC3), {}, points, next, status, cv::noArray());
              }),
              failure("prevPyr[level].type() == nextPyr[level].type()"));
    EXPECT_EQ(errorOf([&] {
                  calcWeightedOpticalFlowPyrLK(cv::Mat(48, 64, CV_16UC1), image, {}, points, next, status,
                                               cv::noArray());
              }),
              failure("img.depth() == 0 && winSize.width > 2 && winSize.height > 2"));

    // A pyramid whose levels lack the window's border would be read outside its memory.
    std::vector<cv::Mat> bare{image.clone()};
    EXPECT_EQ(errorOf([&] { calcWeightedOpticalFlowPyrLK(bare, image, {}, points, next, status, cv::noArray()); }).code,
              0u);
    EXPECT_TRUE(errorOf([&] { calcWeightedOpticalFlowPyrLK(bare, image, {}, points, next, status, cv::noArray()); }).raised);
    EXPECT_TRUE(errorOf([&] {
                    // A region must have at least the two rows of an affine matrix.
                    calcWeightedOpticalFlowPyrLK(image, image, {cv::Mat(1, 3, CV_32F)}, points, next, status,
                                                 cv::noArray());
                }).raised);

    // No points: the outputs are released.
    next.assign(3, {});
    status.assign(3, 1);
    calcWeightedOpticalFlowPyrLK(image, image, {}, std::vector<cv::Point2f>{}, next, status, cv::noArray());
    EXPECT_TRUE(next.empty());
    EXPECT_TRUE(status.empty());
}
