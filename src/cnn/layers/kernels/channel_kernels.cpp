/*
 * Sums channel groups pixel by pixel and copies the tail that follows them, on the AVX2 path when
 * the processor has it, else in plain loops.
 */
#include "cnn/layers/kernels/channel_kernels.h"

#include "cnn/cpu_features.h"

#include <algorithm>

namespace qel::cnn::kernels {

namespace scalar {

void depthSum(const float* input, float* output, std::size_t pixels, std::size_t k, std::size_t sum_l,
              std::size_t copy_l) {
    const std::size_t in_channels = k * sum_l + copy_l;
    for (std::size_t p = 0; p < pixels; ++p, input += in_channels, output += sum_l + copy_l) {
        for (std::size_t j = 0; j < sum_l; ++j) {
            // Starts from group 0, so k must be at least 1. With k = 2 and sum_l = 4, output[1] is
            // input[1] + input[5]. Adding in another order could change the rounding.
            float sum = input[j];
            for (std::size_t g = 1; g < k; ++g) sum = sum + input[g * sum_l + j];
            output[j] = sum;
        }
        std::copy_n(input + k * sum_l, copy_l, output + sum_l);
    }
}

}  // namespace scalar

void depthSum(const float* input, float* output, std::size_t pixels, std::size_t k, std::size_t sum_l,
              std::size_t copy_l) {
    hasAvx2Fma() ? avx2::depthSum(input, output, pixels, k, sum_l, copy_l)
                 : scalar::depthSum(input, output, pixels, k, sum_l, copy_l);
}

}  // namespace qel::cnn::kernels
