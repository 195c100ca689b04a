#pragma once
// The processing blocks: a block reads its inputs from a Context and writes its outputs into
// the same Context. No lock in the base: one block runs on one thread at a time.
//
// ORVKProcessingBlock keeps the error of its last construction or run in a slot instead of
// throwing it; the C interface hands out copies of it.
#include <memory>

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
    // The recorded error, or null.
    const murn::vultex::apiException* exception() const { return _exception.get(); }

protected:
    void setException(std::unique_ptr<murn::vultex::apiException> exception) { _exception = std::move(exception); }

private:
    std::unique_ptr<murn::vultex::apiException> _exception;
};

// The C interface's block handle: an owned cell holding the block. The C layer keeps the live
// handles in a set of its own, so that it tells a block handle from another object, and counts the
// callers' calls on the block, so that a destroy waits for those in progress.
struct ProcessingBlockHandle {
    std::unique_ptr<modules::ProcessingBlock> block;
    murn::vultex::CallsInProgress calls;
};

}  // namespace qel
