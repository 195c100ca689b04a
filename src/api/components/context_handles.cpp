#include "api/components/context_handles.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "api/service.h"
#include "api_base/address_set.h"
#include "api_base/frame.h"

namespace murn::vultex {
namespace {

using qel::data::context::v2::Context;

std::uint64_t firstWord(const void* object) {
    std::uint64_t word = 0;
    std::memcpy(&word, object, sizeof word);
    return word;
}

// The first word of every object of a polymorphic class T: its table address.
template <class T>
std::uint64_t tableWord(const T& sample) {
    return firstWord(static_cast<const void*>(&sample));
}

std::uint64_t contextWord() {
    static const std::uint64_t word = [] {
        const Context sample;
        return tableWord(sample);
    }();
    return word;
}

// How the block functions' handles fail when they hold another kind of object.
constexpr HandleKind kContextHandle{nullptr, "the handle is not a Context", kWrongHandleCode};
constexpr HandleKind kBlockHandle{nullptr, "the handle is not a processing block", kWrongHandleCode};
constexpr HandleKind kBlockServiceHandle{nullptr, "the handle is not a service", kWrongHandleCode};

// The live roots and blocks. Never destroyed: a caller may free a handle during static destruction.
AddressSet& liveRoots() {
    static AddressSet* const roots = new AddressSet;
    return *roots;
}

// A freed block's address is not handed out again before many later releases (address_set.h),
// so a stale block handle is refused instead of naming a new block.
constexpr std::size_t kBlockReuseDelay = 64;

AddressSet& liveBlocks() {
    static AddressSet* const blocks = new AddressSet(kBlockReuseDelay);
    return *blocks;
}

// The object of `owned` handed out under its address, kept in `live` until taken back.
template <class T>
void* handOut(std::unique_ptr<T> owned, AddressSet& live) {
    live.add(owned.get());
    return owned.release();
}

template <class T>
std::unique_ptr<T> takeBack(void* handle, AddressSet& live) {
    if (!handle || !live.remove(handle)) return nullptr;
    return std::unique_ptr<T>(static_cast<T*>(handle));
}

}  // namespace

Context& contextOf(void* handle) {
    if (!handle) failNullHandle();
    if (firstWord(handle) != contextWord()) failWrongHandle(kContextHandle);
    return *static_cast<Context*>(handle);
}

const VultexService& serviceOf(void* handle) { return fromHandle<VultexService>(handle, kBlockServiceHandle); }

void* handOutContext(std::unique_ptr<Context> root) { return handOut(std::move(root), liveRoots()); }

std::unique_ptr<Context> takeRootContext(void* handle) { return takeBack<Context>(handle, liveRoots()); }

void* handOutBlock(std::unique_ptr<qel::ProcessingBlockHandle> handle) {
    return handOut(std::move(handle), liveBlocks());
}

void destroyBlockHandle(void* handle) {
    if (handle) liveBlocks().release(static_cast<qel::ProcessingBlockHandle*>(handle));
}

qel::ProcessingBlockHandle* liveBlockOrNull(void* handle) {
    return handle && liveBlocks().contains(handle) ? static_cast<qel::ProcessingBlockHandle*>(handle) : nullptr;
}

qel::ProcessingBlockHandle& blockHandleOf(void* handle) {
    if (!handle) failNullHandle();
    qel::ProcessingBlockHandle* live = liveBlockOrNull(handle);
    if (!live) failWrongHandle(kBlockHandle);
    return *live;
}

apiException* exceptionOrNull(void* handle) {
    if (!handle || !live_objects::contains(handle)) return nullptr;
    return dynamic_cast<apiException*>(static_cast<apiObject*>(handle));
}

char* libraryText(const std::string& text) {
    auto* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (!copy) throw std::bad_alloc();
    std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

}  // namespace murn::vultex
