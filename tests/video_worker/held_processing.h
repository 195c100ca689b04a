#pragma once
// A worker's processing thread held inside a task: the worker is handed one ready task of stream
// 0, and its processing runs `hold` on the processing thread instead of the task's work.
#include <chrono>
#include <functional>
#include <future>
#include <memory>

#include "video_worker/libkora_video_worker.h"
#include "video_worker/worker_samples.h"

namespace video_worker_test {

// True once the processing thread is inside `hold`; false when it did not get there within
// `patience`.
inline bool holdProcessingThread(murn::vultex::libkoravideoworker::LibkoraVideoWorker& worker,
                                 std::function<void()> hold, std::chrono::seconds patience) {
    using namespace murn::vultex::libkoravideoworker;
    auto entered = std::make_shared<std::promise<void>>();
    std::future<void> inside = entered->get_future();
    worker.faults_for_tests.processing = [entered, hold = std::move(hold)](const ProcessingTask&) {
        entered->set_value();
        hold();
    };
    auto face = cv::makePtr<TrackedFace>();
    ++face->in_template_processing;
    ProcessingTask task;
    task.stream_id = 0;
    task.quality = 1;
    task.sample = sampleWithId(0);
    task.this_is_best_quality = task.ready = true;
    task.tracked_face = face;
    std::size_t handed = 0;
    worker.pushProcessingTasks(0, {task}, {}, handed);
    return inside.wait_for(patience) == std::future_status::ready;
}

}  // namespace video_worker_test
