/*
 * Collects drop counts under a mutex and turns them into one error per interval. Both counting and
 * flushing end in the same due check, so a burst's remainder needs a later call to get out.
 */
#include "video_worker/drop_report.h"

#include <utility>

#include <boost/thread/lock_guard.hpp>

namespace murn::vultex {

DropReport::Message DropReport::counted(std::string one, std::string many, std::string why) {
    return [one = std::move(one), many = std::move(many), why = std::move(why)](std::size_t count) {
        return "VideoWorker: " + std::to_string(count) + " " + (count == 1 ? one : many) + why;
    };
}

void DropReport::dropped(std::size_t count, Clock::time_point now) {
    if (count == 0) return;
    boost::lock_guard<boost::mutex> lock(_mutex);
    _unreported += count;
    reportIfDue(now);
}

void DropReport::flush(Clock::time_point now) {
    boost::lock_guard<boost::mutex> lock(_mutex);
    reportIfDue(now);
}

void DropReport::reportIfDue(Clock::time_point now) {
    // The first report does not wait. After one at 0 s, drops of 3 at 0.5 s and 4 at 1 s stay
    // counted, and a call at 2 s reports 7.
    if (_unreported == 0 || (_reported && now - _last_report < kInterval)) return;
    _errors.pushError(static_cast<std::int32_t>(_code), _message(_unreported));
    _unreported = 0;
    _reported = true;
    _last_report = now;
}

}  // namespace murn::vultex
