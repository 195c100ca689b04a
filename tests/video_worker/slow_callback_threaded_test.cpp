// A callback that holds the worker's callback thread, on the installed worker file: the events
// waiting stay within their bound because frames are refused at intake, and every frame added is
// accounted for by an event or by a reported count (refused at intake, trimmed from the full frame
// queue, its tracking event dropped), but for the last two, which wait for later frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "api_base/struct_storage.h"
#include "image/image_builders.h"
#include "support/engine_error.h"
#include "video_worker/worker_tree.h"

namespace {

using murn::vultex::VideoWorker;

// The tracking trampoline counts the events; the first holds the callback thread until `open`.
struct HeldCallback {
    std::atomic<bool> open{false};
    std::atomic<std::int64_t> events{0};

    static void tracking(void*, void* this_vw, const void*, int32_t, void* const*, void* const*, int32_t,
                         void* const*, void* const*) {
        HeldCallback& c = *static_cast<HeldCallback*>(this_vw);
        ++c.events;
        while (!c.open) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    static void unused(void*, void*, const void*, int32_t, void* const*, void* const*, int32_t, void* const*,
                       void* const*) {}
    static void unusedMatch(void*, void*, const void*, int32_t, void* const*, void* const*, int32_t, void* const*,
                            void* const*, int32_t, void* const*, void* const*) {}
};

// The counts the worker reported, by kind, summed from its stored errors.
struct Reported {
    std::int64_t dropped_events = 0, refused_at_intake = 0, trimmed_from_queue = 0;
    std::string others;

    void collect(VideoWorker& worker) {
        for (;;) {
            const vultex_test::EngineError e = vultex_test::errorOf([&] { worker.checkExceptions(); });
            if (!e.raised) return;
            const std::int64_t count = std::atoll(e.message.c_str() + std::string("VideoWorker: ").size());
            if (e.code == VideoWorker::kDroppedEventsCode) {
                dropped_events += count;
            } else if (e.code == VideoWorker::kIntakeTrimmedCode) {
                refused_at_intake += count;
            } else if (e.code == VideoWorker::kQueueTrimmedCode) {
                trimmed_from_queue += count;
            } else {
                others += e.message + "\n";
            }
        }
    }
    std::int64_t total() const { return dropped_events + refused_at_intake + trimmed_from_queue; }
};

TEST(SlowCallbackThreaded, FramesAreRefusedWhileEventsWaitAndEveryFrameIsAccountedFor) {
    video_worker_test::WorkerTree tree;
    HeldCallback callback;
    std::vector<std::string> files;
    auto a = video_worker_test::fileArguments(files, tree.confPath("video_worker_uld_mesh.xml"),
                                              tree.confPath("method6_recognizer.xml"));
    a.tracking = HeldCallback::tracking;
    a.template_created = a.tracking_lost = HeldCallback::unused;
    a.match_found = HeldCallback::unusedMatch;
    auto worker = murn::vultex::libkoravideoworker::createVideoWorker(a);
    worker->setThisVW(&callback);
    worker->addCallback(VideoWorker::TRACKING, VideoWorker::U, nullptr, nullptr);
    const auto blank = imaget::fromMat(cv::Mat(240, 320, CV_8UC3, cv::Scalar(90, 90, 90)), false, false);
    const std::size_t bound = VideoWorker::eventsWaitingBound(1);
    constexpr std::size_t kFramesQueueSize = 5;  // max_frames_queue_size of the installed file

    // Frames until the worker reports one refused, then 20 more; the first event holds the
    // callbacks all along.
    Reported reported;
    std::int64_t added = 0;
    std::size_t most_waiting = 0;
    for (int after_refusal = -1; after_refusal < 20 && added < 3000; ++added) {
        worker->addVideoFrame(blank, 0, ~std::uint64_t(0));  // no timestamp
        most_waiting = std::max(most_waiting, worker->eventsWaiting(0));
        reported.collect(*worker);
        if (after_refusal >= 0 || reported.refused_at_intake > 0) ++after_refusal;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_GT(reported.refused_at_intake, 0) << "no frame refused while the callbacks were held";
    // Once the bound is reached, only the frames already queued for the tracker add events.
    EXPECT_LE(most_waiting, bound + kFramesQueueSize);

    callback.open = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (callback.events + reported.total() + 2 < added && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        reported.collect(*worker);
    }
    EXPECT_EQ(callback.events + reported.total() + 2, added)
        << callback.events << " events, " << reported.dropped_events << " dropped, " << reported.refused_at_intake
        << " refused, " << reported.trimmed_from_queue << " trimmed";
    EXPECT_EQ(reported.others, "");
}

}  // namespace
