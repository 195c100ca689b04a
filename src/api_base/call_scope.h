#pragma once
// The public objects a thread's call into the library holds. While a scope is open on a thread,
// every live object its handles are checked against (holdLive) is held: counted in the object's
// gate (calls_in_progress.h) from the check until the scope ends, so that a release on another
// thread waits for the call instead of freeing the object under it. Scopes nest: the thread's
// outermost scope holds what every scope inside it checks, so an export the library calls from
// inside another export keeps what it checked until the outer export returns. Every export opens
// one through its frame (runFrame); an export that checks a handle in one frame and runs the
// operation in the operation's own frame holds the object across both (ObjectCall, frame.h).
//
// A release from a thread whose scope holds the object (a caller's callback inside a call on it)
// cannot wait for its own call: the last call out destroys the object instead
// (releaseTakenObject).
#include <cstddef>
#include <vector>

namespace murn::vultex {

class apiObject;

class CallScope {
public:
    CallScope() noexcept;
    // Leaves every object held, the outermost scope; destroys those whose release was left to it.
    ~CallScope();
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;

    // The live public object at `address`, held by this thread's scope; null when `address` is no
    // live object. With no scope open (a thread of the library's own, which holds no caller's
    // handle), the object is checked only.
    static apiObject* holdLive(const void* address);
    // Whether this thread's scope holds `object`.
    static bool holdsHere(const apiObject& object) noexcept;

private:
    static constexpr std::size_t kInline = 8;

    void hold(apiObject& entered) noexcept;

    bool outermost_;
    std::size_t inline_count_ = 0;
    apiObject* inline_[kInline];
    std::vector<apiObject*> more_;
};

// Frees an object a caller's release took out of the live objects, once the calls in progress on
// it have left; on a thread holding it, when the last of them leaves. In a child made by fork, an
// object its parent made is left as it is (CallsInProgress::madeHere), but for the objects it lends
// (apiObject::retireLentObjects). Otherwise the object is told
// first (apiObject::releaseBegins), so that calls waiting for what the release stops end.
void releaseTakenObject(apiObject& taken);

// For the owner of an object lent to callers (never released by them, apiObject::releasedByCaller)
// as it destroys it: takes it out of the live objects, so that no call enters it any more, and
// returns once the calls in progress on it have left. The owner is never destroyed from inside a
// call on what it lends (a release from there is left to the last call out). In a child made by
// fork, an object the parent made is retired without waiting (a call of the parent never leaves).
void retireLentObject(apiObject& lent) noexcept;

}  // namespace murn::vultex
