#pragma once
// Run-time setter values of the cascade detectors: doubles narrowed to float without
// undefined conversions (integers: utils/saturating_cast.h).
#include <algorithm>
#include <cmath>
#include <limits>

namespace qel::detector::cascade {

// The nearest float, clamped to the finite float range (infinities and NaN kept).
inline float nearestFloat(double value) {
    const double largest = std::numeric_limits<float>::max();
    if (std::isfinite(value) && std::abs(value) > largest) return static_cast<float>(value > 0 ? largest : -largest);
    return static_cast<float>(value);
}

// Most levels of a scan pyramid.
constexpr double kMaxScanLevels = 1000;

// A scale factor a cascade scan can use with windows of side `window` and faces up to side
// `largest` (0: not known; at most 2^16 counts): finite, above 1 as a float, at most
// kMaxScanLevels levels from the window to the largest face, and small enough that the scan's
// second window (the side times the factor) fits an int.
inline bool isUsableScaleFactor(double value, int window, int largest) {
    if (!std::isfinite(value)) return false;
    const double factor = nearestFloat(value);
    if (!(factor > 1) || factor * window > std::numeric_limits<int>::max()) return false;
    const double span = std::min(largest, 1 << 16) / static_cast<double>(std::max(window, 1));
    return span <= 1 || std::log(span) / std::log(factor) <= kMaxScanLevels;
}

}  // namespace qel::detector::cascade
