// The processing blocks' C functions and the face-attributes estimator made as a block.
#include <memory>

#include "api_base/frame.h"
#include "data/context/v2/context.h"
#include "estimators/attributes_estimator.h"
#include "processing_block/processing_block.h"
#include "vultex/vultex.h"

using namespace murn::vultex;
using qel::data::context::v2::Context;

namespace {

qel::ProcessingBlockHandle& handleOf(void* block) {
    if (!block) failNullHandle();
    return *static_cast<qel::ProcessingBlockHandle*>(block);
}

// An estimator whose construction failed before it had a configuration to read.
class FailedAttributesBlock : public FaceAttributesEstimator {
public:
    explicit FailedAttributesBlock(std::unique_ptr<apiException> error) : FaceAttributesEstimator(Context()) {
        setException(std::move(error));
    }
};

}  // namespace

extern "C" {

VULTEX_API void* QELFaceAttributesEstimator_createByConfig(const char* config) {
    try {
        auto handle = std::make_unique<qel::ProcessingBlockHandle>();
        try {
            const Context parsed = config ? Context::fromJsonString(config) : Context();
            handle->block = std::make_unique<FaceAttributesEstimator>(parsed);
        } catch (...) {
            // Malformed text: the parser's error in the slot, as for a failed construction.
            handle->block = std::make_unique<FailedAttributesBlock>(
                std::unique_ptr<apiException>(translateCurrentException(0xc6733cfc)));
        }
        return handle.release();
    } catch (...) {
        return nullptr;  // out of memory
    }
}

VULTEX_API void QELProcessingBlock_processContext(void* block, void* context, void** out) {
    runFrame(0x5a1c7e03, out, [&] {
        qel::ProcessingBlockHandle& handle = handleOf(block);
        if (!context) failNullHandle();
        handle.block->process(*static_cast<Context*>(context));
    });
}

VULTEX_API void* QELProcessingBlock_getException(void* block) {
    if (!block) return nullptr;
    const auto* recording = dynamic_cast<const qel::ORVKProcessingBlock*>(handleOf(block).block.get());
    const apiException* error = recording ? recording->exception() : nullptr;
    if (!error) return nullptr;
    try {
        return toHandle(new apiException(*error));
    } catch (...) {
        return nullptr;
    }
}

VULTEX_API void QELProcessingBlock_destroyBlock(void* block) { delete static_cast<qel::ProcessingBlockHandle*>(block); }

}  // extern "C"
