#pragma once
// Radians to the degrees a sample stores: times 180 in single precision, then divided by pi in
// double.
#include <cmath>

namespace murn::vultex {

inline double sampleDegrees(float radians) { return static_cast<double>(radians * 180.f) / M_PI; }

}  // namespace murn::vultex
