#pragma once
// Direct convolution on raw buffers (tensor layout: channels innermost, then columns, rows).
// Weights are in the layer's order: tap (r, c), output channel o, input channel i at
// ((r * kernel_cols + c) * out_channels + o) * in_channels + i.
// The output starts at the bias; each tap in row-major tap order adds, to every output pixel
// whose source lies inside the input, the tap's laneDot over the input channels (one input
// channel: one fused multiply-add per output channel). Both paths give the same bits.
#include <cstddef>

#include "cnn/convolution/simd_level.h"

namespace qel::cnn::meat_simd128::detail {

struct DirectGeometry {
    std::size_t in_channels;   // 1 or a multiple of 8
    std::size_t out_channels;  // a multiple of 8
    std::size_t in_rows, in_cols;
    std::size_t rows_padding, cols_padding;
    std::size_t kernel_rows, kernel_cols;
    std::size_t d_row, d_col;
    std::size_t out_rows, out_cols;
};

void directConvolutionScalar(const DirectGeometry& g, const float* input, const float* kernels,
                             const float* bias, float* output);
void directConvolutionAvx2(const DirectGeometry& g, const float* input, const float* kernels,
                           const float* bias, float* output);

inline void directConvolutionRaw(SimdLevel level, const DirectGeometry& g, const float* input,
                                 const float* kernels, const float* bias, float* output) {
    if (level == SimdLevel::Avx2Fma)
        directConvolutionAvx2(g, input, kernels, bias, output);
    else
        directConvolutionScalar(g, input, kernels, bias, output);
}

}  // namespace qel::cnn::meat_simd128::detail
