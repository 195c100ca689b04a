#include "api_base/calls_in_progress.h"

#include <condition_variable>
#include <mutex>

namespace murn::vultex {
namespace {

// Shared by every object: a call that leaves last wakes the release through it without touching
// the object, which the release may free as soon as it sees the count at zero. Never destroyed:
// objects may be released during static destruction.
struct Wakeup {
    std::mutex mutex;
    std::condition_variable left;
};

Wakeup& wakeup() {
    static Wakeup* const instance = new Wakeup;
    return *instance;
}

}  // namespace

bool CallsInProgress::leave() noexcept {
    const std::uint64_t before = state_.fetch_sub(1, std::memory_order_acq_rel);
    if (before == kReleaseLeft + 1) return true;
    if (before != kReleasing + 1) return false;
    Wakeup& w = wakeup();
    // Under the mutex: the release cannot be between its check of the count and its wait.
    std::lock_guard<std::mutex> lock(w.mutex);
    w.left.notify_all();
    return false;
}

void CallsInProgress::waitUntilNone() noexcept {
    if (state_.fetch_add(kReleasing, std::memory_order_acq_rel) == 0) return;
    Wakeup& w = wakeup();
    std::unique_lock<std::mutex> lock(w.mutex);
    w.left.wait(lock, [this] { return state_.load(std::memory_order_acquire) == kReleasing; });
}

}  // namespace murn::vultex
