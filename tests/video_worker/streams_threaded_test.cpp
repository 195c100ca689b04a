// A short run of the installed worker file on three streams fed from three threads, short enough
// for the sanitizer builds (a fourth stream took the suite to 29 s of processor time under the
// thread sanitizer): a half-size portrait drifting across the frame on each stream, one stream
// reset and another's tracker reset early on, the worker destroyed with work in flight.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "image/image_builders.h"
#include "support/engine_error.h"
#include "video_worker/clip_events.h"
#include "video_worker/worker_tree.h"
#include "video_worker/worker_faults.h"

namespace {

using video_worker_test::ClipEvents;

constexpr int kStreams = 3, kFrames = 10;

// Frame k of stream s: the half-size portrait moved by 3 k pixels, each stream in another direction.
cv::Mat drifted(const cv::Mat& portrait, int s, int k) {
    const cv::Mat shift = (cv::Mat_<double>(2, 3) << 1, 0, (s % 2 ? 3 : -3) * k, 0, 1, (s / 2 ? 3 : -3) * k);
    cv::Mat out;
    cv::warpAffine(portrait, out, shift, portrait.size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    return out;
}

TEST(VideoWorkerStreamsThreaded, ThreeStreamsFromThreeThreadsWithResets) {
    cv::Mat portrait;
    cv::resize(cv::imread(VULTEX_SHARED_DIR "/data/photos/portrait.jpg"), portrait, {}, 0.5, 0.5, cv::INTER_AREA);
    ASSERT_FALSE(portrait.empty());
    video_worker_test::WorkerTree tree;
    ClipEvents events;
    auto a = events.arguments(tree.confPath("video_worker_uld_mesh.xml"), tree.confPath("method6v5_recognizer.xml"));
    a.streams_count = kStreams;
    auto worker = video_worker_test::attachedWorker(
        events, a, {"weak_tracks_in_tracking_callback", "max_frames_queue_size"}, {1, 1e9});
    std::atomic<std::int32_t> frame_threshold{-1};
    std::vector<std::thread> feeders;
    for (int s = 0; s < kStreams; ++s) {
        feeders.emplace_back([&, s] {
            for (int k = 0; k < kFrames; ++k) {
                const auto frame = imaget::fromMat(drifted(portrait, s, k), false, false);
                const std::int32_t id = worker->addVideoFrame(frame, s, ~std::uint64_t(0));
                if (k == 2 && s == 1) worker->resetTrackerOnStream(1);
                if (k == 2 && s == 2) {
                    worker->resetStream(2);
                    frame_threshold = id + 1;
                }
            }
        });
    }
    for (auto& t : feeders) t.join();
    // Each stream's frames up to the last but two are reported.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    const auto reported = [&](int s) {
        const auto ids = events.stream(s).frame_ids;
        return !ids.empty() && ids.back() >= kFrames - 3;
    };
    for (int s = 0; s < kStreams; ++s) {
        while (!reported(s) && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    EXPECT_EQ(video_worker_test::nextFault(*worker).message, "no error");
    worker.reset();
    EXPECT_FALSE(events.overlapped);
    EXPECT_FALSE(events.other_thread);
    for (int s = 0; s < kStreams; ++s) {
        const video_worker_test::StreamEvents e = events.stream(s);
        ASSERT_FALSE(e.frame_ids.empty()) << "stream " << s;
        EXPECT_GE(e.frame_ids.back(), kFrames - 3) << "stream " << s;
        std::size_t faces = 0;
        for (const auto& ids : e.track_ids) faces += ids.size();
        EXPECT_GT(faces, 0u) << "stream " << s;
        // Frame ids in order: without a gap from the first one (stream 2: from the reset's
        // threshold on); a tracker reset drops the frames waiting in the queue, so stream 1's only
        // rise.
        std::size_t from = 0;
        while (s == 2 && from < e.frame_ids.size() && e.frame_ids[from] < frame_threshold) ++from;
        ASSERT_LT(from, e.frame_ids.size()) << "stream " << s;
        for (std::size_t k = from + 1; k < e.frame_ids.size(); ++k) {
            if (s == 1) {
                EXPECT_GT(e.frame_ids[k], e.frame_ids[k - 1]) << "stream " << s;
            } else {
                EXPECT_EQ(e.frame_ids[k], e.frame_ids[k - 1] + 1) << "stream " << s;
            }
        }
        if (s == 1) {
            // The frames still queued when its tracker was reset may be dropped, never the frame
            // added after the reset (the fourth, id 3).
            EXPECT_LE(e.frame_ids[from], 3) << "stream " << s;
        } else {
            EXPECT_EQ(e.frame_ids[from], s == 2 ? frame_threshold.load() : 0) << "stream " << s;
        }
        // A track is reported lost once at most, after it was tracked.
        std::set<std::int32_t> lost;
        for (const auto& [id, before] : e.lost) {
            EXPECT_TRUE(lost.insert(id).second) << "stream " << s << ": track " << id << " lost twice";
            bool tracked = false;
            for (std::size_t k = 0; k < before; ++k) {
                tracked |= std::count(e.track_ids[k].begin(), e.track_ids[k].end(), id) > 0;
            }
            EXPECT_TRUE(tracked) << "stream " << s << ": track " << id << " lost before it was tracked";
        }
    }
}

}  // namespace
