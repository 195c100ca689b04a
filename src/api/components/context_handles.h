#pragma once
// The handles of the processing blocks' C functions, each known by its first word: a Context
// (any Context of a tree, by the address of the Context object), a block (ProcessingBlockHandle)
// or an error object (apiException). A null handle fails with kNullHandleCode, another kind of
// object with kWrongHandleCode. The service is known the same way. An address that is no object of the library cannot be told.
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
