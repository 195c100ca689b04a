// A tracking callback that holds the worker's callback thread, on the installed worker file: frames
// go on being taken in, each stream keeps only its newest tracking events waiting, so the events
// that come once the callback lets go are recent, and every frame added is accounted for by an
// event or by a reported count (its tracking event dropped, trimmed from the full frame queue), but
// for the last two, which wait for later frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api_base/struct_storage.h"
#include "image/image_builders.h"
#include "support/engine_error.h"
#include "video_worker/worker_tree.h"

namespace {

using murn::vultex::VideoWorker;

// The tracking trampoline keeps the events' frame ids; the first holds the callback thread until
// `open`.
struct HeldCallback {
    std::atomic<bool> open{false};
    std::mutex mutex;
    std::vector<std::int64_t> frames;

    std::int64_t events() {
        std::lock_guard<std::mutex> lock(mutex);
        return static_cast<std::int64_t>(frames.size());
    }
    static void tracking(void*, void* this_vw, const void* data, int32_t, void* const*, void* const*, int32_t,
                         void* const*, void* const*) {
        HeldCallback& c = *static_cast<HeldCallback*>(this_vw);
        {
            std::lock_guard<std::mutex> lock(c.mutex);
            const auto& record = *static_cast<const murn::vultex::StructStorage*>(data);
            c.frames.push_back(record.get_int64(VULTEX_RECORD_FRAME_ID));
        }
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

TEST(SlowCallbackThreaded, FramesGoOnWhileTrackingEventsWaitAndEveryFrameIsAccountedFor) {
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
    const auto kept = static_cast<std::int64_t>(VideoWorker::kMaxQueuedTrackingEventsPerStream);
    constexpr std::int64_t kHeldInConveyor = 2;  // the frames a three-stage conveyor holds

    // Frames while the first event holds the callbacks, until as many tracking events again as a
    // stream keeps were dropped.
    Reported reported;
    std::int64_t added = 0;
    while (reported.dropped_events < kept && added < 3000) {
        worker->addVideoFrame(blank, 0, ~std::uint64_t(0));  // no timestamp
        ++added;
        reported.collect(*worker);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_GE(reported.dropped_events, kept) << "no tracking event dropped while the callbacks were held";
    EXPECT_EQ(reported.refused_at_intake, 0) << "tracking events waiting close no intake";
    const std::int64_t dropped_while_held = reported.dropped_events;

    callback.open = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (callback.events() + reported.total() + kHeldInConveyor < added &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        reported.collect(*worker);
    }
    EXPECT_EQ(callback.events() + reported.total() + kHeldInConveyor, added)
        << callback.events() << " events, " << reported.dropped_events << " dropped, " << reported.refused_at_intake
        << " refused, " << reported.trimmed_from_queue << " trimmed";
    EXPECT_EQ(reported.others, "");
    // The events dropped while the callback held were the oldest: the next one came after them.
    std::lock_guard<std::mutex> lock(callback.mutex);
    ASSERT_GE(callback.frames.size(), 2u);
    EXPECT_GT(callback.frames[1], dropped_while_held);
}

}  // namespace
