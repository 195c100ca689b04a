#pragma once
// The callers' calls in progress on one object handed out under its address in a live set
// (AddressSet), so that releasing the object never frees it under a call. A call counts itself in
// while the set holds the object (under the set's lock, so the object cannot be released
// meanwhile) and out when it is done; the release takes the object out of the set, after which no
// call enters, and waits until the calls in progress have left before it destroys the object.
// A call costs one atomic increment and one decrement; only a release that waits takes a lock.
// A release waits for every call, its own thread's too: an object that counts its calls runs no
// caller's code (a callback) inside one, so that no release can come from inside a call on it.
#include <atomic>
#include <cstdint>

#include "api_base/address_set.h"
#include "api_base/frame.h"

namespace murn::vultex {

class CallsInProgress {
public:
    CallsInProgress() = default;
    CallsInProgress(const CallsInProgress&) = delete;
    CallsInProgress& operator=(const CallsInProgress&) = delete;

    // Only while the object is known to be in its set.
    void enter() noexcept { state_.fetch_add(1, std::memory_order_relaxed); }
    // Wakes the release waiting for this call, if any; touches nothing of the object after the count.
    void leave() noexcept;
    // Once the object is out of its set: returns when no call is in progress.
    void waitUntilNone() noexcept;

private:
    // The calls in progress, with kReleasing added once a release waits for them.
    static constexpr std::uint64_t kReleasing = std::uint64_t{1} << 63;
    std::atomic<std::uint64_t> state_{0};
};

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
// `live` once the calls in progress on it have left; false, and nothing done, when it is not in the
// set (of two releases at once, one frees it).
template <class T, class Handed>
bool releaseAfterCalls(AddressSet& live, Handed* handle) {
    return live.releaseHandedOut<T>(handle, [](T& released) { released.calls.waitUntilNone(); });
}

}  // namespace murn::vultex
