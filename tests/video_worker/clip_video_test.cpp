// The video worker on the clip made from real photos (tests/support/made_clip.h) with the
// installed worker file: events per stream, several streams fed from several threads, a reset.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "image/image_builders.h"
#include "support/fetched_data.h"
#include "support/made_clip.h"
#include "video_worker/clip_events.h"
#include "video_worker/worker_tree.h"

namespace {

using murn::vultex::libkoravideoworker::createVideoWorker;
using murn::vultex::libkoravideoworker::LibkoraVideoWorker;
using video_worker_test::ClipEvents;

std::shared_ptr<imaget::ImageT> frameImage(const cv::Mat& bgr) { return imaget::fromMat(bgr.clone(), false, false); }

// Blank frames until the stream's every track has been reported lost, then two more; each once
// the worker has reported the frame two before it (it may still be working through a queue
// longer than the clip), or has reported nothing new for 3 s (a late queue drops frames).
void drain(LibkoraVideoWorker& worker, ClipEvents& events, std::int32_t stream, std::int32_t min_id = 0) {
    const cv::Mat blank(vultex_test::MadeClip::kHeight, vultex_test::MadeClip::kWidth, CV_8UC3, cv::Scalar(0, 0, 0));
    const auto addBlank = [&] {
        const std::int32_t added = worker.addVideoFrame(frameImage(blank), stream, ~std::uint64_t(0));
        std::int32_t last = -2;
        auto changed = std::chrono::steady_clock::now();
        for (;;) {
            const auto ids = events.stream(stream).frame_ids;
            const std::int32_t now_last = ids.empty() ? -1 : ids.back();
            if (now_last >= added - 2) return;
            if (now_last != last) {
                last = now_last;
                changed = std::chrono::steady_clock::now();
            } else if (std::chrono::steady_clock::now() - changed > std::chrono::seconds(3)) {
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    };
    addBlank();
    for (int k = 0; k < 300 && !events.open(stream, min_id).empty(); ++k) addBlank();
    for (int k = 0; k < 2; ++k) addBlank();
    EXPECT_TRUE(events.open(stream, min_id).empty()) << "stream " << stream;
}

class VideoWorkerClipVideo : public ::testing::Test {
protected:
    video_worker_test::WorkerTree tree;
    ClipEvents events;
    std::unique_ptr<LibkoraVideoWorker> create(std::int32_t streams, std::vector<const char*> keys = {},
                                               std::vector<double> values = {}) {
        auto a = events.arguments(tree.confPath("video_worker_uld_mesh.xml"), tree.confPath("method6v5_recognizer.xml"));
        a.streams_count = streams;
        return video_worker_test::attachedWorker(events, a, keys, values);
    }
};

TEST_F(VideoWorkerClipVideo, OneStreamAtTheClipsRateGivesOneEventPerFrameAndEveryTrackLostOnce) {
    VULTEX_FETCHED_DATA(demo, "VULTEX_GROUP_PHOTOS");
    const vultex_test::MadeClip clip(VULTEX_SHARED_DIR, demo);
    auto worker = create(1);
    EXPECT_EQ(worker->getTrackingConveyorSize(0), 3);
    const auto start = std::chrono::steady_clock::now();
    for (int k = 0; k < clip.frames(); ++k) {
        std::this_thread::sleep_until(start + std::chrono::microseconds(k * 1000000 / vultex_test::MadeClip::kFps));
        EXPECT_EQ(worker->addVideoFrame(frameImage(clip.frame(k)), 0, ~std::uint64_t(0)), k);
    }
    drain(*worker, events, 0);
    worker.reset();
    EXPECT_FALSE(events.overlapped);
    EXPECT_FALSE(events.other_thread);
    // Frames the conveyor fell behind on are dropped from the queue: no event, no repeat.
    events.expectConsistent(0, 0, 0, true, 0);
    const auto stream = events.stream(0);
    // How many frames the conveyor keeps up with depends on the machine's load (a two-core
    // machine running other tests beside this one kept up with a fifth): a tenth at least, which
    // a stalled conveyor does not reach.
    EXPECT_GE(stream.frame_ids.size(), static_cast<std::size_t>(clip.frames()) / 10);
    std::printf("frames with a tracking event: %zu of %d (and %zu blank ones)\n",
                std::count_if(stream.frame_ids.begin(), stream.frame_ids.end(), [&](int f) { return f < clip.frames(); }),
                clip.frames(), stream.frame_ids.size() - static_cast<std::size_t>(std::count_if(stream.frame_ids.begin(), stream.frame_ids.end(), [&](int f) { return f < clip.frames(); })));
    EXPECT_FALSE(stream.lost.empty());
}

// Four streams, each from another shot, fed from four threads with nothing dropped; stream 2 is
// reset half way.
TEST_F(VideoWorkerClipVideo, FourStreamsFromFourThreadsAndAResetOfOne) {
    VULTEX_FETCHED_DATA(demo, "VULTEX_GROUP_PHOTOS");
    const vultex_test::MadeClip clip(VULTEX_SHARED_DIR, demo);
    auto worker = create(4, {"max_frames_queue_size"}, {1e9});
    std::vector<std::thread> feeders;
    std::atomic<std::int32_t> track_threshold{-1}, frame_threshold{-1};
    std::atomic<std::size_t> events_at_reset{0};
    std::int32_t max_id_before = -1;
    for (std::int32_t s = 0; s < 4; ++s) {
        feeders.emplace_back([&, s] {
            const int first = clip.shotStart(s + 1);
            const int count = clip.shotStart(s + 2) - first;
            for (int k = 0; k < count; ++k) {
                const std::int32_t id = worker->addVideoFrame(frameImage(clip.frame(first + k)), s, ~std::uint64_t(0));
                if (s == 2 && k == count / 2) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(200));
                    for (const auto& ids : events.stream(2).track_ids) {
                        for (const std::int32_t t : ids) max_id_before = std::max(max_id_before, t);
                    }
                    track_threshold = worker->resetStream(2);
                    events_at_reset = events.stream(2).frame_ids.size();
                    frame_threshold = id + 1;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
    }
    for (auto& t : feeders) t.join();
    for (std::int32_t s = 0; s < 4; ++s) drain(*worker, events, s, s == 2 ? track_threshold.load() : 0);
    worker.reset();
    EXPECT_FALSE(events.overlapped);
    EXPECT_FALSE(events.other_thread);
    for (std::int32_t s : {0, 1, 3}) {
        events.expectConsistent(s, 0, 0, false, 0);
        EXPECT_GE(events.stream(s).frame_ids.size(), static_cast<std::size_t>(clip.shotStart(s + 2) - clip.shotStart(s + 1)));
    }
    // Stream 2: after the reset, the events go on from the threshold; older frames never again.
    const auto two = events.stream(2);
    ASSERT_GT(track_threshold, max_id_before);
    const std::size_t at = events_at_reset;
    ASSERT_LT(at, two.frame_ids.size());
    events.expectConsistent(2, at, frame_threshold, false, track_threshold);
    for (std::size_t k = at; k < two.frame_ids.size(); ++k) {
        for (const std::int32_t id : two.track_ids[k]) EXPECT_GE(id, track_threshold);
    }
    for (std::size_t k = 0; k < at; ++k) EXPECT_LT(two.frame_ids[k], frame_threshold);
}

}  // namespace

namespace {

// Polling without callbacks: timeout 0 gives up after one pause, -1 waits for the first event.
TEST_F(VideoWorkerClipVideo, PollingWaitsAsAskedAndHandsOutTheLatestEvents) {
    VULTEX_FETCHED_DATA(demo, "VULTEX_GROUP_PHOTOS");
    const vultex_test::MadeClip clip(VULTEX_SHARED_DIR, demo);
    auto a = events.arguments(tree.confPath("video_worker_uld_mesh.xml"), tree.confPath("method6v5_recognizer.xml"));
    auto worker = createVideoWorker(a);
    worker->setThisVW(&events);
    auto started = std::chrono::steady_clock::now();
    const murn::vultex::StructStorage* first = worker->poolTrackResults(0);
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_GE(waited, std::chrono::milliseconds(45));
    EXPECT_LT(waited, std::chrono::milliseconds(1000));
    EXPECT_EQ(first->get_pointer(42), nullptr);
    EXPECT_EQ(first->get_pointer(45), nullptr);
    std::thread feeder([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        for (int k = 0; k < 3; ++k) worker->addVideoFrame(frameImage(clip.frame(k)), 0, ~std::uint64_t(0));
    });
    started = std::chrono::steady_clock::now();
    const murn::vultex::StructStorage* polled = worker->poolTrackResults(-1);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(250));
    feeder.join();
    const auto* tracking = static_cast<const murn::vultex::StructStorage*>(polled->get_pointer(42));
    ASSERT_NE(tracking, nullptr);
    EXPECT_EQ(tracking->get_int64(0), 0);
    EXPECT_EQ(tracking->get_int64(1), 0);
    auto** samples = static_cast<murn::vultex::RawSample**>(tracking->get_pointer(3));
    for (std::int64_t i = 0; i < tracking->get_int64(2); ++i) delete samples[i];
}

}  // namespace

namespace {

using murn::vultex::libkoravideoworker::TrackingState;
using murn::vultex::libkoravideoworker::TrackingStateFDATracker;

// A finished state of one frame whose tracks are all occluded.
cv::Ptr<TrackingState> occludedState(std::int32_t frame_id, const std::vector<std::int32_t>& ids,
                                     const std::vector<std::int32_t>& delays) {
    cv::Ptr<TrackingState> s = TrackingStateFDATracker::create(0, frame_id);
    s->frame.frame_id = frame_id;
    s->last_frames.push_back(s->frame);
    const std::size_t n = ids.size();
    s->track_res_size = n;
    s->track_res_track_id = ids;
    s->track_res_frame_delay = delays;
    s->track_occluded.assign(n, delays.empty() || delays[0] == 0);
    s->track_sample.resize(n);
    s->track_detector_confirmed.assign(n, 2);
    s->track_good_angles.assign(n, 2);
    s->track_quality.assign(n, 0.f);
    s->track_good_light_and_blur.assign(n, 2);
    s->track_good_face_size.assign(n, 2);
    s->track_remove_by_face_size.assign(n, false);
    s->track_res_set = s->track_occluded_set = s->track_sample_set = s->track_detector_confirmed_set = true;
    s->track_good_angles_set = s->track_quality_set = s->track_good_light_and_blur_set = s->track_sizes_set = true;
    return s;
}

// A frame that fails after a track was ended still hands the ended id back to the conveyor,
// so that the stages drop the track instead of reporting it again on every later frame.
TEST_F(VideoWorkerClipVideo, EndedTracksGoBackToTheConveyorAlsoWhenTheFrameFails) {
    auto a = events.arguments(tree.confPath("video_worker_uld_mesh.xml"), tree.confPath("method6v5_recognizer.xml"));
    auto worker = createVideoWorker(a);
    worker->onFrameTracked(occludedState(0, {1}, {0}), 0);
    // Track 1 is gone; track 5's result names a frame the state does not hold.
    const cv::Ptr<TrackingState> failing = occludedState(1, {5}, {3});
    EXPECT_THROW(worker->onFrameTracked(failing, 0), std::out_of_range);
    EXPECT_EQ(failing->delete_track_ids, std::vector<std::int32_t>{1});
}

}  // namespace
