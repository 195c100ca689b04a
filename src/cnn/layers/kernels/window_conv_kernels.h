#pragma once
// Float convolutions and poolings over tensors with channels innermost
// ([batch][row][col][channel]), for runtimes that leave the order of additions free (the
// .tflite interpreter). `scalar` is the
// definition; `avx2` differs from it only by rounding. Each computes the output rows
// [row_begin, row_end) of the batches' rows taken in order (row n * out_h + y), so that threads
// may share one convolution. Results are clamped to [clamp_min, clamp_max] (the fused
// activation).
#include "cnn/layers/kernels/aligned_buffer.h"

#include <cstddef>
#include <limits>

namespace qel::cnn::kernels {

struct WindowConvGeometry {
    int batches = 1;
    int in_h = 0, in_w = 0, in_c = 0;
    int out_h = 0, out_w = 0, out_c = 0;
    int filter_h = 0, filter_w = 0;
    int stride_h = 1, stride_w = 1;
    int dilation_h = 1, dilation_w = 1;
    int pad_top = 0, pad_left = 0;
    float clamp_min = -std::numeric_limits<float>::infinity();
    float clamp_max = std::numeric_limits<float>::infinity();
};

// Output rows of all batches: batches * out_h.
inline std::size_t outputRows(const WindowConvGeometry& g) {
    return static_cast<std::size_t>(g.batches) * static_cast<std::size_t>(g.out_h);
}

// Offsets of input pixel (n, y, x) and output pixel (n, y, x) in their tensors.
inline std::size_t pixelOffset(const WindowConvGeometry& g, int n, int y, int x) {
    return ((static_cast<std::size_t>(n) * g.in_h + y) * g.in_w + x) * g.in_c;
}
inline std::size_t outputOffset(const WindowConvGeometry& g, int n, int y, int x) {
    return ((static_cast<std::size_t>(n) * g.out_h + y) * g.out_w + x) * g.out_c;
}

// The filter regrouped for the vector kernel: blocks of `width()` output channels (24 when
// that divides out_c, else 16), each block laid out as [filter_h * filter_w * in_c][width],
// channels past out_c zero; the bias padded likewise.
class PackedConvFilter {
public:
    // filter [out_c][filter_h][filter_w][in_c]; bias [out_c] or null.
    PackedConvFilter(const WindowConvGeometry& g, const float* filter, const float* bias);
    int width() const { return width_; }
    int blocks() const { return blocks_; }
    const float* block(int b) const { return weights_.get() + static_cast<std::size_t>(b) * depth_ * width_; }
    const float* bias(int b) const { return bias_.get() + static_cast<std::size_t>(b) * width_; }

private:
    int width_;
    int blocks_;
    std::size_t depth_;
    AlignedBuffer weights_;
    AlignedBuffer bias_;
};

namespace scalar {
// filter [out_c][filter_h][filter_w][in_c]; bias [out_c] or null; residual null, or values laid
// out as the output that are added to the sums before the clamp.
void convolve(const WindowConvGeometry& g, const float* input, const float* filter, const float* bias, float* output,
              std::size_t row_begin, std::size_t row_end, const float* residual = nullptr);
// filter [filter_h][filter_w][out_c]; output channel o reads input channel o / multiplier.
void depthwise(const WindowConvGeometry& g, int multiplier, const float* input, const float* filter, const float* bias,
               float* output, std::size_t row_begin, std::size_t row_end);
}  // namespace scalar

namespace avx2 {
void convolve(const WindowConvGeometry& g, const float* input, const PackedConvFilter& filter, float* output,
              std::size_t row_begin, std::size_t row_end, const float* residual = nullptr);
// Multiplier 1 only.
void depthwise(const WindowConvGeometry& g, const float* input, const float* filter, const float* bias, float* output,
               std::size_t row_begin, std::size_t row_end);
}  // namespace avx2

// Poolings (in_c == out_c, no dilation): the maximum (kMax), or the mean of the window cells
// inside the input (0 where none is). Both paths give the same bits.
namespace scalar {
template <bool kMax>
void pool(const WindowConvGeometry& g, const float* input, float* output, std::size_t row_begin, std::size_t row_end);
}
namespace avx2 {
template <bool kMax>
void pool(const WindowConvGeometry& g, const float* input, float* output, std::size_t row_begin, std::size_t row_end);
}
void maxPool(const WindowConvGeometry& g, const float* input, float* output, std::size_t row_begin, std::size_t row_end);
void averagePool(const WindowConvGeometry& g, const float* input, float* output, std::size_t row_begin,
                 std::size_t row_end);

}  // namespace qel::cnn::kernels
