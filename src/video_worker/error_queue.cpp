/*
 * Turns exceptions and messages into errors with a code, keeps them in a mutex-guarded deque and
 * rethrows them one by one on the checking thread. Building the message can itself throw, so each
 * push has its own catch besides the one in append.
 */
#include "video_worker/error_queue.h"

#include <boost/thread/lock_guard.hpp>

namespace murn::vultex {

void ErrorQueue::append(Error error) noexcept {
    try {
        boost::lock_guard<boost::mutex> lock(_errors_mutex);
        _errors.push_back(std::move(error));
    } catch (...) {
        // Out of memory while keeping an error: the error is lost, the thread goes on.
    }
}

void ErrorQueue::pushError(std::int32_t code, const std::string& message) noexcept {
    try {
        append(Error(code, message));
    } catch (...) {
    }
}

void ErrorQueue::pushError(const std::exception& e, std::int32_t code, const std::string& prefix) noexcept {
    try {
        append(Error(code, prefix + e.what()));
    } catch (...) {
    }
}

void ErrorQueue::pushError(const Error& e, std::int32_t code, const std::string& prefix) noexcept {
    try {
        append(Error(e.code != 0 ? e.code : code, prefix + e.what()));
    } catch (...) {
    }
}

void ErrorQueue::pushCurrent(const char* place, std::int32_t engine_code, std::int32_t std_code,
                             std::int32_t other_code) noexcept {
    try {
        // Rethrows the exception in flight to find its type. The first matching handler wins, so
        // the engine's Error has to stand before std::exception.
        throw;
    } catch (const Error& e) {
        pushError(e, engine_code, std::string("Error in ") + place + ": ");
    } catch (const std::exception& e) {
        pushError(e, std_code, std::string("std::exception in ") + place + ": ");
    } catch (...) {
        pushError(other_code, std::string("Error ... in ") + place);
    }
}

void ErrorQueue::checkExceptions() {
    boost::unique_lock<boost::mutex> lock(_errors_mutex);
    if (_errors.empty()) return;
    // Copied before the pop destroys the original; the lock is released before the throw, so other
    // threads can append meanwhile.
    Error oldest = _errors.front();
    _errors.pop_front();
    lock.unlock();
    throw oldest;
}

std::size_t ErrorQueue::size() const {
    boost::lock_guard<boost::mutex> lock(_errors_mutex);
    return _errors.size();
}

}  // namespace murn::vultex
