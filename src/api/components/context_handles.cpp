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

std::uint64_t exceptionWord() {
    static const std::uint64_t word = [] {
        const apiException sample(0, std::string());
        return tableWord(sample);
    }();
    return word;
}

std::uint64_t serviceWord() {
    static const std::uint64_t word = [] {
        const VultexService sample("");
        return tableWord(sample);
    }();
    return word;
}

[[noreturn]] void failWrongKind(const char* expected) {
    qel::utils::rassert::failExplained(nullptr, std::string("the handle is not a ") + expected, "", kWrongHandleCode);
}

}  // namespace

Context& contextOf(void* handle) {
    if (!handle) failNullHandle();
    if (firstWord(handle) != contextWord()) failWrongKind("Context");
    return *static_cast<Context*>(handle);
}

const VultexService& serviceOf(void* handle) {
    if (!handle) failNullHandle();
    if (firstWord(handle) != serviceWord()) failWrongKind("service");
    return *static_cast<const VultexService*>(static_cast<apiObject*>(handle));
}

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
    if (!handle || firstWord(handle) != exceptionWord()) return nullptr;
    return static_cast<apiException*>(static_cast<apiObject*>(handle));
}

char* libraryText(const std::string& text) {
    auto* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (!copy) throw std::bad_alloc();
    std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

}  // namespace murn::vultex
