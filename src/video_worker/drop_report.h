#pragma once
// What the video worker drops under overload, reported while it happens: the first drop of a
// burst is stored as an error at once with its count, then what was dropped since the last report
// at most once every kInterval, also once dropping has stopped. Any thread may count drops.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include <boost/thread/mutex.hpp>

#include "video_worker/error_queue.h"

namespace murn::vultex {

class DropReport {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::duration kInterval = std::chrono::seconds(2);
    // The error's text for a count of drops.
    using Message = std::function<std::string(std::size_t count)>;
    // "VideoWorker: <count> " then `one` for a count of 1, else `many`, then `why`.
    static Message counted(std::string one, std::string many, std::string why);

    DropReport(ErrorQueue& errors, std::uint32_t code, Message message)
        : _errors(errors), _code(code), _message(std::move(message)) {}

    void dropped(std::size_t count, Clock::time_point now = Clock::now());
    // Stores the drops not yet reported once kInterval has passed since the last report.
    void flush(Clock::time_point now = Clock::now());

private:
    void reportIfDue(Clock::time_point now);

    ErrorQueue& _errors;
    const std::uint32_t _code;
    const Message _message;
    boost::mutex _mutex;
    std::size_t _unreported = 0;
    bool _reported = false;
    Clock::time_point _last_report;
};

}  // namespace murn::vultex
