// The FDA tracker with its detector thread, on a detector whose detections wait at a gate.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "support/deadline.h"
#include "support/engine_error.h"
#include "tracker/fda/fda_test_support.h"
#include "tracker/fda/fda_testing.h"
#include "tracker/fda/fda_tracker.h"

using namespace qel::fdatracker;
using fda_test::GateDetector;
using fda_test::PlacingFitter;

namespace {

// Steps the tracker frame by frame while a gated detector decides when a detection may finish, so
// a test chooses which frame picks up a late result. A Rig joins tracker, fitter and gate. With
// its default settings a plain step runs past a held detection, while a handing step waits for the
// detector thread, so the gate has to be released before a handing step that follows a held
// detection. Returned records are mostly compared as pairs of id and frame. Other tests cover
// errors raised on the detector thread, joining it, sharing one detector, iris fits on older
// frames and the hand-off clock.
struct Tracked {
    int id, frame_id;
    bool operator==(const Tracked& o) const { return id == o.id && frame_id == o.frame_id; }
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Tracked; a failed comparison then prints ids and frames instead of raw bytes.
void PrintTo(const Tracked& t, std::ostream* out) { *out << "{id " << t.id << ", frame " << t.frame_id << "}"; }

std::vector<Tracked> summary(const std::vector<FaceState>& faces) {
    std::vector<Tracked> s;
    for (const FaceState& f : faces) s.push_back({f.id, f.frame_id});
    return s;
}

// Members are destroyed in reverse order, so the tracker goes before the detector and the fitter
// it uses. The destructor's body runs ahead of them all, which lets it open the gate before the
// tracker joins its thread.
struct Rig {
    explicit Rig(cv::Ptr<GateDetector> gate = cv::makePtr<GateDetector>()) : detector(std::move(gate)) {
        tracker.detector = detector;
        // A maximum of 0 lets steps go on while a detection is held. Tests that want a detection
        // merged on the very next frame set it to 1.
        tracker.detection_settings.min_detection_period = 0;
        tracker.detection_settings.max_detection_period = 0;
        tracker.detection_settings.move_detection_threshold = -1;
    }
    ~Rig() {
        if (open_on_exit) detector->setOpen(true);  // a held detection ends, so the thread joins
    }
    // False leaves the gate alone on destruction. The test must then release a held detection from
    // elsewhere, or the join has nothing to end it.
    bool open_on_exit = true;
    std::vector<FaceState> step() {
        // The id is used up before processFrame runs, so a step that throws still counts and
        // next_id - 1 is the last frame tried.
        Frame frame = fda_test::frameOf(image, next_id++);
        return tracker.processFrame(frame);
    }
    // A step that waits for the detector thread's lock, so that it surely hands its frame over.
    std::vector<FaceState> handingStep(const std::function<std::vector<FaceState>()>& run) {
        // The old period comes back after the step, so that later plain steps run past a held
        // detection again. The step comes in as a function because some tests build their own
        // frames.
        const std::int32_t period = tracker.detection_settings.max_detection_period;
        tracker.detection_settings.max_detection_period = 1;
        std::vector<FaceState> out = run();
        tracker.detection_settings.max_detection_period = period;
        return out;
    }
    std::vector<FaceState> handingStep() {
        return handingStep([this] { return step(); });
    }
    cv::Ptr<PlacingFitter> fitter = cv::makePtr<PlacingFitter>();
    cv::Ptr<GateDetector> detector;
    FDATracker tracker{fitter, false};
    cv::Mat image = fda_test::texture({320, 240}, 5);
    int next_id = 0;
};

const std::vector<qel::detector::DetectedFace> kOneFace{fda_test::detection({100, 80, 60, 60})};

}  // namespace

TEST(FdaTrackerThreaded, ALateDetectionGivesRecordsOnEveryHistoryFrameOldestFirst) {
    Rig rig;
    rig.detector->setFaces(kOneFace);
    EXPECT_TRUE(rig.handingStep().empty());  // frame 0 handed over; its detection waits at the gate
    // Without this wait, frames 1 to 5 might pass before the detection of frame 0 has begun.
    rig.detector->waitStarted(1);
    for (int i = 1; i <= 5; ++i) EXPECT_TRUE(rig.step().empty());
    rig.detector->release();
    const std::vector<FaceState> merged = rig.handingStep();  // frame 6 takes the results of frame 0
    EXPECT_EQ(summary(merged), (std::vector<Tracked>{{0, 0}, {0, 1}, {0, 2}, {0, 3}, {0, 4}, {0, 5}, {0, 6}}));
    // The backlog is only in the returned list; the tracker itself keeps just the newest record of
    // the face.
    EXPECT_EQ(summary(rig.tracker.faces), (std::vector<Tracked>{{0, 6}}));
    // The detection of frame 6 finds the same face: nothing new.
    rig.detector->setOpen(true);
    EXPECT_EQ(summary(rig.handingStep()), (std::vector<Tracked>{{0, 7}}));
}

TEST(FdaTrackerThreaded, MaxDetectionPeriodMergesOneFrameLater) {
    Rig rig;
    rig.detector->setFaces(kOneFace);
    rig.detector->setOpen(true);
    rig.tracker.detection_settings.max_detection_period = 1;
    EXPECT_TRUE(rig.step().empty());
    // Frame 1 waits for the detection of frame 0 and returns the face on both frames. Frame 2 has
    // no backlog left, so it gives a single record.
    EXPECT_EQ(summary(rig.step()), (std::vector<Tracked>{{0, 0}, {0, 1}}));
    EXPECT_EQ(summary(rig.step()), (std::vector<Tracked>{{0, 2}}));
}

TEST(FdaTrackerThreaded, ADetectorErrorIsThrownOnceAndIdsStay) {
    Rig rig;
    rig.detector->setFaces(kOneFace);
    rig.detector->setOpen(true);
    rig.tracker.detection_settings.max_detection_period = 1;
    // Frames 0 and 1 give the face its id 0 before the failure is armed, so the loop below can
    // tell a kept id from a newly assigned one.
    rig.step();
    ASSERT_EQ(rig.step().size(), 2u);
    rig.detector->throwNext();  // the running or the next detection fails
    std::vector<vultex_test::EngineError> errors;
    // Frames 2 to 6. The step that rethrows the detector's error returns no list, so it is only
    // counted; the others must still end with face 0 on their own frame.
    for (int i = 0; i < 5; ++i) {
        std::vector<FaceState> out;
        const vultex_test::EngineError e = vultex_test::errorOf([&] { out = rig.step(); });
        if (e.message != "no error") {
            errors.push_back(e);
            continue;
        }
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(out.back().id, 0);
        EXPECT_EQ(out.back().frame_id, rig.next_id - 1);
    }
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], (vultex_test::EngineError{0x1234abcd, "0xdcb966c6: detector failed"}));
}

TEST(FdaTrackerThreaded, AFatalThreadEndNeitherHangsNorStopsDetection) {
    // Held by the steps, which a hang leaves behind.
    auto rig = std::make_shared<Rig>();
    rig->detector->setFaces(kOneFace);
    rig->detector->setOpen(true);
    rig->tracker.detection_settings.max_detection_period = 1;
    fda_testing::failNextWorkerStart();
    // The thread may end before or after the first hand-off: its error comes once either way.
    auto errors = std::make_shared<std::vector<vultex_test::EngineError>>();
    auto steps = std::make_shared<std::vector<FaceState>>();
    const bool returned = vultex_test::returnsWithin(std::chrono::seconds(10), [rig, errors, steps] {
        for (int i = 0; i < 5; ++i) {
            // A step that throws assigns nothing, so *steps keeps the list of the last step that
            // returned.
            const vultex_test::EngineError e = vultex_test::errorOf([&] { *steps = rig->step(); });
            if (e.raised || e.message != "no error") errors->push_back(e);
        }
    });
    ASSERT_TRUE(returned) << "a step waits for the ended thread";
    // Read only once the steps are known to have returned, since a hung step could still write to
    // it.
    const std::vector<FaceState>& out = *steps;
    ASSERT_EQ(errors->size(), 1u);
    EXPECT_EQ((*errors)[0], (vultex_test::EngineError{0x4dea42b7, "fatal 0x4dea42b7: the detector thread could not start"}));
    ASSERT_FALSE(out.empty());
    // Five steps leave next_id at 5, so the newest record must be of frame 4. An older list left
    // over from before a throw would fail here.
    EXPECT_EQ(out.back().frame_id, rig->next_id - 1);
}

TEST(FdaTrackerThreaded, ResetAndDestructionJoinWhileADetectionIsHeld) {
    for (bool destroy : {false, true}) {
        auto rig = std::make_unique<Rig>();
        // With the gate left shut by the Rig, only the opener thread can end the detection, so the
        // reset or destruction below has to wait for it.
        rig->open_on_exit = false;
        rig->handingStep();
        rig->detector->waitStarted(1);
        // The opener's own reference keeps the gate alive even when the Rig is destroyed first.
        cv::Ptr<GateDetector> detector = rig->detector;
        std::thread opener([detector] {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            detector->release();
        });
        if (destroy) {
            rig.reset();
        } else {
            rig->tracker.reset();
            EXPECT_FALSE(rig->tracker.workstate);
        }
        // A std::thread that is still joinable when destroyed ends the program, so both branches
        // come through here.
        opener.join();
    }
}

// Past its deadline an end of detection leaves a held detection running and says so; without a
// bound it waits for it.
TEST(FdaTrackerThreaded, AnEndOfDetectionWaitsForAHeldDetectionUpToItsDeadline) {
    Rig rig;
    // The first deadline is the current time, so it has passed by the time it is used.
    murn::vultex::util::ThreadJoins passed(std::chrono::steady_clock::now()), unbounded;
    EXPECT_TRUE(rig.tracker.endDetection(passed));  // no detector thread yet
    rig.handingStep();
    rig.detector->waitStarted(1);
    EXPECT_FALSE(rig.tracker.endDetection(passed));
    EXPECT_TRUE(passed.leftAny());
    // Has to come before the unbounded call, which would otherwise wait for a detection that
    // nobody lets go.
    rig.detector->release();
    EXPECT_TRUE(rig.tracker.endDetection(unbounded));
    // Unlike reset(), endDetection keeps the workstate; only its thread has been joined.
    EXPECT_FALSE(rig.tracker.workstate->thread.joinable());
}

TEST(FdaTrackerThreaded, TwoTrackersSharingOneDetectorGiveTheirOneThreadResults) {
    // Each run has its own tracker and an identical image, so only the detector is shared and
    // results can be compared frame by frame.
    const auto run = [](const cv::Ptr<GateDetector>& shared) {
        Rig rig(shared);
        rig.tracker.detection_settings.max_detection_period = 1;
        std::vector<std::vector<Tracked>> out;
        for (int i = 0; i < 8; ++i) out.push_back(summary(rig.step()));
        return out;
    };
    auto shared = cv::makePtr<GateDetector>();
    shared->setFaces({fda_test::detection({100, 80, 60, 60}), fda_test::detection({200, 90, 50, 50})});
    shared->setOpen(true);
    const auto alone = run(shared);
    std::vector<std::vector<Tracked>> first, second;
    std::thread a([&] { first = run(shared); }), b([&] { second = run(shared); });
    a.join();
    b.join();
    EXPECT_EQ(first, alone);
    EXPECT_EQ(second, alone);
    // Guards against three runs that agree only because they found nothing: the last frame must
    // show both faces.
    EXPECT_EQ(alone.back().size(), 2u);
}

namespace {

// Reports the first gray pixel of the image it fitted on as its pose's x.
class FrameProbeIris : public qel::fitter::IFitter {
public:
    // Carries just the probed value and the rectangle it was fitted in; its point lists stay
    // empty.
    class Probe : public qel::fitter::IShape {
    public:
        Probe(float value, cv::RotatedRect rect) : value_(value), rect_(rect) {}
        qel::fitter::QelKeyPoints getKeyPoints() const override { return {}; }
        std::vector<cv::Point3f> getPoints3d() const override { return {}; }
        std::vector<cv::Point2f> getPoints() const override { return {}; }
        void getEyes(cv::Point2f&, cv::Point2f&) const override {}
        qel::fitter::ShapePose getPose() const override { return {value_, 0, 0, 0, 0, 0}; }
        cv::RotatedRect getRect() const override { return rect_; }

    private:
        float value_;
        cv::RotatedRect rect_;
    };
    cv::Ptr<qel::fitter::IShape> fit(const qel::fitter::ImagePtr& image, const cv::RotatedRect& rrect, float) override {
        return cv::makePtr<Probe>(image->getGray().at<uchar>(0, 0), rrect);
    }
    cv::Ptr<qel::fitter::IShape> fit(const qel::fitter::ImagePtr& image, const cv::RotatedRect& rrect,
                                     const qel::fitter::QelKeyPoints&, float f) override {
        // The key points are ignored, so either overload the tracker picks gives the same probe.
        return fit(image, rrect, f);
    }
    cv::Ptr<qel::fitter::IShape> fitByEyes(const qel::fitter::ImagePtr&, const cv::Point2f&, const cv::Point2f&,
                                           float) override {
        return nullptr;
    }
    cv::Ptr<qel::fitter::IShape> getMeanShape() const override { return nullptr; }
    std::int32_t getFitterId() const override { return qel::fitter::FITTER_ID_IRIS; }
};

}  // namespace

TEST(FdaTrackerThreaded, IrisPointsOfDelayedRecordsAreFittedOnTheirOwnFrame) {
    Rig rig;
    rig.detector->setFaces(kOneFace);
    rig.tracker.setIrisFitter(cv::makePtr<FrameProbeIris>());
    const auto stepMarked = [&] {
        cv::Mat marked = rig.image.clone();
        // Equal channels turn into the same gray value, so frame 3 reads back as 30. The value has
        // to fit a uchar, which holds up to frame 25. The mark goes on a clone, so rig.image stays
        // clean.
        marked.at<cv::Vec3b>(0, 0) = cv::Vec3b::all(static_cast<uchar>(10 * rig.next_id));
        Frame frame = fda_test::frameOf(marked, rig.next_id++);
        return rig.tracker.processFrame(frame);
    };
    rig.handingStep(stepMarked);
    rig.detector->waitStarted(1);
    for (int i = 1; i <= 3; ++i) stepMarked();
    rig.detector->release();
    const std::vector<FaceState> merged = rig.handingStep(stepMarked);
    ASSERT_EQ(merged.size(), 5u);
    for (const FaceState& f : merged) {
        ASSERT_TRUE(f.iris_shape);
        // Frames 0 to 4 must read 0, 10, 20, 30 and 40. Had the delayed records been fitted on the
        // merging frame, they would all read 40.
        EXPECT_EQ(f.iris_shape->getPose().x, 10 * f.frame_id) << "frame " << f.frame_id;
        EXPECT_EQ(f.iris_shape->getRect().center, f.rect.center);
    }
    // The iris shape is put on the returned records only, not on the tracker's own face.
    EXPECT_FALSE(rig.tracker.faces.front().iris_shape);
}

TEST(FdaTrackerThreaded, MinDetectionPeriodCountsWallClockTicks) {
    Rig rig;
    rig.detector->setOpen(true);
    rig.tracker.detection_settings.min_detection_period = 0.5f;
    // Frames 0.1 s apart on the tracker's clock, whatever their own timestamps.
    std::int64_t now = 0;
    const auto step = static_cast<std::int64_t>(cv::getTickFrequency() / 10);
    rig.tracker.ticks = [&] { return now; };
    // Each frame waits until the detector thread is idle, so only the clock can refuse a hand-off.
    const auto waitIdle = [&] {
        // The lock is dropped before each sleep, so the detector thread can take it to finish its
        // work.
        for (;;) {
            {
                std::lock_guard<std::timed_mutex> lock(rig.tracker.workstate->mutex);
                if (!rig.tracker.workstate->has_work) return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    rig.handingStep();
    // Time reaches 0.5 s at frame 5 and 1.0 s at frame 10. Frame 5 restarts the count, so frames 6
    // to 9 are refused.
    for (int i = 1; i <= 10; ++i) {
        now += step;
        waitIdle();
        rig.step();
    }
    waitIdle();
    EXPECT_EQ(rig.detector->started(), 3);  // frames 0, 5 and 10
}
