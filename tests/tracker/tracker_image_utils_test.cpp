/*
 * Checks grey conversion, farthest-first point selection, float-to-byte conversion, affine padding
 * and rectangle arithmetic on small inputs whose results can be worked out by hand. The tests
 * share no state and can run in any order. Refusals come in two forms: a size mismatch in copyGray
 * throws std::runtime_error, while convertFloatToByte raises an engine error that errorOf catches
 * and returns for comparison.
 */
#include "tracker/tracker_image_utils.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "support/engine_error.h"

using namespace facetrackerscommon;
using vultex_test::EngineError;
using vultex_test::errorOf;

TEST(TrackerImageUtils, CopyGrayWeighsChannelsAndTruncates) {
    // 37 is four steps of eight plus a tail of five.
    cv::Mat image(3, 37, CV_8UC3);  // a row longer than the eight-pixel steps, with a tail
    cv::randu(image, 0, 256);
    image.at<cv::Vec3b>(0, 0) = {255, 255, 255};
    image.at<cv::Vec3b>(0, 1) = {10, 20, 30};
    cv::Mat gray(image.size(), CV_8UC1);
    copyGray(image, gray);
    EXPECT_EQ(gray.at<uchar>(0, 0), 255);
    // 28 * 10 + 151 * 20 + 77 * 30 = 5610, and 5610 / 256 = 21.9, which truncates to 21. The
    // weights add up to 256, so white stays 255.
    EXPECT_EQ(gray.at<uchar>(0, 1), 21);
    for (int y = 0; y < image.rows; ++y)
        for (int x = 0; x < image.cols; ++x) {
            const cv::Vec3b c = image.at<cv::Vec3b>(y, x);
            ASSERT_EQ(gray.at<uchar>(y, x), (28u * c[0] + 151u * c[1] + 77u * c[2]) >> 8) << x << "," << y;
        }
    cv::Mat wrong(2, 37, CV_8UC1);
    try {
        copyGray(image, wrong);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "gray.size() != image.size() in copyGray in utility");
    }
}

TEST(TrackerImageUtils, ToGraySharesGrayAndBordersCopies) {
    cv::Mat gray(4, 5, CV_8UC1, cv::Scalar(7));
    EXPECT_EQ(toGray(gray).data, gray.data);

    const cv::Mat copy = toGray(gray, true, cv::Size(2, 1));
    EXPECT_NE(copy.data, gray.data);
    EXPECT_EQ(copy.size(), gray.size());
    cv::Size whole;
    cv::Point ofs;
    copy.locateROI(whole, ofs);
    // 5 + 2 * 2 columns by 4 + 2 * 1 rows: the border lies outside the returned view, in the same
    // allocation.
    EXPECT_EQ(whole, cv::Size(9, 6));
    EXPECT_EQ(ofs, cv::Point(2, 1));
    cv::Mat outer = copy;
    outer.adjustROI(1, 1, 2, 2);
    EXPECT_EQ(cv::sum(outer)[0], 7 * 20);  // the border reads 0

    const cv::Mat colour(2, 3, CV_8UC3, cv::Scalar(10, 20, 30));
    const cv::Mat converted = toGray(colour);
    EXPECT_EQ(converted.type(), CV_8UC1);
    EXPECT_EQ(cv::countNonZero(converted != 21), 0);
}

TEST(TrackerImageUtils, SelectSpreadPointsTakesFarthestFirstDownToTheMinimumDistance) {
    struct Case {
        std::vector<cv::Point2f> candidates, selected;
        int target;
        float minDistance;
        std::vector<cv::Point2f> expected;
    };
    // A distance equal to the minimum is accepted, and a target already met adds nothing. In the
    // fourth case the distances to (0, 0) are 1, 10, 4 and 3, so (10, 0) goes first. The target
    // counts the points selected beforehand.
    const std::vector<Case> cases{
        {{{0, 0}, {0.105f, 0}}, {}, 25, 0.105f, {{0, 0}, {0.105f, 0}}},
        {{{0, 0}, {0.104f, 0}}, {}, 25, 0.105f, {{0, 0}}},
        {{{5, 5}}, {{0, 0}, {1, 1}}, 2, 0, {{0, 0}, {1, 1}}},
        // Distance to the selection first, then to every new point; ties go to the lower index.
        {{{1, 0}, {10, 0}, {4, 0}, {-3, 0}}, {{0, 0}}, 4, 0, {{0, 0}, {10, 0}, {4, 0}, {-3, 0}}},
        {{{2, 0}, {-2, 0}, {1, 0}}, {{0, 0}}, 3, 0, {{0, 0}, {2, 0}, {-2, 0}}},
    };
    for (const Case& c : cases) {
        std::vector<cv::Point2f> selected = c.selected;
        selectSpreadPoints(c.candidates, c.target, selected, c.minDistance);
        EXPECT_EQ(selected, c.expected);
    }
}

TEST(TrackerImageUtils, ConvertFloatToByteTruncatesAndRefusesOtherDepths) {
    const cv::Mat from = (cv::Mat_<float>(1, 4) << 0.f, 1.9f, 254.99f, 255.f);
    cv::Mat to;
    convertFloatToByte(from, to);
    EXPECT_EQ(to.type(), CV_8UC1);
    // Rounding would give 2 and 255 for the middle values.
    EXPECT_EQ(cv::countNonZero(to != (cv::Mat_<uchar>(1, 4) << 0, 1, 254, 255)), 0);
    const EngineError refused{0, "Assertion '!from.empty() && from.depth() == 5' failed, error code: 0x00000000."};
    EXPECT_EQ(errorOf([&] { convertFloatToByte(cv::Mat(), to); }), refused);
    EXPECT_EQ(errorOf([&] { convertFloatToByte(cv::Mat(2, 2, CV_64F), to); }), refused);
}

TEST(TrackerImageUtils, AffineTo3x3AndRectangles) {
    const cv::Mat full = affineTo3x3((cv::Mat_<float>(2, 3) << 1, 2, 3, 4, 5, 6));
    EXPECT_EQ(cv::countNonZero(full != (cv::Mat_<float>(3, 3) << 1, 2, 3, 4, 5, 6, 0, 0, 1)), 0);

    // Disjoint rectangles keep the larger left and top edges, with the size held at zero.
    EXPECT_EQ(intersectRects({0, 0, 10, 10}, {20, 20, 5, 5}), cv::Rect(20, 20, 0, 0));
    EXPECT_EQ(intersectRects({0, 0, 10, 10}, {5, 2, 10, 3}), cv::Rect(5, 2, 5, 3));
    // The empty rectangle still counts through its corner: 10 to 25 is 15.
    EXPECT_EQ(uniteRects({10, 10, 0, 0}, {20, 20, 5, 5}), cv::Rect(10, 10, 15, 15));
    cv::Rect r(10, 10, 4, 6);
    EXPECT_EQ(growRect(r, 2), cv::Rect(8, 8, 8, 10));
    EXPECT_EQ(r, cv::Rect(8, 8, 8, 10));
    // Starts from the rectangle already grown in place by the call above.
    EXPECT_EQ(growRect(r, -1), cv::Rect(9, 9, 6, 8));
}
