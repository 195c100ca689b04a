#pragma once
// The one error frame of the C interface. Every export and every public operation runs
// its work through runFrame with its own wrap code:
//   - a null exception-handle address returns the zero of R and does nothing;
//   - the handle is cleared on entry;
//   - any failure becomes a new apiException stored in *out, and R() is returned;
//   - the objects its handles name are held until it ends (call_scope.h): a release on another
//     thread waits for it.
#include <cstdint>
#include <string>
#include <type_traits>

#include "api_base/api_object.h"
#include "api_base/call_scope.h"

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
    const CallScope scope;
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
    const CallScope scope;
    try {
        return work();
    } catch (...) {
        *out = static_cast<apiObject*>(translateCurrentException(wrap));
        return failure;
    }
}

[[noreturn]] void failNullHandle();
// A null argument that is no object handle (a key, a text, a uuid), named as the call writes it
// ("uuid", "uuids[2]"): "Assertion '<argument>' failed", with kNullHandleCode.
[[noreturn]] void failNullArgument(const std::string& argument);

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

// The object of kind T behind a caller's handle, held by the thread's call scope. A null handle
// fails with kNullHandleCode; an address that is no live object, or an object of another kind,
// fails as `kind` says.
template <class T>
T& fromHandle(void* handle, const HandleKind& kind) {
    if (!handle) failNullHandle();
    T* object = dynamic_cast<T*>(CallScope::holdLive(handle));
    if (!object) failWrongHandle(kind);
    return *object;
}

// The error object behind `handle`, held by the scope the calling export opened; null for null,
// an address that is no live object, or another kind (the error objects' getters take no
// exception handle and answer a wrong one with nothing).
inline const apiException* heldErrorObject(void* handle) {
    return dynamic_cast<const apiException*>(CallScope::holdLive(handle));
}

// The object of kind T behind `handle`, held from the check until this ends: for an operation
// whose handle is checked in the frame of `wrap` and which runs in a frame of its own. False once
// a null or wrong handle has been reported through that frame (or, with a null `out`, ignored).
template <class T>
class ObjectCall {
public:
    ObjectCall(void* handle, const HandleKind& kind, WrapCode wrap, void** out)
        : object_(runFrame<T*>(wrap, out, [&] { return &fromHandle<T>(handle, kind); })) {}
    ObjectCall(const ObjectCall&) = delete;
    ObjectCall& operator=(const ObjectCall&) = delete;

    explicit operator bool() const { return object_ != nullptr; }
    T* operator->() const { return object_; }

private:
    const CallScope scope_;  // opened before the check
    T* const object_;
};

// The handle under which an object is handed to the caller.
inline void* toHandle(apiObject* object) { return object; }

}  // namespace murn::vultex
