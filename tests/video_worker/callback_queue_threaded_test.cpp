// The video worker's queue of pending calls as the events reach it: what an event meets before the
// caller's pointer is set, and how a callback slower than the frames is absorbed.
#include "video_worker/video_worker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "api_base/struct_storage.h"
#include "support/engine_error.h"

namespace {

using murn::vultex::StructStorage;
using murn::vultex::VideoWorker;
using vultex_test::EngineError;
using vultex_test::errorOf;

// Long enough for a report of what was dropped after the first, on a busy machine.
constexpr std::chrono::milliseconds kReportPatience{4000};

// What the trampolines received: the frame ids of each stream's tracking events, the lost tracks.
struct QueueEvents {
    std::mutex mutex;
    std::map<std::int64_t, std::vector<std::int64_t>> frames;
    std::vector<std::int64_t> lost;

    static QueueEvents& of(void* this_vw) { return *static_cast<QueueEvents*>(this_vw); }
    static const StructStorage& record(const void* data) { return *static_cast<const StructStorage*>(data); }
    static void tracking(void*, void* this_vw, const void* data, int32_t, void* const*, void* const*, int32_t,
                         void* const*, void* const*) {
        QueueEvents& r = of(this_vw);
        std::lock_guard<std::mutex> lock(r.mutex);
        r.frames[record(data).get_int64(0)].push_back(record(data).get_int64(1));
    }
    static void lostTrack(void*, void* this_vw, const void* data, int32_t, void* const*, void* const*, int32_t,
                          void* const*, void* const*) {
        QueueEvents& r = of(this_vw);
        std::lock_guard<std::mutex> lock(r.mutex);
        r.lost.push_back(record(data).get_int64(20));
    }
    static void unused(void*, void*, const void*, int32_t, void* const*, void* const*, int32_t, void* const*,
                       void* const*) {}
    static void unusedMatch(void*, void*, const void*, int32_t, void* const*, void* const*, int32_t, void* const*,
                            void* const*, int32_t, void* const*, void* const*) {}
    static void unusedSti(void*, void*, const void*, int32_t, void* const*, void* const*) {}
};

class QueueWorker : public VideoWorker {
public:
    QueueWorker()
        : VideoWorker(QueueEvents::tracking, QueueEvents::unused, QueueEvents::unusedMatch, QueueEvents::lostTrack,
                      QueueEvents::unusedSti) {}

    // Runs `queue` on the callback thread, then waits until what it queued has run.
    void queueOneBatch(const std::function<void()>& queue) {
        std::promise<void> queued, ran;
        schedule(0, 0, [&] {
            queue();
            schedule(0, 0, [&] { ran.set_value(); });
            queued.set_value();
        });
        queued.get_future().wait();
        ASSERT_EQ(ran.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    }

    // The next stored error, waiting up to `patience` for one to be stored.
    EngineError nextError(std::chrono::milliseconds patience = std::chrono::seconds(1)) {
        const auto deadline = std::chrono::steady_clock::now() + patience;
        EngineError e = errorOf([&] { checkExceptions(); });
        while (!e.raised && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            e = errorOf([&] { checkExceptions(); });
        }
        return e;
    }
};

// Every kind's event is lost before setThisVW, each with its own error.
TEST(CallbackQueueThreaded, EachEventBeforeTheCallersPointerIsStoredWithItsError) {
    QueueWorker worker;
    worker.queueOneBatch([&] {
        worker.queueTrackingCallback(0, 1, {});
        worker.queueTemplateCreatedCallback(0, 1, {}, 0.5f, nullptr);
        worker.queueMatchFoundCallback(0, 1, {}, 0.5f, nullptr, {});
        worker.queueTrackingLostCallback(0, 1, {});
        worker.queueStiPersonOutdatedCallback(0, 1, 7);
    });
    const std::vector<EngineError> expected = {
        {0x6917f499, "Error in TrackingCallback: Assertion '_this_vw' failed, error code: 0x6917f499."},
        {0x0e879442, "Error in TemplateCreatedCallback: Assertion '_this_vw' failed, error code: 0x0e879442."},
        {0x36b63f5e, "Error in MatchFoundCallback: Assertion '_this_vw' failed, error code: 0x36b63f5e."},
        {0x800ebc5d, "Error in TrackingLostCallback: Assertion '_this_vw' failed, error code: 0x800ebc5d."},
        {0x5bb53221, "Error in StiPersonOutdatedCallback: Assertion '_this_vw' failed, error code: 0x5bb53221."},
    };
    for (const EngineError& e : expected) EXPECT_EQ(worker.nextError(), e);
    EXPECT_FALSE(errorOf([&] { worker.checkExceptions(); }).raised);
}

// While the callback thread is busy, stream 0 gets 40 tracking events with a lost event among them
// and stream 1 gets 3. Without stable results stream 0 keeps its newest 16 tracking events and the
// 24 dropped are reported while it happens: the first at once, the others once the report
// interval has passed; with them nothing is lost.
TEST(CallbackQueueThreaded, ASlowCallbackDropsOnlyTheOldestTrackingEventsOfAStream) {
    constexpr std::int64_t kFrames = 40;
    const std::int64_t bound = static_cast<std::int64_t>(VideoWorker::kMaxQueuedTrackingEventsPerStream);
    for (const bool stable : {false, true}) {
        SCOPED_TRACE(stable ? "need_stable_results 1" : "need_stable_results 0");
        QueueWorker worker;
        QueueEvents received;
        worker.setNeedStableResults(stable);
        worker.setThisVW(&received);
        worker.addCallback(VideoWorker::TRACKING, VideoWorker::PLAIN, nullptr, nullptr);
        worker.addCallback(VideoWorker::TRACKING_LOST, VideoWorker::U, nullptr, nullptr);
        worker.queueOneBatch([&] {
            for (std::int32_t frame = 0; frame < kFrames; ++frame) {
                worker.queueTrackingCallback(0, frame, {});
                if (frame < 3) worker.queueTrackingCallback(1, frame, {});
                if (frame == 5) {
                    murn::vultex::TrackingCallbackLostSampleData lost;
                    lost.track_id = 9;
                    worker.queueTrackingLostCallback(0, frame, lost);
                }
            }
        });
        std::vector<std::int64_t> kept;
        for (std::int64_t frame = stable ? 0 : kFrames - bound; frame < kFrames; ++frame) kept.push_back(frame);
        std::lock_guard<std::mutex> lock(received.mutex);
        EXPECT_EQ(received.frames[0], kept);
        EXPECT_EQ(received.frames[1], (std::vector<std::int64_t>{0, 1, 2}));
        EXPECT_EQ(received.lost, std::vector<std::int64_t>{9});
        if (stable) {
            EXPECT_FALSE(worker.nextError().raised);
            continue;
        }
        const EngineError first = worker.nextError();
        EXPECT_EQ(first.code, VideoWorker::kDroppedEventsCode) << first.message;
        EXPECT_EQ(first.message.rfind("VideoWorker: 1 tracking event was dropped", 0), 0u) << first.message;
        EXPECT_NE(first.message.find("would hold the callbacks over 500 ms)"), std::string::npos) << first.message;
        const EngineError rest = worker.nextError(kReportPatience);
        EXPECT_EQ(rest.code, VideoWorker::kDroppedEventsCode) << rest.message;
        EXPECT_EQ(rest.message.rfind("VideoWorker: 23 tracking events were dropped", 0), 0u) << rest.message;
        EXPECT_FALSE(worker.nextError().raised);
    }
}

// The callback thread takes one call at a time: tracking events queued behind a call that holds
// it still give way to newer ones of their stream, so what comes once it lets go is the newest.
TEST(CallbackQueueThreaded, TrackingEventsBehindAHeldCallGiveWayToNewerOnes) {
    const std::int32_t kept = static_cast<std::int32_t>(VideoWorker::kMaxQueuedTrackingEventsPerStream);
    QueueWorker worker;
    QueueEvents received;
    worker.setThisVW(&received);
    worker.addCallback(VideoWorker::TRACKING, VideoWorker::PLAIN, nullptr, nullptr);
    std::promise<void> held, release;
    worker.schedule(0, 0, [&] {  // queued from the callback thread, the held call and its events come together
        worker.schedule(0, 0, [&] {
            held.set_value();
            release.get_future().wait();
        });
        for (std::int32_t frame = 0; frame < kept; ++frame) worker.queueTrackingCallback(0, frame, {});
    });
    held.get_future().wait();
    for (std::int32_t frame = kept; frame < 3 * kept; ++frame) worker.queueTrackingCallback(0, frame, {});
    release.set_value();
    worker.queueOneBatch([] {});
    std::vector<std::int64_t> newest;
    for (std::int64_t frame = 2 * kept; frame < 3 * kept; ++frame) newest.push_back(frame);
    std::lock_guard<std::mutex> lock(received.mutex);
    EXPECT_EQ(received.frames[0], newest);
}

// While the callback thread holds one call, events of kinds that are never dropped queue up on
// stream 0 among tracking events, which do not count. At the bound of its events waiting, the
// stream's frames are refused at intake (none with need_stable_results; another stream's frames
// are taken), counted and reported while it happens; once the callbacks have caught up frames are
// taken again, and every event was delivered.
TEST(CallbackQueueThreaded, EventsOfAStreamWaitingBeyondTheBoundCloseItsIntakeAndNoneIsDropped) {
    QueueWorker worker;
    QueueEvents received;
    worker.setThisVW(&received);
    worker.addCallback(VideoWorker::TRACKING_LOST, VideoWorker::U, nullptr, nullptr);
    const std::size_t bound = murn::vultex::CallbackBacklog::kMaxKeptPerStream;
    std::promise<void> held, release;
    worker.schedule(0, 0, [&] {
        held.set_value();
        release.get_future().wait();
    });
    held.get_future().wait();
    for (std::int32_t frame = 1; worker.eventsWaiting(0) < bound; ++frame) {
        EXPECT_FALSE(worker.trimAtIntake(0)) << worker.eventsWaiting(0) << " waiting";
        worker.queueTrackingCallback(0, frame, {});
        if (frame % 2) {
            worker.queueTemplateCreatedCallback(0, frame, {}, 0.5f, nullptr);
        } else {
            murn::vultex::TrackingCallbackLostSampleData lost;
            lost.track_id = frame;
            worker.queueTrackingLostCallback(0, frame, lost);
        }
    }
    EXPECT_EQ(worker.eventsWaiting(0), bound);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(worker.trimAtIntake(0));
    EXPECT_FALSE(worker.trimAtIntake(1)) << "another stream's frames are taken";
    worker.setNeedStableResults(true);
    EXPECT_FALSE(worker.trimAtIntake(0));
    worker.setNeedStableResults(false);
    EXPECT_EQ(worker.nextError(), (EngineError{VideoWorker::kIntakeTrimmedCode,
                                               "VideoWorker: 1 frame was not taken in: events waited for the "
                                               "callbacks beyond the bound (need_stable_results 0)"}));
    release.set_value();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (worker.eventsWaiting(0) > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(worker.eventsWaiting(0), 0u);
    EXPECT_FALSE(worker.trimAtIntake(0));
    EXPECT_EQ(worker.nextError(kReportPatience).message.rfind("VideoWorker: 2 frames were not taken in", 0), 0u);
    std::lock_guard<std::mutex> lock(received.mutex);
    std::vector<std::int64_t> lost_tracks;
    for (std::int64_t frame = 2; frame <= static_cast<std::int64_t>(bound); frame += 2) lost_tracks.push_back(frame);
    EXPECT_EQ(received.lost, lost_tracks);
}

}  // namespace
