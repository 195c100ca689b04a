#include "tracker/color_votes.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <opencv2/imgproc.hpp>

using namespace facetrackerscommon;

namespace {

cv::Mat blocks(cv::Size size, int seed) {  // coloured blocks of 3 x 3 pixels
    cv::Mat small(size.height / 3 + 1, size.width / 3 + 1, CV_8UC3);
    cv::RNG rng(seed);
    rng.fill(small, cv::RNG::UNIFORM, 0, 256);
    cv::Mat big;
    cv::resize(small, big, cv::Size(small.cols * 3, small.rows * 3), 0, 0, cv::INTER_NEAREST);
    return big(cv::Rect(cv::Point(0, 0), size)).clone();
}

cv::Mat ones(cv::Size size) { return cv::Mat(size, CV_8UC1, cv::Scalar(1)); }

}  // namespace

TEST(ColorVotes, FindsThePatternsTranslation) {
    const cv::Mat pattern = blocks({26, 26}, 1);
    cv::Mat mask = ones(pattern.size());
    float cost = -1;
    const cv::Matx23f same = trackByColorVotes(0, pattern, mask, {13, 13}, pattern, {0, 0}, pattern.size(), 20, 30,
                                               1000000, 9, false, false, true, true, &cost);
    EXPECT_EQ(same, cv::Matx23f(1, 0, 0, 0, 1, 0));
    EXPECT_EQ(cost, 0.f);

    cv::Mat search = blocks({60, 50}, 2);
    pattern.copyTo(search(cv::Rect(13 + 3, 11 - 2, 26, 26)));  // the pattern's own spot is (13, 11)
    mask = ones(pattern.size());
    const cv::Matx23f moved = trackByColorVotes(0, pattern, mask, {13, 13}, search, {13, 11}, {30, 30}, 20, 30, 1000000,
                                                9, false, false, true, true, &cost);
    EXPECT_EQ(moved, cv::Matx23f(1, 0, 13 + 3, 0, 1, 11 - 2));
    EXPECT_EQ(cost, 0.f);

    // An exact match at the best translation: the random search finds nothing strictly better.
    std::srand(7);
    mask = ones(pattern.size());
    const cv::Matx23f refined = trackByColorVotes(0, pattern, mask, {13, 13}, search, {13, 11}, {30, 30}, 20, 30,
                                                  1000000, 9, false, false, true, false, &cost);
    EXPECT_EQ(refined, moved);
    EXPECT_EQ(cost, 0.f);
}

TEST(ColorVotes, CostsAreRelativeToTheReferenceVotesAndTiesGoToTheFirstCell) {
    // One colour everywhere: every cell in reach of the whole box costs the same.
    const cv::Mat flat(10, 10, CV_8UC3, cv::Scalar(40, 50, 60));
    cv::Mat mask = cv::Mat::zeros(10, 10, CV_8UC1);
    mask(cv::Rect(2, 2, 3, 3)).setTo(1);
    const cv::Mat wide(20, 20, CV_8UC3, cv::Scalar(40, 50, 60));
    float cost = -1;
    // Reference = the pixel count 9; the box (3 x 3 of one colour) finds 9 wherever it fits.
    const cv::Matx23f first = trackByColorVotes(0, flat, mask, {3, 3}, wide, {0, 0}, {10, 10}, 20, 30, 1000000, 0,
                                                true, false, false, true, &cost);
    EXPECT_EQ(first, cv::Matx23f(1, 0, 1 - 3, 0, 1, 1 - 3));  // (0, 0) would cut the box: cell (1, 1) is first
    EXPECT_EQ(cost, 0.f);

    // Without the original votes the reference is the pixel count, so a box holding more of the
    // colour than the cluster's own pixels costs the relative difference.
    cv::Mat patch(3, 3, CV_8UC3, cv::Scalar(40, 50, 60));
    patch.at<cv::Vec3b>(1, 1) = {200, 200, 200};
    cv::Mat ring = cv::Mat::ones(3, 3, CV_8UC1);
    ring.at<uchar>(1, 1) = 0;
    const cv::Mat plain(3, 3, CV_8UC3, cv::Scalar(40, 50, 60));
    trackByColorVotes(0, patch, ring, {1, 1}, plain, {1, 1}, {1, 1}, 20, 30, 1000000, 0, true, false, false, true, &cost);
    EXPECT_FLOAT_EQ(cost, 1.f / 8);
}
