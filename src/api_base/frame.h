#pragma once
// The one error frame of the C interface. Every export and every public operation runs
// its work through runFrame with its own wrap code:
//   - a null exception-handle address returns the zero of R and does nothing;
//   - the handle is cleared on entry;
//   - any failure becomes a new apiException stored in *out, and R() is returned.
#include <cstdint>
#include <type_traits>

#include "api_base/api_object.h"
#include "api_base/live_objects.h"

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

// Code of the error raised when a handle reaches an export that takes handles of another kind,
// for the kinds without an error of their own.
constexpr std::uint32_t kWrongHandleCode = 0x4b494e44;

// How a wrong handle of one kind fails: "Assertion '<expression>' failed (<explanation> ),
// error code: <code>.".
struct HandleKind {
    const char* expression;
    const char* explanation;
    std::uint32_t code;
};

[[noreturn]] void failWrongHandle(const HandleKind& kind);

// The object of kind T behind a caller's handle. A null handle fails with kNullHandleCode; an
// address that is no live object, or an object of another kind, fails as `kind` says.
template <class T>
T& fromHandle(void* handle, const HandleKind& kind) {
    if (!handle) failNullHandle();
    if (!live_objects::contains(handle)) failWrongHandle(kind);
    T* object = dynamic_cast<T*>(static_cast<apiObject*>(handle));
    if (!object) failWrongHandle(kind);
    return *object;
}

// The object of kind T behind `handle`, or null once a null or wrong handle has been reported
// through the frame of `wrap` (or, with a null `out`, ignored).
template <class T>
T* objectOrReported(void* handle, const HandleKind& kind, WrapCode wrap, void** out) {
    return runFrame<T*>(wrap, out, [&] { return &fromHandle<T>(handle, kind); });
}

// The handle under which an object is handed to the caller.
inline void* toHandle(apiObject* object) { return object; }

}  // namespace murn::vultex
