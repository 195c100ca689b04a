/*
 * Checks how the face tracker joins detections made on a background thread, tracking from frame to
 * frame, and a landmark fit that pulls the tracked head towards the face. TrackerRig supplies a
 * detector whose calls wait at a gate and report scripted faces, and a fitter that knows the true
 * face, so a test decides when a detection ends and can work out positions by arithmetic. Order
 * matters: the first frame is only stored, the second launches a detection and a later one merges
 * it.
 */
#include "tracker/legacy/tracker_landmarks_detector.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "image/image_builders.h"
#include "support/engine_error.h"
#include "tracker/legacy/gate_detector.h"
#include "tracker/legacy/oracle_fitter.h"
#include "tracker/legacy/scene_frames.h"
#include "tracker/planar_transform.h"

using namespace libkoratracker;
using legacy_tracker_test::frameOf;
using legacy_tracker_test::GateDetector;
using legacy_tracker_test::OracleFitter;
using qel::FaceTrackerAndLandmarksDetector;
using vultex_test::EngineError;
using vultex_test::errorOf;
namespace fc = facetrackerscommon;

namespace {

// Face points in the unit square. The first two have to be the eyes, because PointsShape reads
// them by index.
const std::vector<cv::Point2f> kModel{{0.3f, 0.35f}, {0.7f, 0.35f}, {0.5f, 0.55f}, {0.35f, 0.75f}, {0.65f, 0.75f}};

// One tracker with its gated detector, its fitter and a still scene. The same picture goes in on
// each call, so a head that moves does so through the fit and not through motion in the scene.
struct TrackerRig {
    // A limit of {0, 0} keeps detector and result coordinates the same; `history` counts the
    // earlier frames kept besides the current one.
    explicit TrackerRig(cv::Ptr<OracleFitter> oracle = cv::makePtr<OracleFitter>(kModel), cv::Size limit = {0, 0},
                   int history = 0, cv::Mat frame = legacy_tracker_test::sceneFrame())
        : fitter(std::move(oracle)), scene(std::move(frame)) {
        params.faceDetector = detector;
        params.trackingMethod = 0;
        params.lostCheckMethod = 2;
        params.useMotionMask = false;
        // Built after `params` is filled, because the constructor asserts that a detector is
        // present and a running tracker refuses parameter changes.
        tracker = std::make_unique<FaceTrackerAndLandmarksDetector>(fitter, params, limit, history);
    }
    // The gate opens before the tracker goes: its end waits for a running detection, which would
    // not return from a closed gate.
    ~TrackerRig() {
        detector->openAll();
        tracker.reset();
    }
    const HeadTracker& headTracker() const { return tracker->trackingFront().faceTracker().headTracker(); }
    // Polls without a time limit, so it hangs if a launched detection is still held at the gate.
    void waitIdle() const {
        while (!headTracker().detectionIdle()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::vector<qel::FaceWithLandmarks> detect() { return tracker->detect(frameOf(scene)); }
    // The first call stores the frame, the second launches a detection that finds `faces`,
    // the third merges them; later detections find nothing.
    std::vector<qel::FaceWithLandmarks> startWith(const std::vector<qel::detector::DetectedFace>& faces) {
        waitIdle();
        EXPECT_TRUE(detect().empty());
        detector->script(faces);
        detect();
        // Needs a fresh rig: this must be the first detection, and the first call above must find
        // nothing.
        detector->waitForCalls(1);
        detector->open();
        waitIdle();
        // Emptied only after the detection has ended; any earlier, the launched detection could
        // lose its faces.
        detector->script({});
        detector->openAll();
        return detect();
    }

    cv::Ptr<GateDetector> detector = cv::makePtr<GateDetector>();
    cv::Ptr<OracleFitter> fitter;
    TrackerParams params;
    cv::Mat scene;
    std::unique_ptr<FaceTrackerAndLandmarksDetector> tracker;
};

}  // namespace

TEST(TrackerLandmarksDetectorThreaded, LandmarksPullTheHeadTowardsTheFace) {
    struct Case {
        const char* name;
        cv::Rect trueFace;
        std::vector<cv::Point2f> meanShape;  // empty: the model in a 100-pixel crop
        cv::Point2f centre;                  // after ten corrections
        float width;
    };
    // As many points as the model used for this case, so that they pair up, but all in one place:
    // no scale or angle can be worked out from them.
    const std::vector<cv::Point2f> meshLike(470, cv::Point2f(0, 0));
    const Case cases[] = {
        {"5% off converges", {105, 60, 100, 100}, {}, {155, 110}, 100},
        {"6% wider is ignored", {97, 57, 106, 106}, {}, {150, 110}, 100},
        {"a mean shape of coincident points corrects nothing", {105, 60, 100, 100}, meshLike, {150, 110}, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto oracle = cv::makePtr<OracleFitter>(c.meanShape.empty() ? kModel : std::vector<cv::Point2f>(470, {0.5f, 0.5f}),
                                                c.meanShape);
        oracle->face = fc::rectToTransform(c.trueFace);
        TrackerRig s(oracle);
        std::vector<qel::FaceWithLandmarks> faces = s.startWith({qel::detector::DetectedFace({100, 60, 100, 100})});
        ASSERT_EQ(faces.size(), 1u);
        EXPECT_EQ(faces[0].id, 0);
        EXPECT_NEAR(faces[0].rrect.center.x, 150, 0.5);  // tracked, before its first correction
        // Each call closes a quarter of the gap: 5 pixels shrink to 5 * 0.75^10 = 0.28, inside the
        // tolerance of 1. Had the wider face been followed, the width would reach about 105.7 and
        // fail.
        for (int n = 0; n < 10; ++n) faces = s.detect();
        ASSERT_EQ(faces.size(), 1u);
        EXPECT_NEAR(faces[0].rrect.center.x, c.centre.x, 1.0);
        EXPECT_NEAR(faces[0].rrect.center.y, c.centre.y, 1.0);
        EXPECT_NEAR(faces[0].rrect.size.width, c.width, 1.0);
        EXPECT_EQ(faces[0].frame_delay, 0);
        EXPECT_FLOAT_EQ(faces[0].angles[1], 0.2f);  // the fit's yaw
        EXPECT_EQ(faces[0].landmarks.points.size(), 2u);
    }
}

TEST(TrackerLandmarksDetectorThreaded, OneCorrectionMovesTheHeadAQuarterOfTheWay) {
    // The model frame is the exact extent of the mean shape's rectangle: for the unit square
    // (the LBF fitter's mean shape) the model points are the mean shape itself.
    struct Case {
        const char* name;
        std::vector<cv::Point2f> meanShape;
        cv::RotatedRect meanRect;
    };
    // (0.3, 0.35) becomes (30, 35); measured in its 100-pixel rectangle it is the model point
    // again, so both cases must move the head alike.
    std::vector<cv::Point2f> crop;
    for (const cv::Point2f& p : kModel) crop.push_back(p * 100.0f);
    const Case cases[] = {
        {"a 100-pixel crop", crop, cv::RotatedRect({50, 50}, {100, 100}, 0)},
        {"the unit square", kModel, cv::RotatedRect({0.5f, 0.5f}, {1, 1}, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto oracle = cv::makePtr<OracleFitter>(kModel, c.meanShape);
        oracle->meanRect = c.meanRect;
        oracle->face = fc::rectToTransform({108, 60, 100, 100});  // 8 pixels right of the detection
        TrackerRig s(oracle);
        const std::vector<qel::FaceWithLandmarks> first = s.startWith({qel::detector::DetectedFace({100, 60, 100, 100})});
        ASSERT_EQ(first.size(), 1u);
        EXPECT_NEAR(first[0].rrect.center.x, 150, 0.1);
        const std::vector<qel::FaceWithLandmarks> next = s.detect();
        ASSERT_EQ(next.size(), 1u);
        // 0.75 * 150 + 0.25 * 158 = 152.
        EXPECT_NEAR(next[0].rrect.center.x, 152, 0.1);  // blended 3 : 1 towards the fit
        EXPECT_NEAR(next[0].rrect.center.y, 110, 0.1);
    }
}

TEST(TrackerLandmarksDetectorThreaded, ResetKeepsTheIdsGoingAndHistoryIsBounded) {
    TrackerRig s(cv::makePtr<OracleFitter>(kModel), {0, 0}, 2);
    // The tracker shares this fitter, so the true face can still be set after the rig is built. It
    // equals the detection, which leaves nothing to correct.
    s.fitter->face = fc::rectToTransform({100, 60, 100, 100});
    // The face placed on the launch frame comes first, fitted on that frame.
    const std::vector<qel::FaceWithLandmarks> first = s.startWith({qel::detector::DetectedFace({100, 60, 100, 100})});
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0].frame_delay, 1);
    EXPECT_EQ(first[1].frame_delay, 0);
    EXPECT_EQ(first[0].id, first[1].id);
    EXPECT_EQ(s.tracker->lastFrames().size(), 3u);
    // Compares image addresses: index 0 is the newest frame, index 1 the one before it, on which
    // the detection was launched.
    EXPECT_EQ(s.fitter->fittedOn, (std::vector<const imaget::ImageT*>{s.tracker->lastFrames()[1].get(),
                                                                       s.tracker->lastFrames()[0].get()}));
    s.detect();
    EXPECT_EQ(s.tracker->lastFrames().size(), 3u);
    s.tracker->resetHistory();
    EXPECT_EQ(s.tracker->lastFrames().size(), 3u);
    s.detector->script({qel::detector::DetectedFace({100, 60, 100, 100})});
    std::vector<qel::FaceWithLandmarks> faces;
    // The gate has stayed open since startWith. Waiting after each frame lets a launched detection
    // finish, and the bound of 50 ends the loop if no face comes.
    for (int n = 0; n < 50 && faces.empty(); ++n) {
        faces = s.detect();
        s.waitIdle();
    }
    ASSERT_FALSE(faces.empty());
    // The id counter survives the reset: the first face took 0, so the new one gets 1.
    EXPECT_EQ(faces.back().id, 1);
}

TEST(TrackerLandmarksDetectorThreaded, ResetWhileTheGateHoldsADetectionWaitsForIt) {
    TrackerRig s;
    s.waitIdle();
    s.detect();
    s.detect();  // launches; the gate holds it
    s.detector->waitForCalls(1);
    // Another thread has to open the gate, because resetHistory blocks this one until the
    // detection returns. The 20 ms let the reset begin first.
    std::thread opener([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        s.detector->open();
    });
    s.tracker->resetHistory();  // the old tracker's thread ends once its detection returns
    opener.join();
    EXPECT_EQ(s.detector->calls(), 1);
    EXPECT_TRUE(s.detect().empty());  // the new tracker only stores its first frame
}

TEST(TrackerLandmarksDetectorThreaded, ScaledTrackerFrameGivesFacesInImageCoordinates) {
    // The tracker works on a 160 x 120 frame; the detector reports in its coordinates.
    TrackerRig s(cv::makePtr<OracleFitter>(kModel), {160, 120}, 0);
    // The scene is 320 x 240, so the factor is 2: the detected {50, 30, 50, 50} becomes {100, 60,
    // 100, 100}, centred at (150, 110).
    s.fitter->face = fc::rectToTransform({100, 60, 100, 100});
    const std::vector<qel::FaceWithLandmarks> faces = s.startWith({qel::detector::DetectedFace({50, 30, 50, 50})});
    ASSERT_EQ(faces.size(), 1u);
    EXPECT_NEAR(faces[0].rrect.center.x, 150, 1);
    EXPECT_NEAR(faces[0].rrect.center.y, 110, 1);
    EXPECT_NEAR(faces[0].rrect.size.width, 100, 1);
}

TEST(TrackerLandmarksDetectorThreaded, RefusesBadBuildsImagesAndParameterChanges) {
    TrackerParams params;
    const auto fitter = cv::makePtr<OracleFitter>(kModel);
    struct Case {
        const char* name;
        cv::Ptr<qel::fitter::IFitter> fitter;
        bool withDetector;
        cv::Size limit;
        std::string message;
    };
    // Each case breaks one argument and keeps the others valid, so the message must name that
    // argument.
    const Case cases[] = {
        {"fitter", nullptr, true, {0, 0}, "Assertion 'face_fitter' failed, error code: 0x00000000."},
        {"detector", fitter, false, {0, 0}, "Assertion 'tracker_params.faceDetector' failed, error code: 0x00000000."},
        {"width", fitter, true, {-1, 0}, "Assertion 'max_image4tracker_size.width >= 0' failed, error code: 0x00000000."},
        {"height", fitter, true, {0, -1}, "Assertion 'max_image4tracker_size.height >= 0' failed, error code: 0x00000000."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TrackerParams p;
        if (c.withDetector) p.faceDetector = cv::makePtr<GateDetector>();
        EXPECT_EQ(errorOf([&] { FaceTrackerAndLandmarksDetector(c.fitter, p, c.limit, 0); }), (EngineError{0, c.message}));
    }

    TrackerRig s;
    const EngineError refused{0x8afb9bd0, "Error 'runtime parameters changing is not supported for tracker', error code: 0x8afb9bd0."};
    EXPECT_EQ(errorOf([&] { s.tracker->setMinNeighbors(3); }), refused);
    EXPECT_EQ(errorOf([&] { s.tracker->setMinSize(10); }), refused);
    EXPECT_EQ(errorOf([&] { s.tracker->setMaxSize(10); }), refused);
    EXPECT_EQ(errorOf([&] { s.tracker->setScaleFactor(1.1); }), refused);
    EXPECT_EQ(errorOf([&] { s.tracker->setThreshold(0.5); }), refused);
    EXPECT_EQ(errorOf([&] { s.tracker->detect(nullptr); }), (EngineError{0xef76fa33, "Assertion 'image_in' failed, error code: 0xef76fa33."}));
    // A one-channel image gets past the null check and is stopped by the colour check.
    const cv::Mat grey(240, 320, CV_8UC1, cv::Scalar(1));
    EXPECT_EQ(errorOf([&] { s.tracker->detect(imaget::fromMat(grey, false, false)); }),
              (EngineError{0x2c044f93, "Assertion 'image_in->colored' failed, error code: 0x2c044f93."}));
}
