// The video worker's queue of pending calls as the events reach it: what an event meets before the
// caller's pointer is set.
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

    // Runs `queue` on the callback thread, so that what it queues forms the next batch, then waits
    // until that batch has run.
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

    // The next stored error, waiting up to a second for one to be stored.
    EngineError nextError() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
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

}  // namespace
