/*
 * Checks Lucas-Kanade head tracking and the head search rectangle against answers worked out by
 * hand. The first test moves a partly textured frame by a fixed offset, and heads must move with
 * it or vanish where nothing can be followed. The second needs no image, as the rectangle comes
 * from a head's transform and motion alone.
 */
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "tracker/legacy/head_search.h"
#include "tracker/legacy/head_tracking.h"
#include "tracker/legacy/scene_frames.h"
#include "tracker/planar_transform.h"

using namespace libkoratracker;
namespace fc = facetrackerscommon;

namespace {

// Smoothed noise on the left, flat grey on the right.
cv::Mat texturedFrame() {
    cv::Mat frame(240, 320, CV_8UC3, cv::Scalar::all(100));
    cv::Mat noise(240, 200, CV_8UC3);
    cv::RNG(3).fill(noise, cv::RNG::UNIFORM, 0, 256);
    cv::GaussianBlur(noise, noise, cv::Size(5, 5), 1.5);
    noise.copyTo(frame(cv::Rect(0, 0, 200, 240)));
    return frame;
}

using legacy_tracker_test::shifted;

}  // namespace

TEST(HeadTrackingLK, FollowsTexturedHeadsAndErasesHeadsWithoutFeatures) {
    std::vector<FaceHead> none;
    trackHeadsLK(cv::Mat(), cv::Mat(), none, 0.09375f);  // reads neither frame

    // Head 2 spans x 220 to 300, past the noise that ends at column 200, so it has no features to
    // follow. The survivors keep their order.
    const cv::Mat prev = texturedFrame(), cur = shifted(prev, 3, -2);
    std::vector<FaceHead> heads{FaceHead(1, fc::rectToTransform({40, 60, 80, 80})),
                                FaceHead(2, fc::rectToTransform({220, 60, 80, 80})),
                                FaceHead(3, fc::rectToTransform({100, 140, 60, 60}))};
    trackHeadsLK(prev, cur, heads, 0.09375f);
    ASSERT_EQ(heads.size(), 2u);
    EXPECT_EQ(heads[0].id, 1);
    EXPECT_EQ(heads[1].id, 3);
    // Centre (80, 100) moved by (3, -2) gives (83, 98).
    EXPECT_LT(cv::norm(fc::transformRotatedRect(heads[0].transform).center - cv::Point2f(83, 98)), 0.3);
    EXPECT_LT(cv::norm(fc::transformRotatedRect(heads[1].transform).center - cv::Point2f(133, 168)), 0.3);
    EXPECT_LT(cv::norm(heads[0].motion, cv::Mat(cv::Matx33f(1, 0, 3, 0, 1, -2, 0, 0, 1)), cv::NORM_INF), 0.3);
    EXPECT_FALSE(heads[0].points.empty());
}

TEST(HeadTrackingLK, SearchRectangleHoldsTheHeadAndItsPredictedPlace) {
    FaceHead head(1, fc::rectToTransform({40, 60, 80, 80}), (cv::Mat_<float>(3, 3) << 1, 0, 10, 0, 1, -4, 0, 0, 1));
    EXPECT_EQ(headSearchRect(head, 5, false, false), cv::Rect(35, 55, 91, 91));
    // The predicted place is x 50 to 130, y 56 to 136. Joined with the head and widened by 5, it
    // runs from 35 to 135 and 51 to 145, both ends counted.
    EXPECT_EQ(headSearchRect(head, 5, true, false), cv::Rect(35, 51, 101, 95));
    EXPECT_EQ(headSearchRect(head, 0, true, true), cv::Rect(80, 96, 12, 6));
    EXPECT_FLOAT_EQ(headSize(fc::rectToTransform({0, 0, 30, 50})), 50);
}
