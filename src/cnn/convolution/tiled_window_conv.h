#pragma once
// The tiled (Winograd F(4 x 4, 3 x 3)) form of a window convolution over tensors with channels
// innermost, for runtimes that leave the order of additions free: 3 x 3 windows, unit strides
// and dilations, channel counts that are multiples of 16. Each output tile of 4 x 4 pixels is
// made from its 6 x 6 input pixels with 36 products per channel pair instead of 144; the results
// differ from the window kernels' in their last bits (the transforms' roundings).
#include "cnn/layers/kernels/aligned_buffer.h"
#include "cnn/layers/kernels/window_conv_kernels.h"

#include <cstddef>

namespace qel::cnn::kernels {

// Whether the tiled form computes the layer of `g` (with a bias and a clamp, without a scale).
bool tiledConvolutionFits(const WindowConvGeometry& g);
// Whether it also beats the window kernels: outputs of at least two tiles a side (smaller ones
// compute mostly discarded pixels) and a transformed filter, 36 values a channel pair, that stays
// in half the core's second-level cache (each chunk of tiles reads all of it).
bool tiledConvolutionPays(const WindowConvGeometry& g);

class TiledConvFilter {
public:
    static constexpr int kTile = 4;     // output pixels per tile side
    static constexpr int kInTile = 6;   // input pixels per tile side
    static constexpr int kPoints = 36;  // transformed values per channel pair

    // filter [out_c][3][3][in_c]; bias [out_c] or null.
    TiledConvFilter(const WindowConvGeometry& g, const float* filter, const float* bias);
    // The transformed filter of point p: [in_c][out_c].
    const float* point(int p) const { return weights_.get() + static_cast<std::size_t>(p) * in_c_ * out_c_; }
    const float* bias() const { return bias_.get(); }

private:
    std::size_t in_c_, out_c_;
    AlignedBuffer weights_;
    AlignedBuffer bias_;
};

namespace avx512 {
// Output rows [row_begin, row_end) of the batches' rows (row n * out_h + y), as the window
// kernels take them.
void tiledConvolve(const WindowConvGeometry& g, const float* input, const TiledConvFilter& filter, float* output,
                   std::size_t row_begin, std::size_t row_end);
}  // namespace avx512

}  // namespace qel::cnn::kernels
