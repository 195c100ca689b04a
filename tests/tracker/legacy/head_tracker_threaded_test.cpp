#include "tracker/legacy/head_tracker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "image/image_builders.h"
#include "support/engine_error.h"
#include "tracker/legacy/gate_detector.h"
#include "tracker/legacy/scene_frames.h"
#include "tracker/planar_transform.h"

using namespace libkoratracker;
using legacy_tracker_test::frameOf;
using legacy_tracker_test::GateDetector;
using legacy_tracker_test::sceneFrame;
namespace fc = facetrackerscommon;

namespace {

qel::detector::DetectedFace faceAt(const cv::Rect& rect) { return qel::detector::DetectedFace(rect); }

struct Fixture {
    explicit Fixture(std::function<void(TrackerParams&)> change = {}) {
        params.faceDetector = detector;
        params.trackingMethod = 3;
        params.lostCheckMethod = 2;
        params.useMotionMask = false;
        if (change) change(params);
        tracker = std::make_unique<HeadTracker>(params, 0);
        waitIdle();
    }
    void waitIdle() const {
        while (!tracker->detectionIdle()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // One update on the still scene.
    void step() { tracker->update(frameOf(scene)); }
    // Runs a detection launched on the next update with `faces`, holding it for `held` more
    // updates before its results come back, then merges them on the update after; the
    // detection launched there finds nothing.
    void detectAcross(const std::vector<qel::detector::DetectedFace>& faces, int held) {
        detector->script(faces);
        const int calls = detector->calls();
        step();  // launches
        detector->waitForCalls(calls + 1);
        for (int n = 0; n < held; ++n) step();
        detector->open();
        waitIdle();
        step();  // merges and launches again
        detector->waitForCalls(calls + 2);
        detector->script({});
        detector->open();
        waitIdle();
    }
    std::vector<std::int32_t> ids() const {
        std::vector<std::int32_t> out;
        tracker->getHeads(nullptr, &out, nullptr, nullptr);
        return out;
    }
    std::vector<cv::RotatedRect> rects() const {
        std::vector<cv::RotatedRect> out;
        tracker->getHeads(&out, nullptr, nullptr, nullptr);
        return out;
    }
    // Opens the gate for good before the tracker is destroyed.
    ~Fixture() {
        detector->openAll();
        tracker.reset();
    }

    cv::Ptr<GateDetector> detector = cv::makePtr<GateDetector>();
    TrackerParams params;
    cv::Mat scene = sceneFrame();
    std::unique_ptr<HeadTracker> tracker;
};

}  // namespace

TEST(HeadTrackerThreaded, FirstUpdateOnlyStoresTheFrameThenDetectionsBecomeHeads) {
    Fixture f;
    f.step();
    EXPECT_EQ(f.detector->calls(), 0);
    EXPECT_TRUE(f.ids().empty());
    f.detectAcross({faceAt({100, 60, 100, 100})}, 1);
    ASSERT_EQ(f.ids(), std::vector<std::int32_t>{1});
    const cv::RotatedRect r = f.rects()[0];
    EXPECT_NEAR(r.center.x, 150, 1);
    EXPECT_NEAR(r.center.y, 110, 1);
    EXPECT_NEAR(r.size.width, 100, 1);
    std::vector<qel::fitter::QelKeyPoints> keyPoints;
    f.tracker->getHeads(nullptr, nullptr, nullptr, &keyPoints);
    EXPECT_EQ(keyPoints[0].points.size(), 2u);  // the detection's eyes
}

TEST(HeadTrackerThreaded, NewFacesAreTrackedThroughTheKeptFramesAndMergedIdsRenamed) {
    Fixture f([](TrackerParams& p) { p.detectionHistoryStep = 2; });
    f.step();
    // Two faces that cover each other more than 0.4 both ways become one head, id 1.
    f.detectAcross({faceAt({100, 60, 100, 100}), faceAt({110, 64, 100, 100})}, 4);
    std::vector<std::int32_t> delays, ids;
    f.tracker->getDelayedHeads(&delays, nullptr, &ids, nullptr);
    EXPECT_EQ(delays, (std::vector<std::int32_t>{5, 5, 3, 3, 1, 1}));
    EXPECT_EQ(ids, (std::vector<std::int32_t>{1, 1, 1, 1, 1, 1}));
    EXPECT_EQ(f.ids(), std::vector<std::int32_t>{1});
    EXPECT_NEAR(f.rects()[0].center.x, 155, 1);  // the mean of both
    f.step();
    f.tracker->getDelayedHeads(&delays, nullptr, nullptr, nullptr);
    EXPECT_TRUE(delays.empty());
}

TEST(HeadTrackerThreaded, TwentyKeptFramesThinToTwelve) {
    Fixture f;
    f.step();
    f.detectAcross({faceAt({100, 60, 100, 100})}, 19);
    std::vector<std::int32_t> delays;
    f.tracker->getDelayedHeads(&delays, nullptr, nullptr, nullptr);
    EXPECT_EQ(delays, (std::vector<std::int32_t>{20, 18, 16, 14, 12, 10, 8, 6, 4, 3, 2, 1}));
}

TEST(HeadTrackerThreaded, DetectionOfALaunchHeadBlendsOrReplacesIt) {
    struct Case {
        const char* name;
        int shift;        // pixels the second detection lies to the right of the first
        float expectedX;  // centre of the head afterwards
    };
    // Head squares 76 wide: 10 pixels keep more than 0.7 coverage (one eighth of the way is
    // taken), 25 pixels keep 0.6 to 0.7 (the head jumps there), 30 pixels match no head and
    // are dropped as a duplicate. Optical flow keeps heads still on the still scene.
    for (const Case& c : {Case{"blend", 10, 150 + 10 / 8.0f}, Case{"jump", 25, 175}, Case{"duplicate", 30, 150}}) {
        SCOPED_TRACE(c.name);
        Fixture f([](TrackerParams& p) { p.trackingMethod = 0; });
        f.step();
        f.detectAcross({faceAt({100, 60, 100, 100})}, 0);
        f.detectAcross({faceAt({100 + c.shift, 60, 100, 100})}, 0);
        ASSERT_EQ(f.ids(), std::vector<std::int32_t>{1});
        EXPECT_NEAR(f.rects()[0].center.x, c.expectedX, 0.5);
    }
}

namespace {

// A tracker whose first detection waits at the gate.
std::unique_ptr<HeadTracker> holdingADetection(const cv::Ptr<GateDetector>& detector) {
    TrackerParams params;
    params.faceDetector = detector;
    params.useMotionMask = false;
    auto tracker = std::make_unique<HeadTracker>(params, 0);
    const cv::Mat scene = sceneFrame();
    while (!tracker->detectionIdle()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    tracker->update(frameOf(scene));
    tracker->update(frameOf(scene));
    detector->waitForCalls(1);
    return tracker;
}

}  // namespace

TEST(HeadTrackerThreaded, DestructionWhileTheGateHoldsADetectionWaitsForIt) {
    auto detector = cv::makePtr<GateDetector>();
    std::thread opener;
    {
        const auto tracker = holdingADetection(detector);
        opener = std::thread([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            detector->open();
        });
    }  // joins the detection thread once the gate opens
    opener.join();
    EXPECT_EQ(detector->calls(), 1);
}

// Past its deadline an end of detection leaves a held detection running and says so; without a
// bound it waits for it.
TEST(HeadTrackerThreaded, AnEndOfDetectionWaitsForAHeldDetectionUpToItsDeadline) {
    auto detector = cv::makePtr<GateDetector>();
    const auto tracker = holdingADetection(detector);
    murn::vultex::util::ThreadJoins passed(std::chrono::steady_clock::now()), unbounded;
    EXPECT_FALSE(tracker->endDetection(passed));
    EXPECT_TRUE(passed.leftAny());
    detector->open();
    EXPECT_TRUE(tracker->endDetection(unbounded));
    EXPECT_EQ(detector->calls(), 1);
}

TEST(HeadTrackerThreaded, DetectorErrorsAreCountedWhileTrackingGoesOn) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    {
        Fixture f;
        f.step();
        f.detectAcross({faceAt({100, 60, 100, 100})}, 0);
        f.detector->script({}, true);
        f.step();
        f.detector->waitForCalls(3);
        f.detector->open();
        f.waitIdle();
        f.step();
        EXPECT_EQ(f.tracker->detectionErrorCount(), 1);
        EXPECT_EQ(f.tracker->lastDetectionError(), "scripted detector failure");
        EXPECT_EQ(f.ids(), std::vector<std::int32_t>{1});
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(HeadTrackerThreaded, FrameSizeChangeFailsOneUpdateOnly) {
    Fixture f;
    f.step();
    f.detectAcross({faceAt({100, 60, 100, 100})}, 0);
    const cv::Mat larger = sceneFrame(cv::Size(400, 300));
    // The method's error, wrapped once by the method and not again by the update.
    EXPECT_EQ(vultex_test::errorOf([&] { f.tracker->update(frameOf(larger)); }),
              (vultex_test::EngineError{0, "Error 'bjHeadTracker::trackHeads_hybridKalman got images of different "
                                           "sizes', error code: 0x00000000."}));
    for (int n = 0; n < 3; ++n) EXPECT_NO_THROW(f.tracker->update(frameOf(larger)));
}

TEST(HeadTracker, EmptyDetectorIsRefused) {
    for (const bool noThread : {false, true}) {
        TrackerParams params;
        params.noDetectionThread = noThread;
        EXPECT_EQ(vultex_test::errorOf([&] { HeadTracker tracker(params, 0); }),
                  (vultex_test::EngineError{0x1f0c8d42, "Assertion 'params.faceDetector' failed, error code: 0x1f0c8d42."}));
    }
}
