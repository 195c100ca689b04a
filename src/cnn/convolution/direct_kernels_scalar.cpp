/*
 * Computes the convolution with plain loops: the output is filled with the bias, then each kernel
 * tap adds its share to the output pixels whose source lies inside the input. Taps run outermost
 * in row-major order, which fixes the order of additions for every output value.
 */
#include <cmath>
#include <cstddef>

#include "cnn/convolution/direct_kernels.h"
#include "cnn/convolution/lane_dot.h"

namespace qel::cnn::meat_simd128::detail {

void directConvolutionScalar(const DirectGeometry& g, const float* input, const float* kernels,
                             const float* bias, float* output) {
    const std::size_t ci = g.in_channels, co = g.out_channels;
    for (std::size_t p = 0; p < g.out_rows * g.out_cols; ++p)
        for (std::size_t o = 0; o < co; ++o) output[p * co + o] = bias[o];

    for (std::size_t kr = 0; kr < g.kernel_rows; ++kr)
        for (std::size_t kc = 0; kc < g.kernel_cols; ++kc) {
            const float* w = kernels + (kr * g.kernel_cols + kc) * co * ci;
            for (std::size_t r = 0; r < g.out_rows; ++r) {
                const std::ptrdiff_t sr = std::ptrdiff_t(r * g.d_row + kr) - std::ptrdiff_t(g.rows_padding);
                if (sr < 0 || sr >= std::ptrdiff_t(g.in_rows)) continue;
                for (std::size_t c = 0; c < g.out_cols; ++c) {
                    const std::ptrdiff_t sc = std::ptrdiff_t(c * g.d_col + kc) - std::ptrdiff_t(g.cols_padding);
                    if (sc < 0 || sc >= std::ptrdiff_t(g.in_cols)) continue;
                    const float* x = input + (std::size_t(sr) * g.in_cols + std::size_t(sc)) * ci;
                    float* y = output + (r * g.out_cols + c) * co;
                    // With one input channel the product and the addition share a single rounding;
                    // otherwise laneDot finishes its own sum first, taking ci as a multiple of 4,
                    // and y[o] is added afterwards.
                    for (std::size_t o = 0; o < co; ++o)
                        y[o] = ci == 1 ? std::fma(w[o], x[0], y[o]) : y[o] + laneDot(w + o * ci, x, ci);
                }
            }
        }
}

}  // namespace qel::cnn::meat_simd128::detail
