/*
 * Joins threads and takes locks, waiting without limit or up to one shared deadline, and notes in
 * _left_any that a wait ran out.
 */
#include "utils/thread_joins.h"

#include <algorithm>

namespace murn::vultex::util {

bool ThreadJoins::join(boost::thread& thread) {
    if (!thread.joinable()) return true;
    if (!_deadline) {
        thread.join();
        return true;
    }
    // A passed deadline gives a zero wait rather than a negative one, so a thread that has already
    // finished is still joined.
    const auto left = std::max(*_deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration{});
    const auto left_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    if (thread.try_join_for(boost::chrono::nanoseconds(left_ns))) return true;
    _left_any = true;
    return false;
}

bool ThreadJoins::lock(std::unique_lock<std::timed_mutex>& lock) {
    if (!_deadline) {
        lock.lock();
        return true;
    }
    if (lock.try_lock_until(*_deadline)) return true;
    _left_any = true;
    return false;
}

}  // namespace murn::vultex::util
