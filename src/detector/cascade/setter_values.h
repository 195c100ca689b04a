#pragma once
// Run-time setter values of the cascade detectors: doubles narrowed with saturation instead
// of undefined conversions.
#include <cmath>
#include <limits>

namespace qel::detector::cascade {

// Truncated toward zero and clamped to the int range; NaN gives 0.
inline int truncatedToInt(double value) {
    if (std::isnan(value)) return 0;
    if (value <= std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
    if (value >= std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
    return static_cast<int>(value);
}

// The nearest float, clamped to the finite float range (infinities and NaN kept).
inline float nearestFloat(double value) {
    const double largest = std::numeric_limits<float>::max();
    if (std::isfinite(value) && std::abs(value) > largest) return static_cast<float>(value > 0 ? largest : -largest);
    return static_cast<float>(value);
}

}  // namespace qel::detector::cascade
