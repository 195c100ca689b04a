#pragma once
// The joins of one stop of threads: each waits for its thread to end, without a bound, or up to a
// deadline that the whole stop shares (the exit's). A thread still running at the deadline is left
// joinable, and the stop learns it: what such a thread uses must then stay as it is.
#include <chrono>
#include <mutex>
#include <optional>

#include <boost/thread/thread_only.hpp>

namespace murn::vultex::util {

class ThreadJoins {
public:
    // Without a bound.
    ThreadJoins() = default;
    explicit ThreadJoins(std::chrono::steady_clock::time_point deadline) : _deadline(deadline) {}

    // True once the thread is joined, or when it was not joinable; false when the deadline passed
    // first (the thread is left as it is).
    bool join(boost::thread& thread);
    // Takes a lock that a thread of the stop holds while it works, to tell it to stop: false when
    // the deadline passed first (that thread is counted as left running).
    bool lock(std::unique_lock<std::timed_mutex>& lock);
    // Whether a join of this stop left its thread running.
    bool leftAny() const { return _left_any; }

private:
    std::optional<std::chrono::steady_clock::time_point> _deadline;
    bool _left_any = false;
};

}  // namespace murn::vultex::util
