#pragma once
// Narrowing of doubles from callers and files without undefined conversions.
#include <cmath>
#include <cstdint>
#include <limits>

namespace qel::utils {

// Truncation toward zero, saturated to the 32-bit range; NaN gives 0.
inline std::int32_t truncateToInt32(double value) {
    if (std::isnan(value)) return 0;
    if (value >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
        return std::numeric_limits<std::int32_t>::max();
    if (value <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
        return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(value);
}

}  // namespace qel::utils
