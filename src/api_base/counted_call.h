#pragma once
// Calls counted on objects handed out under their addresses in a live set of their own
// (AddressSet): the processing blocks' and dynamic indexes' handles, each with a `CallsInProgress
// calls` member (calls_in_progress.h). A call enters under the set's lock, so the object cannot be
// released meanwhile; the release takes it out of the set and waits for the calls in progress.
// A release waits for every call, its own thread's too: such an object runs no caller's code (a
// callback) inside a call, so that no release can come from inside a call on it.
#include "api_base/address_set.h"
#include "api_base/calls_in_progress.h"
#include "api_base/frame.h"

namespace murn::vultex {

// One call on the object of type T (with a `CallsInProgress calls` member) handed out, as a
// `Handed*`, at an address of `live`: object() is null, and nothing counted, when the address is no
// object of the set.
template <class T, class Handed = T>
class CountedCall {
public:
    CountedCall(const AddressSet& live, const void* address) {
        live.whileContained(address, [this](const void* a) {
            object_ = static_cast<T*>(static_cast<Handed*>(const_cast<void*>(a)));
            object_->calls.enter();
        });
    }
    ~CountedCall() {
        if (object_) object_->calls.leave();
    }
    CountedCall(const CountedCall&) = delete;
    CountedCall& operator=(const CountedCall&) = delete;

    T* object() const { return object_; }

private:
    T* object_ = nullptr;
};

// Runs `operation(object)` on the object of type T handed out, as a `Handed*`, at `handle` of
// `live`, as one call in progress: the object is not freed before the call leaves. A null handle
// fails with kNullHandleCode, an address of no object of the set as a wrong handle of `kind`.
template <class T, class Handed = T, class Operation>
auto onLive(const AddressSet& live, void* handle, const HandleKind& kind, Operation&& operation) {
    if (!handle) failNullHandle();
    const CountedCall<T, Handed> call(live, handle);
    if (!call.object()) failWrongHandle(kind);
    return operation(*call.object());
}

// Releases the object of type T (made with `new T`) handed out, as a `Handed*`, at `handle` from
// `live` once the calls in progress on it have left (in a child made by fork, one its parent made
// is only taken out: see CallsInProgress::madeHere); false, and nothing done, when it is not in the
// set (of two releases at once, one frees it).
template <class T, class Handed>
bool releaseAfterCalls(AddressSet& live, Handed* handle) {
    return live.releaseHandedOut<T>(handle, [](T& released) {
        if (!released.calls.madeHere()) return false;
        released.calls.waitUntilNone();
        return true;
    });
}

}  // namespace murn::vultex
