#include "cnn/layers/kernels/linear_kernels.h"

#include "cnn/cpu_features.h"

#include <cmath>

namespace qel::cnn::kernels {

namespace scalar {

void linear(const float* weights, const float* bias, const float* x, float* y, std::size_t input_n,
            std::size_t output_n) {
    for (std::size_t j = 0; j < output_n; ++j) {
        const float* w = weights + j * input_n;
        if (input_n % 4 == 0) {
            float lanes[4] = {0.f, 0.f, 0.f, 0.f};
            for (std::size_t k = 0; k < input_n; k += 4)
                for (std::size_t l = 0; l < 4; ++l) lanes[l] = std::fma(w[k + l], x[k + l], lanes[l]);
            y[j] = bias[j] + ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3]));
        } else {
            float sum = bias[j];
            for (std::size_t k = 0; k < input_n; ++k) sum = std::fma(w[k], x[k], sum);
            y[j] = sum;
        }
    }
}

}  // namespace scalar

void linear(const float* weights, const float* bias, const float* x, float* y, std::size_t input_n,
            std::size_t output_n) {
    if (hasAvx2Fma() && input_n % 4 == 0)
        avx2::linear(weights, bias, x, y, input_n, output_n);
    else
        scalar::linear(weights, bias, x, y, input_n, output_n);
}

}  // namespace qel::cnn::kernels
