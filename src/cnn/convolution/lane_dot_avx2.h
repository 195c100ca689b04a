#pragma once
// AVX2/FMA form of laneDot (lane_dot.h) for a block of four weight rows by six source vectors.
// One register holds the four lanes of two sources; the reduction keeps (l0 + l1) + (l2 + l3).
// Include only from files that are compiled for AVX2/FMA or switch it on with
// `#pragma GCC target` before the include; the helpers have internal linkage.
#include <immintrin.h>

#include <cstddef>

#pragma GCC push_options
#pragma GCC target("avx2,fma")

namespace qel::cnn::meat_simd128::detail {
namespace {

constexpr int kDotRows = 4;
constexpr int kDotSources = 6;

// d[p] = the dots of rows w[0..3] with source x[p], n a multiple of 4.
inline void laneDots4x6(const float* const* w, const float* const* x, std::size_t n, __m128* d) {
    __m256 acc[kDotRows][3];
    for (auto& row : acc)
        for (auto& a : row) a = _mm256_setzero_ps();
    for (std::size_t i = 0; i < n; i += 4) {
        __m256 src[3];
        for (int q = 0; q < 3; ++q)
            src[q] = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(x[2 * q] + i)),
                                          _mm_loadu_ps(x[2 * q + 1] + i), 1);
        for (int o = 0; o < kDotRows; ++o) {
            const __m256 wv = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(w[o] + i));
            for (int q = 0; q < 3; ++q) acc[o][q] = _mm256_fmadd_ps(wv, src[q], acc[o][q]);
        }
    }
    for (int q = 0; q < 3; ++q) {
        const __m256 sum = _mm256_hadd_ps(_mm256_hadd_ps(acc[0][q], acc[1][q]),
                                          _mm256_hadd_ps(acc[2][q], acc[3][q]));
        d[2 * q] = _mm256_castps256_ps128(sum);
        d[2 * q + 1] = _mm256_extractf128_ps(sum, 1);
    }
}

}  // namespace
}  // namespace qel::cnn::meat_simd128::detail

#pragma GCC pop_options
