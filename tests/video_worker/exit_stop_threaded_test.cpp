// The exit's stop of a worker waits for its threads up to the exit's deadline only: a processing
// thread held in a task past the deadline is left running, and the stop returns.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "video_worker/identification_events.h"
#include "video_worker/worker_samples.h"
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
    std::promise<void> entered, go;
    std::shared_future<void> gone = go.get_future().share();
    worker->faults_for_tests.processing = [&](const ProcessingTask&) {
        entered.set_value();
        gone.wait();
        throw qel::utils::rassert::Error(0x0bad0004, "task taken");
    };
    auto face = cv::makePtr<TrackedFace>();
    ++face->in_template_processing;
    ProcessingTask task;
    task.stream_id = 0;
    task.quality = 1;
    task.sample = video_worker_test::sampleWithId(0);
    task.this_is_best_quality = task.ready = true;
    task.tracked_face = face;
    std::size_t handed = 0;
    worker->pushProcessingTasks(0, {task}, {}, handed);
    ASSERT_EQ(entered.get_future().wait_for(kPatience), std::future_status::ready);

    worker->refuseAtExit();
    std::promise<void> stopped;
    std::thread stopper([&] {
        worker->stopThreadsAtExit(std::chrono::steady_clock::now());
        stopped.set_value();
    });
    EXPECT_EQ(stopped.get_future().wait_for(kPatience), std::future_status::ready);
    // The task ends; the worker's destruction joins what the stop left, before the hook's promises
    // go.
    go.set_value();
    stopper.join();
    worker.reset();
}

}  // namespace
