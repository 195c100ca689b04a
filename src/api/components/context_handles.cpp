#include "api/components/context_handles.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "api/service.h"
#include "api_base/frame.h"
#include "utils/rassert/error.h"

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

// The service as the block functions know it: a wrong handle fails as the Context and block
// handles do.
constexpr HandleKind kBlockServiceHandle{nullptr, "the handle is not a service", kWrongHandleCode};

[[noreturn]] void failWrongKind(const char* expected) {
    qel::utils::rassert::failExplained(nullptr, std::string("the handle is not a ") + expected, "", kWrongHandleCode);
}

}  // namespace

Context& contextOf(void* handle) {
    if (!handle) failNullHandle();
    if (firstWord(handle) != contextWord()) failWrongKind("Context");
    return *static_cast<Context*>(handle);
}

const VultexService& serviceOf(void* handle) { return fromHandle<VultexService>(handle, kBlockServiceHandle); }

bool isBlockHandle(const void* handle) {
    return handle && firstWord(handle) == qel::ProcessingBlockHandle::kKind;
}

qel::ProcessingBlockHandle& blockHandleOf(void* handle) {
    if (!handle) failNullHandle();
    if (!isBlockHandle(handle)) failWrongKind("processing block");
    auto& block = *static_cast<qel::ProcessingBlockHandle*>(handle);
    if (!block.block) failWrongKind("processing block holding a block");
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
