#pragma once
// Small helpers shared by the video worker's sources: the debug dumps' time and output, and the
// checked access to per-stream arrays, error codes as stored.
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

// An error code as the error queue stores it.
constexpr std::int32_t kCode(std::uint32_t c) { return static_cast<std::int32_t>(c); }

}  // namespace murn::vultex::libkoravideoworker
