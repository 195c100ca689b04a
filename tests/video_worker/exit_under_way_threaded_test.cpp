// An exit whose bounded waits run out with a making, a call, a release or a worker's thread of
// this process still running goes no further: the process ends there with the exit's status, so that what the program
// and other libraries registered for the exit before its step (here a stand-in for their statics)
// is not destroyed under what still runs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "video_worker/held_processing.h"
#include "video_worker/identification_events.h"
#include "video_worker/open_workers.h"
#include "video_worker/worker_tree.h"

namespace {

using namespace murn::vultex;
using namespace std::chrono_literals;

constexpr auto kBound = 300ms;
constexpr int kStatus = 7;

std::atomic<bool> statics_destroyed{false};

// The statics of the libraries loaded before ours, registered for the exit before its step:
// destroyed slowly enough that what still runs then reads them destroyed.
void destroyStatics() {
    statics_destroyed = true;
    std::this_thread::sleep_for(10s);
}

// What runs under the exit: held until the statics are destroyed (a minute at most), then reads
// them.
void readStaticsOnceDestroyed() {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!statics_destroyed && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    if (statics_destroyed) std::abort();
}

// Something of the library held running past the exit's bound, on a thread of its own.
struct UnderWay {
    const char* what;
    std::function<void(const video_worker_test::WorkerTree&, video_worker_test::IdEvents&)> hold;
};

// Runs `hold` on a thread of its own, and returns once it has called its argument: what it holds
// is under way.
void holdOnItsThread(std::function<void(const std::function<void()>& under_way)> hold) {
    static std::atomic<bool> held{false};
    held = false;
    std::thread([hold] { hold([] { held = true; }); }).detach();
    while (!held) std::this_thread::sleep_for(1ms);
}

VideoWorker* madeWorker(const video_worker_test::WorkerTree& tree, video_worker_test::IdEvents& events) {
    auto a = events.arguments(tree.confPath("video_worker_uld_mesh.xml"), tree.confPath("method6_recognizer.xml"));
    a.processing_threads_count = 1;
    return open_workers::make([&] { return video_worker_test::attachedWorker(events, a, {}, {}); });
}

// A call on the worker, in progress until the statics are destroyed.
void holdCall(const VideoWorker& worker) {
    const void* handle = static_cast<const apiObject*>(&worker);
    holdOnItsThread([handle](const std::function<void()>& under_way) {
        const open_workers::Call call(handle);
        if (!call.worker()) std::_Exit(91);
        under_way();
        readStaticsOnceDestroyed();
    });
}

void holdMaking(const video_worker_test::WorkerTree&, video_worker_test::IdEvents&) {
    holdOnItsThread([](const std::function<void()>& under_way) {
        const open_workers::Making making("Capturer");
        under_way();
        readStaticsOnceDestroyed();
    });
}

void holdCallOnWorker(const video_worker_test::WorkerTree& tree, video_worker_test::IdEvents& events) {
    holdCall(*madeWorker(tree, events));
}

// The release waits for the call in progress; the exit's step waits for the release.
void holdRelease(const video_worker_test::WorkerTree& tree, video_worker_test::IdEvents& events) {
    VideoWorker* worker = madeWorker(tree, events);
    holdCall(*worker);
    std::thread([worker] { worker->release(); }).detach();
    const void* handle = static_cast<const apiObject*>(worker);
    for (;;) {
        const open_workers::Call refused(handle);
        if (!refused.worker()) break;  // closed: the release is under way
        std::this_thread::sleep_for(1ms);
    }
}

void holdWorkersProcessingThread(const video_worker_test::WorkerTree& tree, video_worker_test::IdEvents& events) {
    auto* worker = static_cast<libkoravideoworker::LibkoraVideoWorker*>(madeWorker(tree, events));
    if (!video_worker_test::holdProcessingThread(*worker, readStaticsOnceDestroyed, 60s)) std::_Exit(90);
}

TEST(ExitUnderWayThreaded, EndsTheProcessWithTheExitsStatusRatherThanDestroyUnderIt) {
    const video_worker_test::WorkerTree tree;
    video_worker_test::IdEvents events;
    const UnderWay cases[] = {
        {"a making", holdMaking},
        {"a call on a worker", holdCallOnWorker},
        {"a release of a worker", holdRelease},
        {"a worker's processing thread", holdWorkersProcessingThread},
    };
    for (const UnderWay& under_way : cases) {
        SCOPED_TRACE(under_way.what);
        EXPECT_EXIT(
            {
                open_workers::setExitWaitForTests(kBound);
                std::atexit(destroyStatics);
                under_way.hold(tree, events);
                std::thread([] { std::exit(kStatus); }).join();
            },
            testing::ExitedWithCode(kStatus), "");
    }
}

}  // namespace
