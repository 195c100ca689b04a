#pragma once
// The video worker's queue of errors raised on its threads. Any thread appends; the caller takes
// one error per check, oldest first. Unbounded; never throws on its own when appending.
#include <cstdint>
#include <deque>
#include <exception>
#include <string>

#include <boost/thread/mutex.hpp>

#include "utils/rassert/error.h"

namespace murn::vultex {

class ErrorQueue {
public:
    using Error = qel::utils::rassert::Error;

    // An error of unknown kind: the given code and message.
    void pushError(std::int32_t code, const std::string& message) noexcept;
    // A standard exception: the given code, the prefix followed by its text.
    void pushError(const std::exception& e, std::int32_t code, const std::string& prefix) noexcept;
    // An engine error: its own code unless that is 0, the prefix followed by its text.
    void pushError(const Error& e, std::int32_t code, const std::string& prefix) noexcept;
    // Catches the exception being handled and queues it with the code of its kind: `engine_code`
    // for an engine error without a code of its own, `std_code` for another standard exception
    // ("std::exception in " + place + ": "), `other_code` for anything else ("Error ... in " + place).
    // Call only inside a catch block.
    void pushCurrent(const char* place, std::int32_t engine_code, std::int32_t std_code,
                     std::int32_t other_code) noexcept;

    // Throws the oldest error, removing it from the queue; returns when the queue is empty.
    void checkExceptions();
    std::size_t size() const;

private:
    void append(Error error) noexcept;

    std::deque<Error> _errors;
    mutable boost::mutex _errors_mutex;
};

}  // namespace murn::vultex
