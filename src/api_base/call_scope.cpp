/*
 * Keeps a per-thread pointer to the outermost open scope, which collects the objects holdLive
 * enters; an inner scope leaves the pointer alone and holds nothing itself. When the outermost
 * scope ends, its objects are left in reverse order. The release code consults the same scope to
 * learn whether waiting would mean waiting for its own thread.
 */
#include "api_base/call_scope.h"

#include <algorithm>

#include "api_base/api_object.h"
#include "api_base/live_objects.h"

namespace murn::vultex {
namespace {

// The thread's outermost open scope.
thread_local CallScope* open_scope = nullptr;

void leave(apiObject* object) noexcept {
    if (object->calls.leave()) object->release();
}

}  // namespace

CallScope::CallScope() noexcept : outermost_(open_scope == nullptr) {
    if (outermost_) open_scope = this;
}

CallScope::~CallScope() {
    if (!outermost_) return;
    // Cleared before the objects are left: a leave may run release(), and a scope opened in there
    // must be an outermost one, not add to the lists being walked.
    open_scope = nullptr;
    std::for_each(more_.rbegin(), more_.rend(), leave);
    std::for_each(std::make_reverse_iterator(inline_ + inline_count_), std::make_reverse_iterator(inline_), leave);
}

void CallScope::hold(apiObject& entered) noexcept {
    if (inline_count_ < kInline)
        inline_[inline_count_++] = &entered;
    else
        more_.push_back(&entered);  // room reserved before the object was entered
}

apiObject* CallScope::holdLive(const void* address) {
    CallScope* const scope = open_scope;
    if (!scope) return live_objects::contains(address) ? static_cast<apiObject*>(const_cast<void*>(address)) : nullptr;
    std::vector<apiObject*>& more = scope->more_;
    // Growing can throw, so it comes before enter: an object counted but not stored would never be
    // left, and its release would wait forever. The sizes asked for run 8, 24, 56.
    if (scope->inline_count_ == kInline && more.size() == more.capacity()) more.reserve(2 * more.size() + kInline);
    apiObject* const entered = live_objects::enter(address);
    if (entered) scope->hold(*entered);
    return entered;
}

bool CallScope::holdsHere(const apiObject& object) noexcept {
    const CallScope* const scope = open_scope;
    if (!scope) return false;
    apiObject* const* const end = scope->inline_ + scope->inline_count_;
    const auto isObject = [&object](const apiObject* held) { return held == &object; };
    return std::find_if(scope->inline_, end, isObject) != end ||
           std::find_if(scope->more_.begin(), scope->more_.end(), isObject) != scope->more_.end();
}

void releaseTakenObject(apiObject& taken) {
    if (!taken.calls.madeHere()) {  // the parent's, in a child made by fork: forgotten
        taken.retireLentObjects();
        return;
    }
    taken.releaseBegins();
    // This thread's own count is still in, so a wait would never end; the mark is set before that
    // count leaves.
    if (CallScope::holdsHere(taken)) {
        taken.calls.releaseOnLastLeave();
        return;
    }
    taken.calls.waitUntilNone();
    taken.release();
}

void retireLentObject(apiObject& lent) noexcept {
    live_objects::remove(&lent);
    if (lent.calls.madeHere()) lent.calls.waitUntilNone();
}

}  // namespace murn::vultex
