#pragma once
// The processing blocks: a block reads its inputs from a Context and writes its outputs into
// the same Context. No lock in the base: one block runs on one thread at a time.
//
// ORVKProcessingBlock keeps the error of its construction, and of each thread's last run, instead
// of throwing it; the C interface hands out copies of it.
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "api_base/api_object.h"
#include "api_base/calls_in_progress.h"

namespace qel::data::context::v2 {
class Context;
}

namespace qel::modules {

class ProcessingBlock {
public:
    virtual ~ProcessingBlock();
    virtual void process(data::context::v2::Context& context) = 0;
    // The block's description; empty unless a block says more.
    virtual data::context::v2::Context getInfo() const;
};

}  // namespace qel::modules

namespace qel {

class ORVKProcessingBlock : public modules::ProcessingBlock {
public:
    ~ORVKProcessingBlock() override;
    // The error of the calling thread's last run (null when it succeeded), or of the construction
    // before this thread's first run. Valid until this thread's next run: runs on other threads
    // neither read nor replace it.
    const murn::vultex::apiException* exception() const;

protected:
    // The construction's error, before the block is handed out.
    void setConstructionError(std::unique_ptr<murn::vultex::apiException> error) { _construction_error = std::move(error); }
    // The calling thread's last run's error (null: it succeeded).
    void setRunError(std::unique_ptr<murn::vultex::apiException> error);

private:
    std::unique_ptr<murn::vultex::apiException> _construction_error;
    mutable std::mutex _run_errors_mutex;
    // By the threads that ran the block.
    std::unordered_map<std::thread::id, std::unique_ptr<murn::vultex::apiException>> _run_errors;
};

// The C interface's block handle: an owned cell holding the block. The C layer keeps the live
// handles in a set of its own, so that it tells a block handle from another object, and counts the
// callers' calls on the block, so that a destroy waits for those in progress.
struct ProcessingBlockHandle {
    std::unique_ptr<modules::ProcessingBlock> block;
    murn::vultex::CallsInProgress calls;
};

}  // namespace qel
