#pragma once
// Small helpers shared by the video worker's sources: the debug dumps' time and output, the
// checked access to per-stream arrays, the operations' checks, error codes as stored.
#include <cstdint>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "utils/rassert/error.h"

namespace murn::vultex::libkoravideoworker {

// The time text of every dump: 2026-Jan-05 17:03:09.123456, no fraction at a whole second.
inline std::string dumpTime() {
    return boost::posix_time::to_simple_string(boost::posix_time::microsec_clock::universal_time());
}

// A dump goes to the standard log stream in one piece.
inline void writeDump(const std::ostringstream& dump) {
    std::clog << dump.str();
    std::clog.flush();
}

template <class V>
V& checkedAt(std::vector<V>& values, std::int32_t i, std::uint32_t code = 0x9b61637f) {
    QEL_ASSERT_EXPANDED(i >= 0 && i < static_cast<std::int32_t>(values.size()), code);
    return values[static_cast<std::size_t>(i)];
}

template <class V>
const V& checkedAt(const std::vector<V>& values, std::int32_t i, std::uint32_t code = 0x9b61637f) {
    QEL_ASSERT_EXPANDED(i >= 0 && i < static_cast<std::int32_t>(values.size()), code);
    return values[static_cast<std::size_t>(i)];
}

// The timestamp of a frame added without one.
constexpr std::uint64_t kNoTimestamp = ~std::uint64_t(0);

// Checks of the worker's operations: "Assertion '<expression>' failed (<explanation> ), ...".
inline void check(bool ok, const char* expression, const std::string& explanation, std::uint32_t code) {
    if (!ok) qel::utils::rassert::failExplained(expression, explanation, "", code);
}

inline void checkStream(std::int32_t stream_id, std::int32_t streams_count, const char* operation,
                        std::uint32_t code) {
    check(stream_id >= 0 && stream_id < streams_count, "stream_id >= 0 && stream_id < _streams_count",
          std::string("VideoWorker::") + operation + " got wrong stream_id", code);
}

// Refusal of active liveness's smile check without emotion estimation, at creation and per track.
inline constexpr const char* kSmileWithoutEmotions =
    "For active liveness with the SMILE check, an emotion estimation is required. Enable them when creating "
    "VideoWorker (via `emotions_estimation_threads_count`)or disable this check";

// An error code as the error queue stores it.
constexpr std::int32_t kCode(std::uint32_t c) { return static_cast<std::int32_t>(c); }

}  // namespace murn::vultex::libkoravideoworker
