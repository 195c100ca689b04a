#pragma once
// The one error frame of the C interface. Every export and every public operation runs
// its work through runFrame with its own wrap code:
//   - a null exception-handle address returns the zero of R and does nothing;
//   - the handle is cleared on entry;
//   - any failure becomes a new apiException stored in *out, and R() is returned.
#include <cstdint>
#include <type_traits>

#include "api_base/api_object.h"

namespace murn::vultex {

using WrapCode = std::uint32_t;

// Code of the error raised when a null object handle reaches an export.
constexpr std::uint32_t kNullHandleCode = 0x4e554c4c;

// Turns the exception being handled into an error object. Call only inside a catch block. When
// the full error object cannot be built (out of memory), gives a small one with the code and a
// short fixed text, or null when even that fails; never throws.
apiException* translateCurrentException(WrapCode wrap) noexcept;

template <class R = void, class Work>
R runFrame(WrapCode wrap, void** out, Work&& work) {
    if (!out) return R();
    *out = nullptr;
    try {
        return work();
    } catch (...) {
        *out = static_cast<apiObject*>(translateCurrentException(wrap));
        return R();
    }
}

// The same with the value returned on failure and for a null exception-handle address.
template <class R, class Work>
R runFrame(WrapCode wrap, void** out, Work&& work, R failure) {
    if (!out) return failure;
    *out = nullptr;
    try {
        return work();
    } catch (...) {
        *out = static_cast<apiObject*>(translateCurrentException(wrap));
        return failure;
    }
}

[[noreturn]] void failNullHandle();

// The object behind a caller's handle; a null handle fails with kNullHandleCode.
template <class T>
T& fromHandle(void* handle) {
    if (!handle) failNullHandle();
    return *static_cast<T*>(static_cast<apiObject*>(handle));
}

// The handle under which an object is handed to the caller.
inline void* toHandle(apiObject* object) { return object; }

}  // namespace murn::vultex
