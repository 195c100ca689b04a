#pragma once
// The handles of the processing blocks' C functions. Those that are public objects (the error
// object, the service) are checked as every export checks them, in the set of live objects
// (fromHandle). Blocks have a live set of their own: a block handle is valid while it is in it.
// A Context handle names a root Context the library made or a Context inside such a tree that a
// lookup handed out. It is no address but the Context's address with a serial number and a root
// mark, kept in the set of live Context handles from its hand-out until the Context object ends
// (the Context withdraws it then, Context::callerHandle): a handle of a Context that is gone, or
// of one that has since taken its place, is in no set. Only a live root handle may be freed. A
// null handle fails with kNullHandleCode, any other value that is no live Context handle with
// kWrongHandleCode.
#include <memory>
#include <string>

#include "api/handle_kinds.h"
#include "api_base/api_object.h"
#include "api_base/counted_call.h"
#include "api_base/frame.h"
#include "data/context/v2/context.h"
#include "processing_block/processing_block.h"

namespace murn::vultex {

qel::data::context::v2::Context& contextOf(void* handle);
// Names a Context in the refusal of its making at exit.
constexpr const char* kContextKind = "Context";
// A new root Context, its handle handed to the caller.
void* handOutContext(std::unique_ptr<qel::data::context::v2::Context> root);
// The handle of a Context inside a caller's tree: the one handed out before, else a new one.
void* handOutMember(qel::data::context::v2::Context& member);
// The root Context behind `handle`, taken out of the live set; null for any other value (a
// Context inside a tree, a root already freed, another kind of object).
std::unique_ptr<qel::data::context::v2::Context> takeRootContext(void* handle);

// A new block handle, handed to the caller; it holds a block.
void* handOutBlock(std::unique_ptr<qel::ProcessingBlockHandle> handle);
// Destroys the live block handle behind `handle` and its block once the calls in progress on it
// have left; any other address (a block freed before included) is left alone. Of two concurrent
// destroys one frees the block.
void destroyBlockHandle(void* handle);
// The live block handles.
AddressSet& liveBlocks();
// Runs `operation(block)` on the live block behind `handle` as one call in progress; a null handle
// fails with kNullHandleCode, one of no live block with kWrongHandleCode.
template <class Operation>
auto onBlock(void* handle, Operation&& operation) {
    return onLive<qel::ProcessingBlockHandle>(liveBlocks(), handle, kBlockHandle, operation);
}
class VultexService;
const VultexService& serviceOf(void* handle);

// A copy of `text` in memory from malloc, freed with qelFreeStr.
char* libraryText(const std::string& text);

}  // namespace murn::vultex
