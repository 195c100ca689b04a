// The processing blocks' C functions and the face-attributes estimator made as a block.
#include <memory>

#include "api/components/context_handles.h"
#include "api/components/factory_frame.h"
#include "api/service.h"
#include "api_base/frame.h"
#include "api_base/lent.h"
#include "api_base/live_objects.h"
#include "data/context/v2/context.h"
#include "estimators/attributes_estimator.h"
#include "block_factory/block_factory.h"
#include "processing_block/processing_block.h"
#include "vultex/vultex.h"

using namespace murn::vultex;
using qel::data::context::v2::Context;

namespace {

// An estimator whose construction failed before it had a configuration to read.
class FailedAttributesBlock : public FaceAttributesEstimator {
public:
    explicit FailedAttributesBlock(std::unique_ptr<apiException> error) : FaceAttributesEstimator(Context()) {
        setConstructionError(std::move(error));
    }
};

}  // namespace

extern "C" {

VULTEX_API void* QELFaceAttributesEstimator_createByConfig(const char* config) {
    try {
        auto handle = std::make_unique<qel::ProcessingBlockHandle>();
        try {
            const Context parsed = config ? Context::fromJsonString(config) : Context();
            handle->block.reset(open_workers::makeCounted(
                "FaceAttributesEstimator", [&] { return new FaceAttributesEstimator(parsed); }));
        } catch (...) {
            // Malformed text, or the program exiting: the error in the slot, as for a failed
            // construction.
            handle->block = std::make_unique<FailedAttributesBlock>(
                std::unique_ptr<apiException>(translateCurrentException(0xc6733cfc)));
        }
        return handOutBlock(std::move(handle));
    } catch (...) {
        return nullptr;  // out of memory
    }
}

VULTEX_API void QELProcessingBlock_processContext(void* block, void* context, void** out) {
    runFrame(0x5a1c7e03, out, [&] {
        onBlock(block, [&](qel::ProcessingBlockHandle& handle) { handle.block->process(contextOf(context)); });
    });
}

VULTEX_API char* QELProcessingBlock_processSparse(void* block, const char* json, void** out) {
    return runFrame<char*>(0x5a1c7e04, out, [&] {
        return onBlock(block, [&](qel::ProcessingBlockHandle& handle) {
            if (!json) failNullArgument("json");
            Context context = Context::fromJsonString(json);
            handle.block->process(context);
            return libraryText(Context::toJsonString(context));
        });
    });
}

VULTEX_API void* QELProcessingBlock_getException(void* block) {
    const CountedCall<qel::ProcessingBlockHandle> call(liveBlocks(), block);
    const qel::ProcessingBlockHandle* live = call.object();
    if (!live) return nullptr;
    const auto* recording = dynamic_cast<const qel::ORVKProcessingBlock*>(live->block.get());
    const apiException* error = recording ? recording->exception() : nullptr;
    if (!error) return nullptr;
    try {
        return toHandle(new apiException(*error));
    } catch (...) {
        return nullptr;
    }
}

// Only a live block handle is freed, once the calls in progress on it have left: another address,
// or a handle freed before, is left alone.
VULTEX_API void QELProcessingBlock_destroyBlock(void* block) { destroyBlockHandle(block); }

VULTEX_API void QELProcessingBlock_destroy(void* block) { destroyBlockHandle(block); }

// Only text the library lent and that is not yet freed is freed: any other address is left alone.
VULTEX_API void qelFreeStr(char* text) { lent::freeText(text); }

VULTEX_API const char* QELException_getMessage(void* exception) {
    const CallScope scope;
    const apiException* error = heldErrorObject(exception);
    return error ? error->message.c_str() : nullptr;
}

VULTEX_API int32_t QELException_getErrorCode(void* exception) {
    const CallScope scope;
    const apiException* error = heldErrorObject(exception);
    return error ? error->code : 0;
}

// Of two concurrent deletions one frees the error object.
VULTEX_API void QELException_deleteException(void* exception) {
    if (!exception) return;
    if (apiException* taken = live_objects::takeOfKind<apiException>(exception)) releaseTakenObject(*taken);
}

VULTEX_API void* VULTEX_FN(VultexService_ProcessingBlock_createProcessingBlock)(void* service, void* config,
                                                                               void** out_api_exception) {
    return runFactory(0x836504a0, out_api_exception, "ProcessingBlock", [&] {
        const VultexService& owner = serviceOf(service);
        const Context& configuration = contextOf(config);
        auto handle = std::make_unique<qel::ProcessingBlockHandle>();
        handle->block = std::make_unique<murn::vultex::zqu::ProcessingBlock>(configuration, owner.installationRoot());
        return handOutBlock(std::move(handle));
    });
}

}  // extern "C"
