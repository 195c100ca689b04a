/*
 * Runs the whole tracker on still pictures, with injected detections in place of a detector, and
 * tests the face selection and history thinning it relies on. Each test sets when records are
 * injected and what score the fitter reports, then feeds frames and reads the returned faces. The
 * tracker keeps its faces together with the previous frame, and its frame and face counters move
 * on from call to call. Several tests check that this state stays consistent after a reset, a
 * rejected argument or a failing fit.
 */
#include "tracker/fda/fda_tracker.h"

#include <gtest/gtest.h>

#include "support/engine_error.h"
#include "tracker/fda/face_selection.h"
#include "tracker/fda/fda_test_support.h"

using namespace qel::fdatracker;
using fda_test::PlacingFitter;
using vultex_test::EngineError;
using vultex_test::errorOf;

namespace {

// Positions are fractions of the frame, so a centre x of 0.3 in a picture 320 wide is at pixel 96.
qel::detector::DetectedFace fake(float cx, float cy, float size, float angle = 0) {
    qel::detector::DetectedFace d;
    d.rotated_rect = cv::RotatedRect({cx, cy}, {size, size}, angle);
    return d;
}

std::vector<int> idsOf(const std::vector<FaceState>& faces) {
    std::vector<int> ids;
    for (const FaceState& f : faces) ids.push_back(f.id);
    return ids;
}

// Members are initialised in the order of declaration, so the fitter has to stand before the
// tracker that is built from it.
struct Fixture {
    cv::Ptr<PlacingFitter> fitter = cv::makePtr<PlacingFitter>();
    FDATracker tracker{fitter, false};
    cv::Mat image = fda_test::texture({320, 240}, 1);
};

}  // namespace

TEST(FdaTracker, FakeDetectionsBecomeTracksWithStableIds) {
    Fixture f;
    f.tracker.fake_detections = {fake(0.3f, 0.5f, 0.25f), fake(0.7f, 0.5f, 0.25f)};
    f.tracker.fake_detections_period = 3;
    // Period 3: record 0 on frames_processed 3, 6; record 1 on 2, 5.
    std::vector<std::vector<int>> ids;
    for (int i = 0; i < 6; ++i) ids.push_back(idsOf(f.tracker.processImage(imaget::fromMat(f.image, false, true))));
    // A fake face injected onto a followed one yields (same face, lower or equal score).
    EXPECT_EQ(ids, (std::vector<std::vector<int>>{{}, {0}, {0, 1}, {0, 1}, {0, 1}, {0, 1}}));
    EXPECT_EQ(f.tracker.next_frame_id, 6);
    const std::vector<FaceState> last = f.tracker.faces;
    ASSERT_EQ(last.size(), 2u);
    // Record 1 is injected first, on the second frame, and becomes face 0 at 0.7 * 320 = 224.
    // Record 0 follows on the third frame as face 1 at 96, so the faces are in the opposite order
    // to the records.
    EXPECT_NEAR(last[1].rect.center.x, 0.3f * 320, 1.5);
    EXPECT_NEAR(last[0].rect.center.x, 0.7f * 320, 1.5);
    EXPECT_TRUE(last[0].good && last[0].was_good);

    Frame jump = fda_test::frameOf(f.image, 100);
    f.tracker.processFrame(jump);
    // The numbering goes on from the id of the last frame given, so after frame 100 the next
    // picture becomes 101.
    EXPECT_EQ(f.tracker.processImage(imaget::fromMat(f.image, false, true)).front().frame_id, 101);

    // Removing an unknown id changes nothing.
    f.tracker.removeFace(77);
    EXPECT_EQ(f.tracker.faces.size(), 2u);
    f.tracker.removeFace(last[0].id);
    EXPECT_EQ(idsOf(f.tracker.faces), std::vector<int>{1});
    const int next = f.tracker.next_face_id;
    EXPECT_GT(next, 1);
    f.tracker.reset();
    EXPECT_TRUE(f.tracker.faces.empty());
    EXPECT_FALSE(f.tracker.previous_frame.image);
    f.tracker.fake_detections_period = 1;
    // A period of 1 injects both records on one frame. Their ids go on from the counter's value
    // before the reset, so ids of earlier faces are not given out again.
    EXPECT_EQ(idsOf(f.tracker.processImage(imaget::fromMat(f.image, false, true))), (std::vector<int>{next, next + 1}));
}

TEST(FdaTracker, ArgumentsAreCheckedBeforeAnythingChanges) {
    Fixture f;
    EXPECT_EQ(errorOf([&] { f.tracker.processImage(nullptr); }),
              (EngineError{0xa8dad041, "Assertion 'frame_image' failed, error code: 0xa8dad041."}));
    Frame empty;
    EXPECT_EQ(errorOf([&] { f.tracker.processFrame(empty); }),
              (EngineError{0xe2417f0a, "Assertion 'frame.image' failed, error code: 0xe2417f0a."}));
    // Neither rejected call used up a frame id.
    EXPECT_EQ(f.tracker.next_frame_id, 0);
    EXPECT_EQ(errorOf([&] { f.tracker.setIrisFitter(cv::makePtr<PlacingFitter>()); }),
              (EngineError{0x514e8637, "Assertion 'false' failed, error code: 0x514e8637."}));
    EXPECT_FALSE(f.tracker.iris_enabled);
}

TEST(FdaTracker, WeakTracksAreDroppedAfterTheirWait) {
    Fixture f;
    f.fitter->score_of = [](const auto&, const auto&) { return 0.5f; };  // between continue and good
    f.tracker.fake_detections = {fake(0.5f, 0.5f, 0.3f)};
    f.tracker.fake_detections_period = 1000;  // injected once, on frames_processed 1000
    // The first picture is then number 1000, which injects the face, and the next injection would
    // only come at 2000.
    f.tracker.frames_processed = 999;
    std::vector<int> weak;
    // Two pictures more than the 30 expected records, so the drop itself happens inside the loop.
    for (int i = 0; i < 32; ++i) {
        const std::vector<FaceState> out = f.tracker.processImage(imaget::fromMat(f.image, false, true));
        if (out.empty()) continue;
        weak.push_back(out[0].weak_count);
        EXPECT_FALSE(out[0].good);
    }
    ASSERT_EQ(weak.size(), 30u);  // weak counts 1 to 30; the 31st record is dropped
    EXPECT_EQ(weak.front(), 1);
    EXPECT_EQ(weak.back(), 30);
}

TEST(FdaTracker, AFailingFitLeavesFacesAndPreviousFrameAsTheyWere) {
    Fixture f;
    f.tracker.fake_detections = {fake(0.3f, 0.5f, 0.25f), fake(0.7f, 0.5f, 0.25f)};
    f.tracker.fake_detections_period = 1;
    const std::vector<FaceState> first = f.tracker.processImage(imaget::fromMat(f.image, false, true));
    ASSERT_EQ(first.size(), 2u);
    // From here on no new faces are injected, so the following frames only track the two existing
    // ones.
    f.tracker.fake_detections_period = 1000;
    f.fitter->fail_next = true;
    EXPECT_EQ(errorOf([&] { f.tracker.processImage(imaget::fromMat(f.image, false, true)); }),
              (EngineError{0x0badf17, "fit failed"}));
    // Faces and previous frame must stay a matching pair, because tracking refuses a face whose
    // frame_id differs from that of the first frame. This is what lets the next pictures carry on
    // with the same ids.
    EXPECT_EQ(f.tracker.faces[0].frame_id, f.tracker.previous_frame.frame_id);
    for (int i = 0; i < 3; ++i) {
        const std::vector<FaceState> out = f.tracker.processImage(imaget::fromMat(f.image, false, true));
        EXPECT_EQ(idsOf(out), idsOf(first));
    }
}

TEST(FdaTracker, SingleFaceModeReturnsTheBestRecordOfItsRounds) {
    Fixture f;
    // Scores depend on where the fitter is asked to fit; each round moves the faces a little.
    std::vector<float> scores{0.6f, 0.7f, 0.95f, 0.99f, 0.97f, 0.5f};
    std::atomic<int> call{0};
    // Scores are handed out in call order. Two faces in three rounds make six fits, so each value
    // is used once.
    f.fitter->score_of = [&](const auto&, const auto&) { return scores[call++ % scores.size()]; };
    f.tracker.fake_detections = {fake(0.3f, 0.5f, 0.25f), fake(0.7f, 0.5f, 0.25f)};
    f.tracker.fake_detections_period = 1;
    f.tracker.singleface_rerun_mode = true;
    f.tracker.fakedetector_singleface_rerun_fitter_count = 3;
    f.tracker.tracking_settings.fda_disable_tracking_phase1 = true;
    const std::vector<FaceState> best = f.tracker.processImage(imaget::fromMat(f.image, false, true));
    ASSERT_EQ(best.size(), 1u);
    // The best score is the fourth, from the second round, while the last round gives only 0.97
    // and 0.5. The result is therefore the best of the rounds and not simply the latest.
    EXPECT_FLOAT_EQ(best[0].shape->score, 0.99f);
    EXPECT_EQ(call, 6);
    // Nothing is kept for the next picture: the mode leaves neither faces nor a previous frame
    // behind.
    EXPECT_TRUE(f.tracker.faces.empty());
    EXPECT_FALSE(f.tracker.previous_frame.image);
}

TEST(FdaFaceSelection, DuplicatesYieldByGoodnessThenScore) {
    const auto face = [](int id, float x, float score, bool was_good) {
        FaceState s;
        s.id = id;
        // With a width of 40, faces at x = 50 and 55 share 35 columns and count as duplicates,
        // while one at 150 does not touch them.
        s.rect = cv::RotatedRect({x, 50}, {40, 50}, 0);
        s.shape = cv::makePtr<qel::fitter::CNNFitterBase::Shape>(s.rect, std::vector<cv::Point2f>(21), qel::fitter::ShapePose(),
                                                                  std::vector<float>(21, 1.f), cv::Point3f(), cv::Point3f(), 0, score);
        s.was_good = was_good;
        return s;
    };
    TrackingSettings settings;
    struct Case {
        std::vector<FaceState> faces;
        std::vector<int> kept;
        std::vector<bool> wasGood;
    };
    // A face that was good wins over one that was not, even with 0.1 against 0.9, and the score
    // decides between two that were not. If both were good, the survivor starts over as a new
    // face, with the next id 10 and was_good cleared.
    const std::vector<Case> cases{
        {{face(0, 50, 0.5f, false), face(1, 55, 0.6f, false)}, {1}, {false}},
        {{face(0, 50, 0.6f, false), face(1, 55, 0.6f, false)}, {1}, {false}},  // equal: j yields
        {{face(0, 50, 0.9f, false), face(1, 55, 0.1f, true)}, {1}, {true}},
        {{face(0, 50, 0.9f, true), face(1, 55, 0.6f, true)}, {10}, {false}},  // survivor gets a new id
        {{face(0, 50, 0.9f, true), face(1, 150, 0.6f, true)}, {0, 1}, {true, true}},
    };
    for (const Case& c : cases) {
        // Reset for each case, so a newly given id is 10 wherever one is expected.
        std::int32_t next = 10;
        const std::vector<FaceState> kept = selectFaces(next, settings, c.faces);
        EXPECT_EQ(idsOf(kept), c.kept);
        for (std::size_t i = 0; i < kept.size() && i < c.wasGood.size(); ++i) EXPECT_EQ(kept[i].was_good, c.wasGood[i]);
    }
    std::vector<FaceState> mixed{face(0, 50, 0.9f, false), face(1, 150, 0.9f, false)};
    // The two faces do not overlap, so the call fails because their frame ids differ: a selection
    // works on faces of one frame.
    mixed[1].frame_id = 3;
    std::int32_t next = 0;
    EXPECT_EQ(errorOf([&] { selectFaces(next, settings, mixed); }).code, 0xe078ff45u);
}

TEST(FdaFaceSelection, HistoryThinningKeepsEndsAndEvenSpacing) {
    DetectionSettings settings;
    std::vector<FrameFaces> history;
    for (int i = 0; i < 14; ++i) history.push_back({{nullptr, i * 100, i}, {}});
    thinHistory(settings, history);
    ASSERT_EQ(history.size(), 12u);
    EXPECT_EQ(history.front().frame.frame_id, 0);
    EXPECT_EQ(history.back().frame.frame_id, 13);
    // Uneven spacing: the entry whose neighbours are closest in time goes first.
    settings.history_intermediate_frames = 1;
    std::vector<FrameFaces> uneven;
    // Entry 100 has neighbours 110 apart (0 and 110), and entry 110 has neighbours 300 apart (100
    // and 400), so 100 is removed. The first and last entries stay, which with one intermediate
    // frame makes three.
    for (std::int64_t t : {0, 100, 110, 400}) uneven.push_back({{nullptr, t, static_cast<int>(t)}, {}});
    thinHistory(settings, uneven);
    ASSERT_EQ(uneven.size(), 3u);
    EXPECT_EQ(uneven[1].frame.frame_id, 110);
}
