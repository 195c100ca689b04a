// The video worker's base object: callback ids and tables, the callback thread and the error queue.
#include "video_worker/video_worker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "support/engine_error.h"

namespace {

using murn::vultex::VideoWorker;
using vultex_test::EngineError;
using vultex_test::errorOf;

void tracking(void*, void*, const void*, int32_t, void* const*, void* const*, int32_t, void* const*, void* const*) {}
void matchFound(void*, void*, const void*, int32_t, void* const*, void* const*, int32_t, void* const*, void* const*,
                int32_t, void* const*, void* const*) {}

class Worker : public VideoWorker {
public:
    Worker() : VideoWorker(tracking, tracking, matchFound, tracking, nullptr) {}
    using VideoWorker::Delivery;
    // Runs `work` on the callback thread as a delivery of `kind` and waits for it.
    void deliver(Kind kind, std::function<void()> work) {
        std::promise<void> done;
        schedule(0, 0, [&] {
            Delivery delivery(*this, kind);
            work();
            done.set_value();
        });
        done.get_future().wait();
    }
};

TEST(VideoWorkerThreaded, CallbackIdsAndRemoval) {
    Worker worker;
    EXPECT_EQ(worker.addCallback(VideoWorker::TRACKING, VideoWorker::PLAIN, nullptr, nullptr), 1);
    EXPECT_EQ(worker.addCallback(VideoWorker::MATCH_FOUND, VideoWorker::EXT, nullptr, nullptr), 2);
    EXPECT_EQ(worker.addCallback(VideoWorker::TEMPLATE_CREATED, VideoWorker::U, nullptr, nullptr), 3);
    const EngineError wrong_id{0x94674f71,
                               "Assertion 'found_n >= 0 && found_j >= 0' failed (VideoWorker::removeCallback got wrong "
                               "callback_id ), error code: 0x94674f71."};
    EXPECT_EQ(errorOf([&] { worker.removeCallback(VideoWorker::TRACKING, 3); }), wrong_id);
    worker.removeCallback(VideoWorker::MATCH_FOUND, 2);
    EXPECT_EQ(errorOf([&] { worker.removeCallback(VideoWorker::MATCH_FOUND, 2); }), wrong_id);
    worker.removeCallback(VideoWorker::TEMPLATE_CREATED, 3);
    EXPECT_EQ(worker.addCallback(VideoWorker::TRACKING, VideoWorker::U, nullptr, nullptr), 4);
}

TEST(VideoWorkerThreaded, NullTrampolinesAndTheCallersPointer) {
    EXPECT_EQ(errorOf([] { VideoWorker(tracking, tracking, nullptr, nullptr, nullptr); }),
              (EngineError{0x2a314fd1, "Assertion '_matchFoundCallback' failed, error code: 0x2a314fd1."}));
    EXPECT_EQ(errorOf([] { VideoWorker(tracking, tracking, matchFound, nullptr, nullptr); }).code, 0xa54cb09fu);
    Worker worker;
    int self = 0, other = 0;
    EXPECT_EQ(errorOf([&] { worker.setThisVW(nullptr); }).code, 0x6a3d4b59u);
    worker.setThisVW(&self);
    EXPECT_EQ(errorOf([&] { worker.setThisVW(&other); }),
              (EngineError{0x1a6c4fb1, "Assertion '!_this_vw' failed, error code: 0x1a6c4fb1."}));
    EXPECT_EQ(worker.thisVW(), &self);
}

// A throwing call is reported and the calls queued after it still run, in queue order.
TEST(VideoWorkerThreaded, AFailingCallIsQueuedAsAnErrorAndTheQueueGoesOn) {
    Worker worker;
    std::vector<int> ran;
    std::promise<void> done;
    {
        // Queued while the callback thread is held, so that the four calls wait together.
        worker.deliver(VideoWorker::TRACKING, [&] {
            worker.schedule(0, 1, [&] { ran.push_back(1); });
            worker.schedule(0, 2, [] { throw std::runtime_error("first"); });
            worker.schedule(0, 3, [] { QEL_ASSERT(false, 0x00001234); });
            worker.schedule(0, 4, [&] { ran.push_back(4); done.set_value(); });
        });
    }
    ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(ran, (std::vector<int>{1, 4}));
    EXPECT_EQ(errorOf([&] { worker.checkExceptions(); }),
              (EngineError{0x27c4b6e2, "std::exception in VideoWorker::callbackThreadFunc: first"}));
    EXPECT_EQ(errorOf([&] { worker.checkExceptions(); }),
              (EngineError{0x00001234, "Error in VideoWorker::callbackThreadFunc: Assertion 'false' failed, error "
                                       "code: 0x00001234."}));
    EXPECT_FALSE(errorOf([&] { worker.checkExceptions(); }).raised);
}

// Inside a delivery the kind's own tables are locked: changing them, or resetting a stream,
// is refused instead of waiting forever; other kinds may change.
TEST(VideoWorkerThreaded, ACallbackMayNotChangeTheTablesOfTheKindItDelivers) {
    Worker worker;
    const std::int32_t id = worker.addCallback(VideoWorker::TRACKING, VideoWorker::PLAIN, nullptr, nullptr);
    EngineError add, remove, reset;
    std::int32_t other_id = 0;
    worker.deliver(VideoWorker::TRACKING, [&] {
        add = errorOf([&] { worker.addCallback(VideoWorker::TRACKING, VideoWorker::U, nullptr, nullptr); });
        remove = errorOf([&] { worker.removeCallback(VideoWorker::TRACKING, id); });
        reset = errorOf([&] { worker.refuseOnCallbackThread("resetStream"); });
        other_id = worker.addCallback(VideoWorker::TRACKING_LOST, VideoWorker::PLAIN, nullptr, nullptr);
        worker.removeCallback(VideoWorker::TRACKING_LOST, other_id);
    });
    EXPECT_EQ(add.code, 0x5b1e07c3u) << add.message;
    EXPECT_EQ(remove.code, 0x6d2f44a9u) << remove.message;
    EXPECT_EQ(reset, (EngineError{0x3e8a91d2, "Assertion '!onCallbackThread()' failed (VideoWorker::resetStream must "
                                              "not be called from a callback ), error code: 0x3e8a91d2."}));
    EXPECT_EQ(other_id, 2);
    worker.removeCallback(VideoWorker::TRACKING, id);
}

// The purge drops pending calls of older frames of one stream only.
TEST(VideoWorkerThreaded, DroppedCallsOfAStreamNeverRun) {
    Worker worker;
    std::vector<std::pair<int, int>> ran;
    std::promise<void> done;
    std::thread purge;
    worker.deliver(VideoWorker::TRACKING, [&] {
        for (int stream = 0; stream < 2; ++stream) {
            for (int frame = 0; frame < 4; ++frame) {
                worker.schedule(stream, frame, [&ran, stream, frame] { ran.push_back({stream, frame}); });
            }
        }
        worker.schedule(0, 9, [&] { done.set_value(); });
        // Waits for the running call: only possible from another thread.
        purge = std::thread([&] { worker.dropQueuedCallbacks(1, 2); });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    });
    done.get_future().wait();
    purge.join();
    EXPECT_EQ(ran, (std::vector<std::pair<int, int>>{{0, 0}, {0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}}));
}

// A timeout of t allows 2 t + 1 pauses of 50 ms, a negative one other than -1 none; no event
// comes, so each call takes all the pauses it is allowed. The shortest of three calls is compared,
// so that a pause stretched by a loaded machine does not count as one more.
TEST(VideoWorkerThreaded, WithoutAnEventThePollPausesTwiceTheTimeoutAndOnceMore) {
    Worker worker;
    for (const auto& [timeout, pauses] : {std::pair{-2, 0}, {0, 1}, {1, 3}}) {
        double shortest_ms = 1e9;
        for (int k = 0; k < 3; ++k) {
            const auto start = std::chrono::steady_clock::now();
            const murn::vultex::StructStorage* polled = worker.poolTrackResults(timeout);
            shortest_ms = std::min(
                shortest_ms, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
            ASSERT_NE(polled, nullptr);
            EXPECT_EQ(polled->get_pointer(42), nullptr);
        }
        EXPECT_GE(shortest_ms, 50.0 * pauses) << "timeout " << timeout;
        EXPECT_LT(shortest_ms, 50.0 * pauses + 50) << "timeout " << timeout;
    }
}

}  // namespace
