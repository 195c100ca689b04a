#pragma once
// The direct convolution routine on tensors: checks its arguments, sizes the output with the
// workspace to {output_channels, rows, cols} and runs the kernels of direct_kernels.h.
// `kernel_buffer` holds the weights in the layer's order (direct_kernels.h).
#include <cstddef>
#include <vector>

#include "cnn/tensor.h"
#include "cnn/workspace.h"

namespace qel::cnn::meat_simd128 {

// The routine's channel-count checks: C_in 1 or a multiple of 8, C_out a multiple of 8.
void checkDirectChannels(std::size_t input_channels, std::size_t output_channels);

void directConvolution(Workspace* workspace, std::size_t input_channels, std::size_t output_channels,
                       const Tensor& input, std::size_t rows_padding, std::size_t cols_padding,
                       std::size_t kernel_rows, std::size_t kernel_cols, std::size_t d_row, std::size_t d_col,
                       const float* kernel_buffer, const std::vector<float>& bias, Tensor& output);

}  // namespace qel::cnn::meat_simd128
