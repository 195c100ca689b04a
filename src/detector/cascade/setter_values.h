#pragma once
// Run-time setter values of the cascade detectors: doubles narrowed to float without
// undefined conversions (integers: utils/saturating_cast.h).
#include <cmath>
#include <limits>

namespace qel::detector::cascade {

// The nearest float, clamped to the finite float range (infinities and NaN kept).
inline float nearestFloat(double value) {
    const double largest = std::numeric_limits<float>::max();
    if (std::isfinite(value) && std::abs(value) > largest) return static_cast<float>(value > 0 ? largest : -largest);
    return static_cast<float>(value);
}

}  // namespace qel::detector::cascade
