#pragma once
// The dynamic template indexes handed to callers: each a ResizableTemplateIndexWrapper whose
// address, as a ResizableTemplateIndex*, is both the caller's handle and what a Context stores. The
// C functions use or free an address only while it names an index of the set, as one call in
// progress on it (calls_in_progress.h): the index's destroy waits for the calls in progress.
#include <memory>

#include "api_base/address_set.h"
#include "api_base/calls_in_progress.h"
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

}  // namespace murn::vultex
