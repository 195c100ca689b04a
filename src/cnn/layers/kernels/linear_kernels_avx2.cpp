#include "cnn/layers/kernels/linear_kernels.h"

#include <immintrin.h>

#define QEL_AVX2 __attribute__((target("avx2,fma")))

namespace qel::cnn::kernels::avx2 {

namespace {

QEL_AVX2 inline float laneTotal(__m128 lanes) {
    alignas(16) float l[4];
    _mm_store_ps(l, lanes);
    return (l[0] + l[1]) + (l[2] + l[3]);
}

// A group of kPairs row pairs, stored step by step: one register per pair holds both rows'
// four lanes, so each step is one load and one fused multiply-add per pair, the input's four
// values broadcast to both halves; kPairs independent chains stay in flight.
template <int kPairs>
QEL_AVX2 inline void pairRows(const float* pairs, std::size_t input_n, const float* bias, const float* x, float* y,
                              std::size_t rows) {
    __m256 acc[kPairs];
#pragma GCC unroll 8
    for (int p = 0; p < kPairs; ++p) acc[p] = _mm256_setzero_ps();
    for (std::size_t k = 0; k < input_n; k += 4, pairs += 8 * kPairs) {
        const __m256 xv = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(x + k));
#pragma GCC unroll 8
        for (int p = 0; p < kPairs; ++p) acc[p] = _mm256_fmadd_ps(_mm256_load_ps(pairs + 8 * p), xv, acc[p]);
    }
#pragma GCC unroll 8
    for (int p = 0; p < kPairs; ++p) {
        const std::size_t row = 2 * static_cast<std::size_t>(p);
        if (row < rows) y[row] = bias[row] + laneTotal(_mm256_castps256_ps128(acc[p]));
        if (row + 1 < rows) y[row + 1] = bias[row + 1] + laneTotal(_mm256_extractf128_ps(acc[p], 1));
    }
}

}  // namespace

QEL_AVX2 void linear(const LinearWeights& weights, const float* bias, const float* x, float* y) {
    constexpr std::size_t kPairs = LinearWeights::kGroupPairs;
    const std::size_t input_n = weights.inputs(), output_n = weights.outputs();
    const float* pairs = weights.data();
    std::size_t j = 0;
    for (; j + 2 * kPairs <= output_n; j += 2 * kPairs, pairs += 2 * kPairs * input_n)
        pairRows<kPairs>(pairs, input_n, bias + j, x, y + j, 2 * kPairs);
    for (; j < output_n; j += 2, pairs += 2 * input_n) pairRows<1>(pairs, input_n, bias + j, x, y + j, output_n - j);
}

}  // namespace qel::cnn::kernels::avx2
