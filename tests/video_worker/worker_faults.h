#pragma once
// The errors a video worker stored apart from its counts of what it left out under load (tracking
// events dropped, frames not taken in or trimmed from a full frame queue, samples and templates
// cut from full processing and matching queues): a loaded machine makes those, a fault never.
#include "support/engine_error.h"
#include "video_worker/video_worker.h"

namespace video_worker_test {

// The next stored error that counts no drops; `raised` is false once none is left.
inline vultex_test::EngineError nextFault(murn::vultex::VideoWorker& worker) {
    for (;;) {
        const vultex_test::EngineError e = vultex_test::errorOf([&] { worker.checkExceptions(); });
        const bool drops = e.code == murn::vultex::VideoWorker::kDroppedEventsCode ||
                           e.code == murn::vultex::VideoWorker::kIntakeTrimmedCode ||
                           e.code == murn::vultex::VideoWorker::kQueueTrimmedCode ||
                           e.code == murn::vultex::VideoWorker::kSamplesLeftOutCode ||
                           e.code == murn::vultex::VideoWorker::kTemplatesLeftOutCode;
        if (!e.raised || !drops) return e;
    }
}

}  // namespace video_worker_test
