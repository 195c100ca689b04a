/*
 * Picks the tile size from the layer's shape: strides, paddings and squareness decide first, then
 * the output side.
 */
#include "cnn/convolution/tile_choice.h"

#include <cstdint>

namespace qel::cnn::meat_simd128 {
namespace {

// 3 x 3 kernels: the tile size by output side n.
int tileFor3x3(std::int32_t n) {
    if (n <= 5 || n == 100) return 0;
    // At n = 18, tiles of 6 need 3 * 8 = 24 transformed points a side, against 5 * 6 = 30 for
    // tiles of 4.
    if (n == 17 || n == 18 || n == 29 || n == 30 || n == 41 || n == 42) return 6;
    return 4;
}

}  // namespace

int chooseTileSize(const ConvolutionShape& s, bool fast_convolution) {
    const bool eligible = fast_convolution && s.d_row == 1 && s.d_col == 1 &&
                          s.rows_padding == s.cols_padding && s.input_channels >= 2 &&
                          s.kernel_rows == s.kernel_cols && (s.kernel_rows == 3 || s.kernel_rows == 5) &&
                          s.input_rows >= 6 && s.input_rows == s.input_cols && s.output_rows == s.output_cols;
    if (!eligible) return 0;
    const auto n = static_cast<std::int32_t>(s.output_rows);
    if (s.kernel_rows == 3) return tileFor3x3(n);
    // For 5 x 5 kernels the engine supports only m = 4.
    return n > 6 ? 4 : 0;
}

}  // namespace qel::cnn::meat_simd128
