/*
 * Validates a convolution call, works out the output size, resizes the output and hands raw
 * pointers to the kernels at the best SIMD level. The kernels receive bare pointers and a
 * geometry, so the shape, bias and alignment checks have to come first. The output is resized
 * before the alignment and channel-count checks, so a failure there leaves it already resized.
 */
#include "cnn/convolution/direct_convolution.h"

#include "cnn/checks.h"
#include "cnn/convolution/direct_kernels.h"
#include "utils/rassert/error.h"

namespace qel::cnn::meat_simd128 {

void checkDirectChannels(std::size_t input_channels, std::size_t output_channels) {
    // The tests for 4 are implied by those for 8 and only decide which check fails: 6 channels
    // stop at the first, 12 pass it and stop at the test for 8.
    QEL_ASSERT((input_channels == 1) || (input_channels % 4 == 0), 0x00000000);
    QEL_ASSERT(output_channels % 4 == 0, 0x00000000);
    QEL_ASSERT((input_channels == 1) || (input_channels % 8 == 0), 0x00000000);
    QEL_ASSERT(output_channels % 8 == 0, 0x00000000);
}

void directConvolution(Workspace* workspace, std::size_t input_channels, std::size_t output_channels,
                       const Tensor& input, std::size_t rows_padding, std::size_t cols_padding,
                       std::size_t kernel_rows, std::size_t kernel_cols, std::size_t d_row, std::size_t d_col,
                       const float* kernel_buffer, const std::vector<float>& bias, Tensor& output) {
    const std::size_t input_rows = input.size().rows, input_cols = input.size().cols;
    QEL_ASSERT(d_row > 0, 0x00000000);
    QEL_ASSERT(d_col > 0, 0x00000000);
    QEL_ASSERT(input.size().total() > 0, 0x00000000);
    QEL_ASSERT(bias.size() > 0, 0x00000000);
    QEL_ASSERT(input.size().channels == input_channels, 0x00000000);
    // These two bounds keep the unsigned subtractions below from wrapping to a huge size.
    QEL_ASSERT(input_rows + 2 * rows_padding >= kernel_rows, 0x00000000);
    QEL_ASSERT(input_cols + 2 * cols_padding >= kernel_cols, 0x00000000);
    QEL_ASSERT(bias.size() == output_channels, 0x00000000);

    // With 7 input rows, padding 1, kernel 3 and step 2 this is (7 + 2 - 3) / 2 + 1 = 4. With 8
    // rows it is 4 again, since 7 / 2 rounds down.
    const std::size_t rows = (input_rows + 2 * rows_padding - kernel_rows) / d_row + 1;
    const std::size_t cols = (input_cols + 2 * cols_padding - kernel_cols) / d_col + 1;
    output.resize({output_channels, rows, cols}, workspace);

    QEL_CNN_ASSERT_AS(size_t(input.data()) % 32 == 0, "size_t(input.ptr()) % 32 == 0", 0x00000000);
    QEL_CNN_ASSERT_AS(size_t(output.data()) % 32 == 0, "size_t(output.ptr()) % 32 == 0", 0x00000000);
    QEL_ASSERT(size_t(kernel_buffer) % 32 == 0, 0x00000000);
    checkDirectChannels(input_channels, output_channels);

    const detail::DirectGeometry g{input_channels, output_channels, input_rows, input_cols, rows_padding,
                                   cols_padding, kernel_rows, kernel_cols, d_row, d_col, rows, cols};
    detail::directConvolutionRaw(detail::bestSimdLevel(), g, input.data(), kernel_buffer, bias.data(),
                                 output.data());
}

}  // namespace qel::cnn::meat_simd128
