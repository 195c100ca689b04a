// The conveyor on scripted stages: frame order, a failing stage, shutdown while stage 0 waits.
#include "video_worker/conveyor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "image/image_t.h"
#include "support/deadline.h"
#include "utils/rassert/error.h"

namespace {

using namespace murn::vultex::libkoravideoworker;
using murn::vultex::ErrorQueue;

// One or more streams, frames pushed by hand; records the finished frame ids and, for each, the
// last frame stage 0 had read when it finished.
class ScriptedHost : public ConveyorHost {
public:
    explicit ScriptedHost(std::int32_t streams) {
        for (std::int32_t i = 0; i < streams; ++i) data.push_back(std::make_unique<StreamData>());
        settings.need_stable_results = true;
    }
    std::int32_t streamsCount() const override { return static_cast<std::int32_t>(data.size()); }
    StreamData& streamData(std::int32_t i) override {
        QEL_ASSERT(i >= 0 && i < static_cast<std::int32_t>(data.size()), 0x9b61637f);
        return *data[i];
    }
    const IntakeSettings& intakeSettings() const override { return settings; }
    ErrorQueue& errorQueue() override { return errors; }
    void onFramesTrimmed(std::int32_t, std::size_t count) override { trimmed += count; }
    void onFrameTracked(const cv::Ptr<TrackingState>& state, std::int32_t) override {
        std::lock_guard<std::mutex> lock(mutex);
        finished.push_back({state->frame_id, last_read.load()});
        changed.notify_all();
    }

    void add(std::int32_t stream, std::int32_t frame_id) {
        Frame frame;
        frame.image = image;
        frame.frame_id = frame_id;
        frame.frame_tick = frame_id + 1;
        pushFrame(*data[stream], frame, settings);
    }
    // Waits until `count` frames finished (or a second passed).
    std::vector<std::pair<std::int32_t, std::int32_t>> waitFinished(std::size_t count) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(5), [&] { return finished.size() >= count; });
        return finished;
    }

    std::vector<std::unique_ptr<StreamData>> data;
    std::shared_ptr<imaget::ImageT> image = imaget::ImageT::create(2, 2, true, false, 0, false);
    IntakeSettings settings;
    ErrorQueue errors;
    std::atomic<std::int32_t> last_read{-1};
    std::atomic<std::size_t> trimmed{0};
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<std::int32_t, std::int32_t>> finished;
};

std::vector<std::vector<StageFunction>> threeStages(ScriptedHost& host, std::int32_t failing_frame) {
    return {{[&host](TrackingState& s) { host.last_read = s.frame_id; }},
            {[failing_frame](TrackingState& s) {
                if (s.frame_id == failing_frame) QEL_ASSERT(s.frame_id != failing_frame, 0x0000abcd);
            }},
            {}};
}

TEST(ConveyorThreaded, FramesFinishInOrderTwoReadsLaterAndAFailingStageLosesOnlyItsFrame) {
    ScriptedHost host(1);
    auto conveyor = std::make_unique<StreamConveyor>(host, 0, &TrackingStateFDATracker::create, threeStages(host, 5));
    for (std::int32_t f = 0; f < 10; ++f) host.add(0, f);
    const auto finished = host.waitFinished(7);
    // Frames 0..7 reach the handler (8 and 9 wait for later frames), 5 failed in stage 1.
    std::vector<std::pair<std::int32_t, std::int32_t>> expected;
    for (std::int32_t f = 0; f < 8; ++f) {
        if (f != 5) expected.push_back({f, f + 2});
    }
    EXPECT_EQ(finished, expected);
    EXPECT_EQ(host.errors.size(), 1u);
    try {
        host.errors.checkExceptions();
        ADD_FAILURE() << "no error stored";
    } catch (const qel::utils::rassert::Error& e) {
        EXPECT_EQ(e.code, 0x0000abcd);
        EXPECT_EQ(e.message,
                  "Error in ConveyorWorker::work: Assertion 's.frame_id != failing_frame' failed, error code: 0x0000abcd.");
    }
    conveyor.reset();
    EXPECT_EQ(host.finished.size(), 7u);
}

// Lock step: in every cycle stage k works on the frame k cycles behind stage 0 and sees in the
// finished slot the state finished in the cycle before, with what the final handler wrote there.
TEST(ConveyorThreaded, EveryStageSeesTheStateFinishedInThePreviousCycle) {
    class MarkingHost : public ScriptedHost {
    public:
        MarkingHost() : ScriptedHost(1) {}
        void onFrameTracked(const cv::Ptr<TrackingState>& state, std::int32_t stream) override {
            state->delete_track_ids = {state->frame_id};
            ScriptedHost::onFrameTracked(state, stream);
        }
        StreamConveyor* conveyor = nullptr;
        std::mutex seen_mutex;
        std::vector<std::string> wrong;
    } host;
    constexpr std::int32_t kStages = 3;
    std::vector<std::vector<StageFunction>> stages(kStages);
    for (std::int32_t k = 0; k < kStages; ++k) {
        stages[k].push_back([&host, k](TrackingState& s) {
            std::this_thread::sleep_for(std::chrono::microseconds(200 * (kStages - k)));  // stage 0 slowest
            const cv::Ptr<TrackingState>& finished = host.conveyor->finished();
            // Frame f at stage k: frame f + k - stages finished last, or none yet.
            const std::int32_t expected = s.frame_id + k - kStages;
            const std::int32_t seen = finished ? finished->frame_id : -1;
            const bool marked = !finished || finished->delete_track_ids == std::vector<std::int32_t>{seen};
            if (seen != std::max(expected, -1) || !marked) {
                std::lock_guard<std::mutex> lock(host.seen_mutex);
                host.wrong.push_back("stage " + std::to_string(k) + ", frame " + std::to_string(s.frame_id) +
                                     ": finished " + std::to_string(seen) + (marked ? "" : " unmarked"));
            }
        });
    }
    StreamConveyor conveyor(host, 0, &TrackingStateFDATracker::create, stages);
    host.conveyor = &conveyor;
    for (std::int32_t f = 0; f < 40; ++f) {
        host.add(0, f);
        if (f % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    EXPECT_EQ(host.waitFinished(38).size(), 38u);
    std::lock_guard<std::mutex> lock(host.seen_mutex);
    EXPECT_EQ(host.wrong, std::vector<std::string>{});
}

// Ten frames wait when the conveyor starts, in a queue of at most three: stage 0 reads frames 0, one
// inner frame and 9, and the seven trimmed are counted to the host.
// While the stream's intake is closed the frames on the conveyor finish without later frames, and
// stage 0 removes from the tracker every track their handler ended, though it had no frame in the
// cycles they finished in.
TEST(ConveyorThreaded, AClosedIntakeMovesTheHeldFramesOnAndNoEndedTrackIsLost) {
    class EndingHost : public ScriptedHost {
    public:
        EndingHost() : ScriptedHost(1) {}
        void onFrameTracked(const cv::Ptr<TrackingState>& state, std::int32_t stream) override {
            state->delete_track_ids = {100 + state->frame_id};
            ScriptedHost::onFrameTracked(state, stream);
        }
        StreamConveyor* conveyor = nullptr;
        std::vector<std::int32_t> removed;  // stage 0's thread only
    } host;
    std::vector<std::vector<StageFunction>> stages = {
        {[&host](TrackingState&) {
            for (const std::int32_t id : host.conveyor->takeEndedTracks()) host.removed.push_back(id);
        }},
        {},
        {}};
    auto conveyor = std::make_unique<StreamConveyor>(host, 0, &TrackingStateFDATracker::create, stages);
    host.conveyor = conveyor.get();
    for (std::int32_t f = 0; f < 5; ++f) host.add(0, f);
    EXPECT_EQ(host.waitFinished(3).size(), 3u);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    {
        std::lock_guard<std::mutex> lock(host.mutex);
        EXPECT_EQ(host.finished.size(), 3u) << "frames 3 and 4 wait for later ones";
    }
    setIntakeClosed(*host.data[0], true);
    EXPECT_EQ(host.waitFinished(5).size(), 5u) << "the held frames did not finish";
    setIntakeClosed(*host.data[0], false);
    for (std::int32_t f = 5; f < 8; ++f) host.add(0, f);
    EXPECT_EQ(host.waitFinished(6).size(), 6u);
    conveyor.reset();
    EXPECT_EQ(host.removed, (std::vector<std::int32_t>{100, 101, 102, 103, 104}));
}

TEST(ConveyorThreaded, FramesTrimmedFromAFullQueueAreCounted) {
    ScriptedHost host(1);
    host.settings.need_stable_results = false;
    host.settings.max_frames_queue_size = 3;
    for (std::int32_t f = 0; f < 10; ++f) host.add(0, f);
    StreamConveyor conveyor(host, 0, &TrackingStateFDATracker::create, threeStages(host, -1));
    ASSERT_EQ(host.waitFinished(1).size(), 1u);
    EXPECT_EQ(host.last_read.load(), 9);
    EXPECT_EQ(host.trimmed.load(), 7u);
}

TEST(ConveyorThreaded, DestructionWhileStageZeroWaitsReturnsPromptlyAndJoinsEveryStage) {
    // The fastest of three tries, so that a loaded machine does not fail it; a lost wake-up
    // hangs every try.
    auto fastest = std::chrono::steady_clock::duration::max();
    for (int attempt = 0; attempt < 3; ++attempt) {
        auto host = std::make_shared<ScriptedHost>(2);
        std::vector<std::vector<StageFunction>> stages(3);
        auto conveyors = std::make_shared<std::vector<std::unique_ptr<StreamConveyor>>>();
        for (std::int32_t s = 0; s < 2; ++s) {
            conveyors->push_back(std::make_unique<StreamConveyor>(*host, s, &TrackingStateFDATracker::create, stages));
        }
        host->add(1, 0);  // stream 1 holds a frame inside its conveyor, stream 0 none
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const auto started = std::chrono::steady_clock::now();
        ASSERT_TRUE(vultex_test::returnsWithin(std::chrono::seconds(10), [conveyors, host] {
            while (!conveyors->empty()) conveyors->pop_back();
        }));
        fastest = std::min(fastest, std::chrono::steady_clock::now() - started);
        EXPECT_TRUE(host->finished.empty());
        EXPECT_EQ(host->errors.size(), 0u);
    }
    EXPECT_LT(fastest, std::chrono::milliseconds(500));
}

}  // namespace
