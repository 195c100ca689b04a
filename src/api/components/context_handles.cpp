#include "api/components/context_handles.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "api/service.h"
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
constexpr HandleKind kEmptyBlockHandle{nullptr, "the handle is not a processing block holding a block",
                                       kWrongHandleCode};
constexpr HandleKind kBlockServiceHandle{nullptr, "the handle is not a service", kWrongHandleCode};

}  // namespace

Context& contextOf(void* handle) {
    if (!handle) failNullHandle();
    if (firstWord(handle) != contextWord()) failWrongHandle(kContextHandle);
    return *static_cast<Context*>(handle);
}

const VultexService& serviceOf(void* handle) { return fromHandle<VultexService>(handle, kBlockServiceHandle); }

bool isBlockHandle(const void* handle) {
    return handle && firstWord(handle) == qel::ProcessingBlockHandle::kKind;
}

qel::ProcessingBlockHandle& blockHandleOf(void* handle) {
    if (!handle) failNullHandle();
    if (!isBlockHandle(handle)) failWrongHandle(kBlockHandle);
    auto& block = *static_cast<qel::ProcessingBlockHandle*>(handle);
    if (!block.block) failWrongHandle(kEmptyBlockHandle);
    return block;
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
