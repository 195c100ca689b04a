#pragma once
// Seeded data and error bounds shared by the convolution tests.
#include <cmath>
#include <cstring>
#include <cstddef>
#include <limits>
#include <random>
#include <vector>

namespace conv_test {

inline std::vector<float> randomFloats(std::size_t count, unsigned seed, float scale = 1.f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-scale, scale);
    std::vector<float> v(count);
    for (float& x : v) x = dist(rng);
    return v;
}

// gamma_n = n u / (1 - n u): the relative bound of n chained single-precision roundings
// applied to a sum of absolute terms.
inline double gamma(std::size_t n) {
    const double u = std::numeric_limits<float>::epsilon() / 2;
    return double(n) * u / (1 - double(n) * u);
}

// Bitwise equality that also treats equal NaN bit patterns as equal.
inline bool sameBits(float a, float b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

}  // namespace conv_test
