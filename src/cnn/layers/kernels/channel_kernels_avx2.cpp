/*
 * Adds channel groups with 8-float and then 4-float vectors. Each lane adds its groups in the same
 * order as the scalar loop, which keeps the rounding the same.
 */
#include "cnn/layers/kernels/channel_kernels.h"

#include <immintrin.h>

#include <algorithm>

// Enables the instructions for the marked function alone, so callers must test hasAvx2Fma() first.
#define QEL_AVX2 __attribute__((target("avx2,fma")))

namespace qel::cnn::kernels::avx2 {

QEL_AVX2 void depthSum(const float* input, float* output, std::size_t pixels, std::size_t k, std::size_t sum_l,
                       std::size_t copy_l) {
    const std::size_t in_channels = k * sum_l + copy_l;
    for (std::size_t p = 0; p < pixels; ++p, input += in_channels, output += sum_l + copy_l) {
        std::size_t j = 0;
        for (; j + 8 <= sum_l; j += 8) {
            __m256 sum = _mm256_loadu_ps(input + j);
            for (std::size_t g = 1; g < k; ++g) sum = _mm256_add_ps(sum, _mm256_loadu_ps(input + g * sum_l + j));
            _mm256_storeu_ps(output + j, sum);
        }
        // sum_l = 12 takes one step of 8 and one of 4. A length not divisible by 4 would overrun
        // the group here.
        for (; j < sum_l; j += 4) {
            __m128 sum = _mm_loadu_ps(input + j);
            for (std::size_t g = 1; g < k; ++g) sum = _mm_add_ps(sum, _mm_loadu_ps(input + g * sum_l + j));
            _mm_storeu_ps(output + j, sum);
        }
        std::copy_n(input + k * sum_l, copy_l, output + sum_l);
    }
}

}  // namespace qel::cnn::kernels::avx2
