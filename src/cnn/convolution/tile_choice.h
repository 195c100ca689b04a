#pragma once
// Whether a convolution layer runs on the tiled engine, and with which output tile size.
#include <cstddef>

namespace qel::cnn::meat_simd128 {

struct ConvolutionShape {
    std::size_t input_channels;
    std::size_t input_rows, input_cols;
    std::size_t output_rows, output_cols;
    std::size_t rows_padding, cols_padding;
    std::size_t kernel_rows, kernel_cols;
    std::size_t d_row, d_col;
};

// The output tile size m (4 or 6), or 0 for the direct routine. `fast_convolution` is the
// runtime settings' switch; channel counts do not take part (the engine checks them).
int chooseTileSize(const ConvolutionShape& shape, bool fast_convolution);

}  // namespace qel::cnn::meat_simd128
