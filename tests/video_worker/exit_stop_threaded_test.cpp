// The exit's stop of a worker waits for its threads up to the exit's deadline only: a processing
// thread held in a task past the deadline is left running, and the stop returns saying so.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "video_worker/held_processing.h"
#include "video_worker/identification_events.h"
#include "video_worker/worker_tree.h"

namespace {

using namespace murn::vultex;
using namespace murn::vultex::libkoravideoworker;

TEST(ExitStopThreaded, AThreadStillRunningAtTheDeadlineIsLeft) {
    constexpr auto kPatience = std::chrono::seconds(60);
    const video_worker_test::WorkerTree tree;
    video_worker_test::IdEvents events;
    auto a = events.arguments(tree.confPath("video_worker_uld_mesh.xml"), tree.confPath("method6_recognizer.xml"));
    a.processing_threads_count = 1;
    auto worker = video_worker_test::attachedWorker(events, a, {}, {});
    std::promise<void> go;
    std::shared_future<void> gone = go.get_future().share();
    ASSERT_TRUE(video_worker_test::holdProcessingThread(
        *worker,
        [gone] {
            gone.wait();
            throw qel::utils::rassert::Error(0x0bad0004, "task taken");
        },
        kPatience));

    worker->refuseAtExit();
    std::promise<void> stopped;
    bool all_stopped = true;
    std::thread stopper([&] {
        all_stopped = worker->stopThreadsAtExit(std::chrono::steady_clock::now());
        stopped.set_value();
    });
    EXPECT_EQ(stopped.get_future().wait_for(kPatience), std::future_status::ready);
    // The task ends; the worker's destruction joins what the stop left, before the hook's promises
    // go.
    go.set_value();
    stopper.join();
    EXPECT_FALSE(all_stopped) << "the stop tells that it left a thread running";
    worker.reset();
}

}  // namespace
