#pragma once
// The handles of the processing blocks' C functions. Those that are public objects (the error
// object, the service) are checked as every export checks them, in the set of live objects
// (fromHandle). Blocks and root Contexts have live sets of their own: a block handle is valid
// while it is in its set, and only a root Context in its set (one the library made and handed
// out) may be freed. A Context handle may also be any Context inside a root's tree: those are
// known by their first word (the address of the Context object: the nodes of a caller's tree are
// made and dropped by every change of the tree, so they cannot join a set). A null handle fails
// with kNullHandleCode, another kind of object with kWrongHandleCode; an address that is no
// object of the library cannot be told from a Context by its first word.
#include <memory>
#include <string>

#include "api_base/api_object.h"
#include "api_base/frame.h"
#include "data/context/v2/context.h"
#include "processing_block/processing_block.h"

namespace murn::vultex {

qel::data::context::v2::Context& contextOf(void* handle);
// A new root Context, its handle handed to the caller.
void* handOutContext(std::unique_ptr<qel::data::context::v2::Context> root);
// The root Context behind `handle`, taken out of the live set; null for any other address (a
// Context inside a tree, a root already freed, another kind of object).
std::unique_ptr<qel::data::context::v2::Context> takeRootContext(void* handle);

// A new block handle, handed to the caller; it holds a block.
void* handOutBlock(std::unique_ptr<qel::ProcessingBlockHandle> handle);
// Destroys the live block handle behind `handle` and its block; any other address (a block freed
// before included) is left alone. Of two concurrent destroys one frees the block.
void destroyBlockHandle(void* handle);
// The live block handle behind `handle`, or null for any other address.
qel::ProcessingBlockHandle* liveBlockOrNull(void* handle);
qel::ProcessingBlockHandle& blockHandleOf(void* handle);
// The error object behind a handle, or null for null or another kind of object.
apiException* exceptionOrNull(void* handle);
class VultexService;
const VultexService& serviceOf(void* handle);

// A copy of `text` in memory from malloc, freed with qelFreeStr.
char* libraryText(const std::string& text);

}  // namespace murn::vultex
