/*
 * Follows a single face record from its creation out of a detection to later frames, and checks
 * the motion mask on its own. The fitter is a double that puts a known shape exactly where it is
 * asked to, so expected positions can be calculated from the rectangles and shifts. createState
 * makes the record for one frame; track estimates the shift to the next frame itself, while refit
 * is handed the shift. A record belongs to the frame it was made on, so the first frame passed
 * with it must carry the same frame_id.
 */
#include "tracker/fda/face_state_tracker.h"

#include <gtest/gtest.h>

#include "support/engine_error.h"
#include "tracker/fda/fda_test_support.h"
#include "tracker/motion_mask.h"

using namespace qel::fdatracker;
using fda_test::PlacingFitter;
using vultex_test::EngineError;
using vultex_test::errorOf;

using tracker_test::shifted;

TEST(FdaFaceStateTracker, RectFromPointsRecoversThePlacementOfTheMeanShape) {
    PlacingFitter fitter;
    const cv::RotatedRect truth({130, 95}, {70, 70}, 12);
    const auto placed = fitter.fit(imaget::fromMat(cv::Mat(240, 320, CV_8UC3), false, true), truth,
                                   qel::fitter::QelKeyPoints(), qel::fitter::ShapePose())
                            .dynamicCast<qel::fitter::CNNFitterBase::Shape>();
    // The same points, but fitted "in" another rectangle: the fit moves to the points.
    const qel::fitter::CNNFitterBase::Shape shape(cv::RotatedRect({120, 100}, {60, 60}, 0), placed->getPoints(),
                                                  qel::fitter::ShapePose(), placed->points_visibility, cv::Point3f(),
                                                  cv::Point3f(), 0, 0.9f);
    // The shape claims a rectangle at (120, 100) with side 60, yet the result has to match the one
    // its points were placed in. This shows that centre, size and angle are recovered from the
    // points.
    const cv::RotatedRect r = rectFromPoints(shape, fitter.getFitterParams());
    EXPECT_NEAR(r.center.x, 130, 0.05);
    EXPECT_NEAR(r.center.y, 95, 0.05);
    EXPECT_NEAR(r.size.height, 70, 0.05);
    // The recovered rectangle is not square: its height is the 70 of the true one, and its width
    // is 0.8 of that, 56.
    EXPECT_NEAR(r.size.width, 56, 0.05);
    EXPECT_NEAR(r.angle, 12, 0.01);
}

TEST(FdaFaceStateTracker, BothShiftEstimatesFollowAMovedFrame) {
    const cv::Mat first = fda_test::texture({320, 240}, 2);
    // The picture moves 6 pixels right and 4 up, which is the shift both estimates must report.
    const cv::Mat second = shifted(first, 6, -4);
    for (bool legacy : {false, true}) {
        auto fitter = cv::makePtr<PlacingFitter>();
        const FaceStateTracker tracker(fitter, legacy);
        const TrackingSettings settings;
        std::int32_t next = 0;
        const Frame f0 = fda_test::frameOf(first, 0), f1 = fda_test::frameOf(second, 1);
        const FaceState born = tracker.createState(next, settings, fda_test::detection({120, 80, 70, 70}), f0);
        // Everything below is measured against this record, so the test stops here if the face
        // could not be created.
        ASSERT_FALSE(born.tracker_fail);
        const FaceState moved = tracker.track(settings, f0, f1, born);
        // Colour votes find the shift to within one cell of their 26 x 26 grid.
        const double tolerance = legacy ? born.tracking_rect.size.height / 26 : 0.3;
        EXPECT_NEAR(moved.rect.center.x - born.rect.center.x, 6, tolerance) << legacy;
        EXPECT_NEAR(moved.rect.center.y - born.rect.center.y, -4, tolerance) << legacy;
        EXPECT_EQ(moved.id, born.id);
        EXPECT_EQ(moved.frame_id, 1);
        // A hard cut to another picture ends the face's track where the flow estimates the shift.
        const FaceState cut = tracker.track(settings, f0, fda_test::frameOf(fda_test::texture({320, 240}, 9), 1), born);
        // The replaced picture has the same frame id as the shifted one, so only its content
        // differs. The flow gives the face up, whereas the colour votes still settle on some place
        // and leave the face alive.
        EXPECT_EQ(cut.tracker_fail, !legacy) << legacy;
    }
}

TEST(FdaFaceStateTracker, CountersLostFacesAndChecks) {
    auto fitter = cv::makePtr<PlacingFitter>();
    const FaceStateTracker tracker(fitter, false);
    TrackingSettings settings;
    settings.fda_disable_tracking_phase1 = true;
    const cv::Mat image = fda_test::texture({320, 240}, 3);
    const Frame f0 = fda_test::frameOf(image, 0), f1 = fda_test::frameOf(image, 1);
    std::int32_t next = 5;
    // A centre exactly at x = cols fails without fitting.
    const FaceState outside = tracker.createState(next, settings, fda_test::detection({300, 40, 40, 40}), f0);
    // The detection starts at x = 300 and is 40 wide, so its centre is at 320, one past the last
    // column 319.
    EXPECT_TRUE(outside.tracker_fail);
    EXPECT_FALSE(outside.shape);
    // A failed record still carries an id, here the counter's starting value 5.
    EXPECT_EQ(outside.id, 5);
    // The position is rejected before the fitter is called, so no fit is counted.
    EXPECT_EQ(fitter->fits, 0);

    FaceState state = tracker.createState(next, settings, fda_test::detection({120, 80, 60, 60}), f0);
    // No score function is set yet, so the fitter reports its default of 0.99.
    EXPECT_TRUE(state.good);
    fitter->score_of = [](const auto&, const auto&) { return 0.2f; };  // below the continue threshold
    const FaceState bad = tracker.refit(settings, f0, f1, state, {3, 1});
    EXPECT_EQ(bad.bad_count, 1);
    EXPECT_EQ(bad.weak_count, 1);
    // was_good keeps the memory of the earlier good frame although the new fit is bad.
    EXPECT_TRUE(bad.was_good);
    EXPECT_EQ(bad.rect.size, state.rect.size);
    // After the bad fit, both rectangles are the old ones moved by the given shift of (3, 1), with
    // the size of rect unchanged.
    EXPECT_EQ(bad.rect.center, state.rect.center + cv::Point2f(3, 1));
    EXPECT_EQ(bad.tracking_rect.center, state.tracking_rect.center + cv::Point2f(3, 1));

    // The optical flow's lost value fails the face, whatever the frame size.
    const FaceState lost = tracker.refit(settings, f0, f1, state, {10000, 10000});
    EXPECT_TRUE(lost.tracker_fail);

    // The frame id 0 matches the record's frame, so the single-channel picture is what makes the
    // call fail.
    const Frame gray = {imaget::fromMat(cv::Mat(240, 320, CV_8UC1, cv::Scalar(9)), false, true), 0, 0};
    settings.fda_disable_tracking_phase1 = false;
    EXPECT_EQ(errorOf([&] { tracker.track(settings, gray, f1, state); }).code, 0xa800a21eu);
    // The record was made on frame 0, but frame 1 is passed as the first frame.
    EXPECT_EQ(errorOf([&] { tracker.track(settings, f1, f1, state); }),
              (EngineError{0xbe6c197e, "Assertion 'state_on_first.frame_id == first_frame.frame_id' failed, error code: 0xbe6c197e."}));
    EXPECT_EQ(errorOf([&] { tracker.createState(next, settings, fda_test::detection({0, 0, 9, 9}), Frame()); }).code,
              0xbdcc5e68u);
}

// A new face from a weak detection is confirmed from the second frame whose shape scores the
// new-track bar on, and stays confirmed; from a strong detection, or without a bar, at once.
TEST(FdaFaceStateTracker, NewFacesAreConfirmedOnceTheyScoreTheNewTrackBar) {
    struct Case {
        float bar, detection;       // the shape's bar, the detection's score (against 0.8)
        std::vector<float> scores;  // of the shape on frames 0, 1, ...
        std::vector<bool> confirmed;
    };
    // Scores equal to the bar count. In the first case frames 2 (0.8) and 4 (0.9) reach it, so
    // confirmation comes at frame 4 and survives the 0.1 after it. In the third case only frame 0
    // reaches it, so the face stays unconfirmed. A detection score of exactly 0.8 already counts
    // as strong, and a bar of 0 switches the wait off.
    const std::vector<Case> cases = {
        {0.8f, 0.7f, {0.5f, 0.79f, 0.8f, 0.2f, 0.9f, 0.1f}, {false, false, false, false, true, true}},
        {0.8f, 0.7f, {0.95f, 0.97f, 0.1f}, {false, true, true}},
        {0.8f, 0.7f, {0.95f, 0.1f, 0.1f}, {false, false, false}},
        {0.8f, 0.8f, {0.1f, 0.1f}, {true, true}},
        {0.f, 0.7f, {0.1f, 0.1f}, {true, true}},
    };
    auto fitter = cv::makePtr<PlacingFitter>();
    const FaceStateTracker tracker(fitter, false);
    const cv::Mat image = fda_test::texture({320, 240}, 3);
    for (const Case& c : cases) {
        TrackingSettings settings;
        settings.fda_disable_tracking_phase1 = true;
        settings.fda_good_threshold = 0.15f;
        // The continue threshold lies below the lowest score used, 0.1, so weak frames test the
        // confirmation and not the loss of the face.
        settings.fda_continue_tracking_threshold = 0.05f;
        settings.fda_new_track_good_threshold = c.bar;
        settings.fda_new_track_detection_threshold = 0.8f;
        qel::detector::DetectedFace detection = fda_test::detection({120, 80, 60, 60});
        detection.score = c.detection;
        std::int32_t next = 0;
        FaceState state;
        for (std::size_t k = 0; k < c.scores.size(); ++k) {
            const float score = c.scores[k];
            // The score is captured by value because the fitter keeps this function after the loop
            // iteration has ended.
            fitter->score_of = [score](const auto&, const auto&) { return score; };
            const Frame frame = fda_test::frameOf(image, static_cast<std::int32_t>(k));
            // Frame 0 creates the record. Each later step passes frame k - 1 as the previous one,
            // which is the frame the record was last updated on, with a zero shift because the
            // picture stays the same.
            state = k == 0 ? tracker.createState(next, settings, detection, frame)
                           : tracker.refit(settings, fda_test::frameOf(image, static_cast<std::int32_t>(k - 1)), frame,
                                           state, {0, 0});
            EXPECT_EQ(state.confirmed, c.confirmed[k]) << "bar " << c.bar << ", detection " << c.detection << ", frame " << k;
        }
    }
}

TEST(FdaMotionMask, ComparesASmallGrayFrameWithItsReference) {
    const cv::Mat frame = fda_test::texture({1280, 720}, 4);
    cv::Mat reference;
    const auto image = imaget::fromMat(frame, false, true);
    // A negative threshold turns the comparison off: the result is empty and the reference stays
    // unset.
    EXPECT_TRUE(facetrackerscommon::detectMotion(reference, image, {48, 48}, -1).empty());
    EXPECT_TRUE(reference.empty());
    EXPECT_TRUE(facetrackerscommon::detectMotion(reference, image, {48, 48}, 8).empty());
    // The first enabled call has nothing to compare with, so it only stores the reduced frame.
    // Both sides shrink by 150 / 720, and 1280 times that is 266.7, rounded to 267.
    EXPECT_EQ(reference.size(), cv::Size(267, 150));
    const cv::Mat still = facetrackerscommon::detectMotion(reference, image, {48, 48}, 8);
    ASSERT_EQ(still.size(), cv::Size(267, 150));
    EXPECT_EQ(cv::countNonZero(still), 0);
    cv::Mat changed = frame.clone();
    changed(cv::Rect(0, 0, 200, 200)).setTo(cv::Scalar(255, 255, 255));
    const cv::Mat moved = facetrackerscommon::detectMotion(reference, imaget::fromMat(changed, false, true), {48, 48}, 8);
    // The white square of 200 pixels shrinks to about 41, so a 35 x 35 corner lies inside it, away
    // from its edge. More than half of that corner has to be marked.
    EXPECT_GT(cv::countNonZero(moved(cv::Rect(0, 0, 35, 35))), 35 * 35 / 2);
    // This region starts at about (480, 288) in the full frame, well clear of the changed square.
    EXPECT_EQ(cv::countNonZero(moved(cv::Rect(100, 60, 100, 60))), 0);
    EXPECT_EQ(errorOf([&] { facetrackerscommon::detectMotion(reference, nullptr, {48, 48}, 8); }),
              (EngineError{0x06e351ac, "Assertion failed, error code: 0x06e351ac."}));
}
