/*
 * Runs the colour pattern, hybrid and hybrid Kalman trackers on synthetic frames, then the
 * occlusion map that is built from good and bad features. A head passes through a tracker by
 * reference, so the tests read its transform, occlusion counters and Kalman pattern after each
 * call. Several tests call a tracker repeatedly on the same heads, which makes the order of calls
 * part of what is checked.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/engine_error.h"
#include "tracker/legacy/scene_frames.h"
#include "tracker/legacy/head_tracking.h"
#include "tracker/planar_transform.h"

using namespace libkoratracker;
namespace fc = facetrackerscommon;
using vultex_test::EngineError;
using vultex_test::errorOf;
using legacy_tracker_test::sceneFrame;
using legacy_tracker_test::shifted;

namespace {

cv::Point2f centreOf(const FaceHead& head) { return fc::transformRotatedRect(head.transform).center; }

}  // namespace

TEST(HeadTrackingMethods, ColourHybridAndKalmanFollowAShiftedScene) {
    const cv::Mat prev = sceneFrame(), cur = shifted(prev, 4, -3);
    struct Case {
        const char* name;
        std::function<void(std::vector<FaceHead>&)> track;
    };
    const Case cases[] = {
        {"colour pattern", [&](std::vector<FaceHead>& h) { trackHeadsColorPattern(prev, cur, h, 1.0f); }},
        {"hybrid", [&](std::vector<FaceHead>& h) { trackHeadsHybrid(prev, cur, h, 1.0f); }},
        {"hybrid Kalman", [&](std::vector<FaceHead>& h) { trackHeadsHybridKalman(prev, cur, h, 1.0f, 5.0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<FaceHead> heads{FaceHead(1, fc::rectToTransform({100, 80, 90, 90}))};
        c.track(heads);
        ASSERT_EQ(heads.size(), 1u);
        // The square starts centred at (145, 125), and the shift (4, -3) takes it to (149, 122).
        EXPECT_LT(cv::norm(centreOf(heads[0]) - cv::Point2f(149, 122)), 1.5);
        EXPECT_EQ(heads[0].occludedFrames, 0);
    }
}

TEST(HeadTrackingMethods, KalmanHeadWhoseObservationIsRefusedCountsAsOccluded) {
    const cv::Mat prev = sceneFrame(), flat(prev.size(), CV_8UC3, cv::Scalar::all(128));
    std::vector<FaceHead> heads{FaceHead(1, fc::rectToTransform({100, 80, 90, 90}))};
    // Tracking between identical frames gives one accepted update, hence version 1. Without this
    // call there would be no learned pattern for the flat frame to contradict.
    trackHeadsHybridKalman(prev, prev, heads, 1.0f, 4.0);  // the pattern is made and learns its residual level
    ASSERT_EQ(heads.size(), 1u);
    ASSERT_TRUE(heads[0].kalmanPattern);
    EXPECT_EQ(heads[0].occludedFrames, 0);
    EXPECT_EQ(heads[0].kalmanPattern->version, 1);
    const cv::Mat before = heads[0].transform.clone();
    // The start of the occlusion is the time of the first refused frame, so it stays 5.0 while the
    // counter goes on to 2. The pattern version stays 1 because refused frames teach it nothing.
    for (double now : {5.0, 6.0}) {
        trackHeadsHybridKalman(prev, flat, heads, 1.0f, now);
        EXPECT_LT(cv::norm(heads[0].transform, before, cv::NORM_INF), 1e-3);  // moved back
    }
    EXPECT_EQ(heads[0].occludedFrames, 2);
    EXPECT_EQ(heads[0].occlusionStart, 5.0);
    EXPECT_EQ(heads[0].kalmanPattern->version, 1);

    // Sides below one pixel or not finite: no motion, no crop.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<FaceHead> degenerate{FaceHead(2, (cv::Mat_<float>(3, 3) << 0.5f, 0, 10, 0, 80, 10, 0, 0, 1)),
                                     FaceHead(3, (cv::Mat_<float>(3, 3) << nan, 0, 10, 0, 80, 10, 0, 0, 1))};
    // Such heads stay in the list and count as occluded, and the call does not throw. NaN needs
    // its own case because each ordered comparison with it is false, so a plain "side < 1" test
    // would let it through.
    trackHeadsHybridKalman(prev, prev, degenerate, 1.0f, 7.0);
    EXPECT_EQ(degenerate[0].occludedFrames, 1);
    EXPECT_EQ(degenerate[1].occludedFrames, 1);
    EXPECT_FALSE(degenerate[0].kalmanPattern);
}

// All the refused calls share one head, so the checks after them would show a change left behind
// by any of them.
TEST(HeadTrackingMethods, FrameChecksComeBeforeAnyHeadChanges) {
    const cv::Mat prev = sceneFrame(), small(100, 100, CV_8UC3, cv::Scalar::all(1)), grey(prev.size(), CV_8UC1);
    std::vector<FaceHead> heads{FaceHead(1, fc::rectToTransform({100, 80, 90, 90}))};
    EXPECT_EQ(errorOf([&] { trackHeadsHybridKalman(prev, small, heads, 1.0f, 0); }),
              (EngineError{0, "Error 'bjHeadTracker::trackHeads_hybridKalman got images of different sizes', error "
                              "code: 0x00000000."}));
    EXPECT_EQ(errorOf([&] { trackHeadsHybridKalman(prev, grey, heads, 1.0f, 0); }),
              (EngineError{0, "Error 'bjHeadTracker::trackHeads_hybridKalman got not CV_8UC3 image', error code: "
                              "0x00000000."}));
    // For the plain hybrid tracker only the exception type is compared, not its text.
    EXPECT_THROW(trackHeadsHybrid(prev, small, heads, 1.0f), std::runtime_error);
    EXPECT_THROW(trackHeadsHybrid(prev, grey, heads, 1.0f), std::runtime_error);
    EXPECT_FALSE(heads[0].kalmanPattern);
    EXPECT_LT(cv::norm(centreOf(heads[0]) - cv::Point2f(145, 125)), 1e-3);

    // The negative x of the first crop is the broken precondition here. The assertion's full
    // message, with its own error code, ends up inside a second error message, which is why the
    // code appears twice.
    cv::Mat mask = cv::Mat::zeros(240, 320, CV_8UC1);
    EXPECT_EQ(errorOf([&] {
                  estimateColorPatternMotion(heads[0].transform, prev, false, prev, mask, cv::Rect(-1, 0, 10, 10),
                                             cv::Rect(0, 0, 10, 10), cv::Rect(0, 0, 5, 5), 0, 1, 20, 30, 1000000, 9,
                                             false, false, true, true, nullptr);
              }),
              (EngineError{0, "Error 'bjAssertion 'cropFirst.x >= 0' failed, error code: 0x00000000.', error code: "
                              "0x00000000."}));
}

TEST(HeadTrackingMethods, OcclusionMapMarksPixelsWhoseTwoNearestFeaturesAreBad) {
    // The flag tells whether a feature is good. The points are (x, y) while at() takes (row,
    // column), so at(0, 4) is x = 4, at distance 4 from (0, 0) and 5 from (9, 0), both bad.
    const std::vector<PatternFeature> features{{{0, 0}, false}, {{9, 0}, false}, {{9, 9}, true}};
    const cv::Mat map = occlusionMapFromFeatures(features, cv::Size(10, 10));
    EXPECT_EQ(map.at<uchar>(0, 4), 255);  // nearest (0, 0) and (9, 0)
    EXPECT_EQ(map.at<uchar>(9, 9), 0);
    // At x = 9, y = 2 the distances are 2 to (9, 0), 7 to (9, 9) and about 9.2 to (0, 0), so a
    // good feature is second and clears the pixel.
    EXPECT_EQ(map.at<uchar>(2, 9), 0);    // (9, 0) then (9, 9)
    EXPECT_EQ(map.at<uchar>(0, 9), 255);  // (9, 0), then (0, 0) before the as near (9, 9)
    // A single bad feature marks nothing, as there is no second one to agree with it.
    EXPECT_EQ(occlusionMapFromFeatures({{{0, 0}, false}}, cv::Size(2, 2)).at<uchar>(1, 1), 0);
    EXPECT_EQ(errorOf([] { occlusionMapFromFeatures({}, cv::Size(2, 2)); }),
              (EngineError{0, "Assertion '!points.empty()' failed, error code: 0x00000000."}));
}
