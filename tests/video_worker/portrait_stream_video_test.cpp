// The installed worker file on a still video of the portrait: one face, weak tracks reported, so
// every track the worker makes shows in its events. The two resets of a stream against the ids
// reported.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include <opencv2/imgcodecs.hpp>

#include "image/image_builders.h"
#include "support/engine_error.h"
#include "video_worker/clip_events.h"
#include "video_worker/worker_tree.h"

namespace {

using murn::vultex::libkoravideoworker::LibkoraVideoWorker;
using video_worker_test::ClipEvents;

class VideoWorkerPortraitVideo : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(portrait_.empty()); }

    // Weak tracks reported, no frame dropped.
    std::unique_ptr<LibkoraVideoWorker> create() {
        auto a =
            events.arguments(tree_.confPath("video_worker_uld_mesh.xml"), tree_.confPath("method6v5_recognizer.xml"));
        return video_worker_test::attachedWorker(events, a, {"weak_tracks_in_tracking_callback", "max_frames_queue_size"},
                                                 {1, 1e9});
    }

    // Adds `count` frames of the portrait and waits until the last but two has had its event (a
    // frame is reported once two later ones have come).
    void feed(LibkoraVideoWorker& worker, int count) {
        std::int32_t last = -1;
        for (int k = 0; k < count; ++k) {
            last = worker.addVideoFrame(imaget::fromMat(portrait_.clone(), false, false), 0, ~std::uint64_t(0));
        }
        awaitEvents([&](const video_worker_test::StreamEvents& e) {
            return !e.frame_ids.empty() && e.frame_ids.back() >= last - 2;
        });
    }

    void awaitEvents(const std::function<bool(const video_worker_test::StreamEvents&)>& done) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done(events.stream(0)) && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    // The track ids of the tracking events from event `from` on.
    std::set<std::int32_t> idsFrom(std::size_t from) {
        const video_worker_test::StreamEvents e = events.stream(0);
        std::set<std::int32_t> ids;
        for (std::size_t k = from; k < e.track_ids.size(); ++k) ids.insert(e.track_ids[k].begin(), e.track_ids[k].end());
        return ids;
    }

    ClipEvents events;

private:
    video_worker_test::WorkerTree tree_;
    const cv::Mat portrait_ = cv::imread(VULTEX_SHARED_DIR "/data/photos/portrait.jpg");
};

// The threshold is one more than the largest id made; with every track reported, one more than the
// largest id reported. Tracks after the reset start from it.
TEST_F(VideoWorkerPortraitVideo, ResetStreamReturnsOneMoreThanTheLargestTrackId) {
    auto worker = create();
    EXPECT_EQ(worker->resetStream(0), 0);  // no track yet
    feed(*worker, 6);
    const std::set<std::int32_t> before = idsFrom(0);
    ASSERT_EQ(before.size(), 1u);
    const std::int32_t threshold = worker->resetStream(0);
    EXPECT_EQ(threshold, *before.rbegin() + 1);
    const std::size_t at = events.stream(0).frame_ids.size();
    feed(*worker, 6);
    const std::set<std::int32_t> after = idsFrom(at);
    ASSERT_FALSE(after.empty());
    EXPECT_GE(*after.begin(), threshold);
    // No new track since: the same threshold.
    EXPECT_EQ(worker->resetStream(0), *after.rbegin() + 1);
}

// The tracker starts afresh: the face becomes a new track and the old one is reported lost, while
// the stream's frames go on.
TEST_F(VideoWorkerPortraitVideo, ResetTrackerOnStreamEndsTheTrackAndFindsTheFaceAgain) {
    auto worker = create();
    feed(*worker, 6);
    const std::set<std::int32_t> before = idsFrom(0);
    ASSERT_EQ(before.size(), 1u);
    const std::int32_t old_id = *before.begin();
    const std::size_t at = events.stream(0).frame_ids.size();
    worker->resetTrackerOnStream(0);
    feed(*worker, 8);
    awaitEvents([&](const video_worker_test::StreamEvents& e) { return !e.lost.empty(); });
    const std::set<std::int32_t> after = idsFrom(at);
    ASSERT_FALSE(after.empty());
    EXPECT_GT(*after.rbegin(), old_id);
    const video_worker_test::StreamEvents e = events.stream(0);
    ASSERT_EQ(e.lost.size(), 1u);
    EXPECT_EQ(e.lost[0].first, old_id);
    EXPECT_GT(e.frame_ids.back(), e.frame_ids[at - 1]);
    EXPECT_EQ(vultex_test::errorOf([&] { worker->resetTrackerOnStream(1); }).code, 0xb60bafedu);
}

}  // namespace
