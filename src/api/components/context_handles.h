#pragma once
// The handles of the processing blocks' C functions. Those that are public objects (the error
// object, the service) are checked as every export checks them, in the set of live objects
// (fromHandle). The two that are no public object are known by their first word: a Context (any
// Context of a tree, by the address of the Context object: the nodes of a caller's tree are made
// and dropped by every change of the tree, so they cannot join the set) and a block
// (ProcessingBlockHandle, whose first word is its kind). A null handle fails with
// kNullHandleCode, another kind of object with kWrongHandleCode; an address that is no object of
// the library cannot be told from a Context or a block by its first word.
#include <cstdint>

#include "api_base/api_object.h"
#include "api_base/frame.h"
#include "data/context/v2/context.h"
#include "processing_block/processing_block.h"

namespace murn::vultex {

qel::data::context::v2::Context& contextOf(void* handle);
qel::ProcessingBlockHandle& blockHandleOf(void* handle);
// The error object behind a handle, or null for null or another kind of object.
apiException* exceptionOrNull(void* handle);
bool isBlockHandle(const void* handle);
class VultexService;
const VultexService& serviceOf(void* handle);

// A copy of `text` in memory from malloc, freed with qelFreeStr.
char* libraryText(const std::string& text);

}  // namespace murn::vultex
