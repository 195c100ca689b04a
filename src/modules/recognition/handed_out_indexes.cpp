#include "modules/recognition/handed_out_indexes.h"

namespace murn::vultex {
namespace {

// A freed index's address is not handed out again before many later releases (address_set.h), so
// a stale handle, or a Context's stale address, is refused instead of naming a new index.
constexpr std::size_t kIndexReuseDelay = 64;

}  // namespace

AddressSet& handedOutIndexes() {
    static AddressSet* const indexes = new AddressSet(kIndexReuseDelay);
    return *indexes;
}

void* handOutIndex(std::unique_ptr<qel::modules::ResizableTemplateIndex> index) {
    auto wrapper = std::make_unique<ResizableTemplateIndexWrapper>(std::move(index));
    void* handle = static_cast<void*>(static_cast<qel::modules::ResizableTemplateIndex*>(wrapper.get()));
    handedOutIndexes().add(handle);
    wrapper.release();
    return handle;
}

void releaseHandedOutIndex(void* handle) {
    if (!handle) return;
    releaseAfterCalls<ResizableTemplateIndexWrapper>(handedOutIndexes(),
                                                     static_cast<qel::modules::ResizableTemplateIndex*>(handle));
}

}  // namespace murn::vultex
