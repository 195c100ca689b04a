#pragma once
// The gate every object handed to a caller enters its calls through, so that releasing the object
// never frees it under a call. A call counts itself in while the object is known to be live (the
// caller checks it under the lock of the set that hands the object out, so the object cannot be
// released meanwhile) and out when it is done; the release takes the object out of its set, after
// which no call enters, and either waits until the calls in progress have left before it destroys
// the object, or, on a thread that is itself inside a call on the object (a release from a
// caller's callback), leaves the destruction to the last call that leaves.
// A call costs one atomic increment and one decrement; only a release that waits takes a lock.
// Public objects carry it in their base (api_object.h); blocks and indexes in their handles
// (counted_call.h).
#include <atomic>
#include <cstdint>

#include "utils/threads_process.h"

namespace murn::vultex {

class CallsInProgress {
public:
    CallsInProgress() = default;
    CallsInProgress(const CallsInProgress&) = delete;
    CallsInProgress& operator=(const CallsInProgress&) = delete;

    // Only while the object is known to be live.
    void enter() noexcept { state_.fetch_add(1, std::memory_order_relaxed); }
    // Wakes the release waiting for this call, if any; touches nothing of the object after the
    // count. True when this was the last call out of an object whose release was left to it
    // (releaseOnLastLeave): the caller destroys it now.
    bool leave() noexcept;
    // Once the object is no longer live: returns when no call is in progress.
    void waitUntilNone() noexcept;
    // Once the object is no longer live, from a thread inside a call on it (so one call at least is
    // in progress): the last call to leave destroys it.
    void releaseOnLastLeave() noexcept { state_.fetch_add(kReleaseLeft, std::memory_order_acq_rel); }
    // Whether the calling process made the object. In a child made by fork, the calls a thread of
    // the parent had in progress never leave, and the threads the object may own are not there
    // (their locks perhaps held at the fork): a release there forgets the object, taking it out of
    // its live set and freeing, joining and waiting for nothing.
    bool madeHere() const noexcept { return made_in_.here(); }
    // Whether no call is in progress: for an owner that made the object known again after its
    // release and must see the calls of meanwhile leave before it frees it.
    bool idle() const noexcept {
        return (state_.load(std::memory_order_acquire) & ~(kReleasing | kReleaseLeft)) == 0;
    }

private:
    // The calls in progress, with kReleasing added once a release waits for them, or kReleaseLeft
    // once the release is left to the last of them.
    static constexpr std::uint64_t kReleasing = std::uint64_t{1} << 63;
    static constexpr std::uint64_t kReleaseLeft = std::uint64_t{1} << 62;
    std::atomic<std::uint64_t> state_{0};
    util::ThreadsProcess made_in_;
};

}  // namespace murn::vultex
