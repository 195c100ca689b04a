#pragma once
// The convolution's dot product over input channels: four lane accumulators, lane j takes the
// channels j, j + 4, j + 8, ... by fused multiply-adds, summed as (l0 + l1) + (l2 + l3).
// This is the reference; the vector kernels reproduce it bit for bit.
#include <cmath>
#include <cstddef>

namespace qel::cnn::meat_simd128::detail {

// n is a multiple of 4.
inline float laneDot(const float* w, const float* x, std::size_t n) {
    float lane[4] = {0.f, 0.f, 0.f, 0.f};
    for (std::size_t i = 0; i < n; i += 4)
        for (int j = 0; j < 4; ++j) lane[j] = std::fma(w[i + j], x[i + j], lane[j]);
    return (lane[0] + lane[1]) + (lane[2] + lane[3]);
}

}  // namespace qel::cnn::meat_simd128::detail
