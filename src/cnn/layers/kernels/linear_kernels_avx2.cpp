#include "cnn/layers/kernels/linear_kernels.h"

#include <immintrin.h>

#include <cmath>

#define QEL_AVX2 __attribute__((target("avx2,fma")))

namespace qel::cnn::kernels::avx2 {

namespace {

QEL_AVX2 inline float laneTotal(__m128 lanes) {
    alignas(16) float l[4];
    _mm_store_ps(l, lanes);
    return (l[0] + l[1]) + (l[2] + l[3]);
}

}  // namespace

// Four weight rows per pass: rows j, j + 1 share one 8-float register (one per 128-bit half),
// rows j + 2, j + 3 another, so every loaded input vector serves the four rows while each
// row keeps its own four lanes.
QEL_AVX2 void linear(const float* weights, const float* bias, const float* x, float* y, std::size_t input_n,
                     std::size_t output_n) {
    if (input_n % 4 != 0) {
        scalar::linear(weights, bias, x, y, input_n, output_n);
        return;
    }
    std::size_t j = 0;
    for (; j + 4 <= output_n; j += 4) {
        const float* w0 = weights + j * input_n;
        const float* w1 = w0 + input_n;
        const float* w2 = w1 + input_n;
        const float* w3 = w2 + input_n;
        __m256 acc01 = _mm256_setzero_ps();
        __m256 acc23 = _mm256_setzero_ps();
        for (std::size_t k = 0; k < input_n; k += 4) {
            const __m128 x4 = _mm_loadu_ps(x + k);
            const __m256 xv = _mm256_set_m128(x4, x4);
            acc01 = _mm256_fmadd_ps(_mm256_set_m128(_mm_loadu_ps(w1 + k), _mm_loadu_ps(w0 + k)), xv, acc01);
            acc23 = _mm256_fmadd_ps(_mm256_set_m128(_mm_loadu_ps(w3 + k), _mm_loadu_ps(w2 + k)), xv, acc23);
        }
        y[j] = bias[j] + laneTotal(_mm256_castps256_ps128(acc01));
        y[j + 1] = bias[j + 1] + laneTotal(_mm256_extractf128_ps(acc01, 1));
        y[j + 2] = bias[j + 2] + laneTotal(_mm256_castps256_ps128(acc23));
        y[j + 3] = bias[j + 3] + laneTotal(_mm256_extractf128_ps(acc23, 1));
    }
    for (; j < output_n; ++j) {
        const float* w = weights + j * input_n;
        __m128 acc = _mm_setzero_ps();
        for (std::size_t k = 0; k < input_n; k += 4) acc = _mm_fmadd_ps(_mm_loadu_ps(w + k), _mm_loadu_ps(x + k), acc);
        y[j] = bias[j] + laneTotal(acc);
    }
}

}  // namespace qel::cnn::kernels::avx2
