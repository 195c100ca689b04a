#pragma once
// The dynamic template indexes handed to callers: each a ResizableTemplateIndexWrapper whose
// address, as a ResizableTemplateIndex*, is both the caller's handle and what a Context stores.
// Whoever takes such an address from outside enters the index as one call in progress on it over
// this set: the index's C functions (onLive) and a matcher block reading a Context (IndexCall). The
// index's destroy waits for every such call, and an address of no index handed out and not yet
// freed is refused before it is read.
#include <memory>

#include "api_base/address_set.h"
#include "api_base/counted_call.h"
#include "modules/recognition/resizable_template_index_wrapper.h"

namespace murn::vultex {

// The indexes handed out and not yet freed: only these are used or freed by address, and taking
// one out of the set decides which of two concurrent destroys frees it. Never destroyed: a caller
// may free an index during static destruction.
AddressSet& handedOutIndexes();

// Wraps `index` and hands it out: the handle returned names it until releaseHandedOutIndex.
void* handOutIndex(std::unique_ptr<qel::modules::ResizableTemplateIndex> index);

// Frees the index handed out at `handle` once the calls in progress on it have left; an address of
// no index handed out is left alone.
void releaseHandedOutIndex(void* handle);

// One call on the index handed out at `address`, from construction to destruction: object() is
// null, and nothing counted, when the address names no index handed out. No caller's code runs
// inside one (a destroy from there would wait for itself).
class IndexCall : public CountedCall<ResizableTemplateIndexWrapper, qel::modules::ResizableTemplateIndex> {
public:
    explicit IndexCall(const void* address) : CountedCall(handedOutIndexes(), address) {}
};

}  // namespace murn::vultex
