/*
 * Decides whether a window convolution can and should use 4 x 4 output tiles, and prepares its
 * filter. The constructor transforms each output channel's filter separately, then interleaves the
 * results so that output channels are innermost.
 */
#include "cnn/convolution/tiled_window_conv.h"

#include "cnn/convolution/winograd_kernels.h"
#include "cnn/convolution/winograd_matrices.h"
#include "cnn/cpu_features.h"

#include <vector>

namespace qel::cnn::kernels {

bool tiledConvolutionFits(const WindowConvGeometry& g) {
    return g.filter_h == 3 && g.filter_w == 3 && g.stride_h == 1 && g.stride_w == 1 && g.dilation_h == 1 &&
           g.dilation_w == 1 && g.in_c % 16 == 0 && g.out_c % 16 == 0 && g.in_c > 0 && g.out_c > 0 &&
           g.scale == 1.0f && g.out_h > 0 && g.out_w > 0;
}

bool tiledConvolutionPays(const WindowConvGeometry& g) {
    // With 64 input and 64 output channels this is 4 * 36 * 64 * 64 = 589824 bytes, so the cache
    // must hold at least twice that.
    const std::size_t filter_bytes = sizeof(float) * TiledConvFilter::kPoints * static_cast<std::size_t>(g.in_c) *
                                     static_cast<std::size_t>(g.out_c);
    return tiledConvolutionFits(g) && g.out_h >= 2 * TiledConvFilter::kTile && g.out_w >= 2 * TiledConvFilter::kTile &&
           filter_bytes <= secondLevelCacheBytes() / 2;
}

TiledConvFilter::TiledConvFilter(const WindowConvGeometry& g, const float* filter, const float* bias)
    : in_c_(static_cast<std::size_t>(g.in_c)),
      out_c_(static_cast<std::size_t>(g.out_c)),
      weights_(alignedZeros(kPoints * in_c_ * out_c_)),
      bias_(alignedZeros(out_c_)) {
    const auto& config = *meat_simd128::winograd::findConfig(1000 * kTile + 3);
    std::vector<float> transformed(kPoints * in_c_);
    for (std::size_t o = 0; o < out_c_; ++o) {
        // The step of 9 * in_c_ relies on a 3 x 3 filter, one of the conditions in
        // tiledConvolutionFits.
        meat_simd128::detail::transformKernelRaw(config, in_c_, filter + o * 9 * in_c_, transformed.data());
        for (std::size_t p = 0; p < kPoints; ++p)
            for (std::size_t i = 0; i < in_c_; ++i) weights_[(p * in_c_ + i) * out_c_ + o] = transformed[p * in_c_ + i];
        // A missing bias becomes zeros, so bias() is readable either way.
        bias_[o] = bias ? bias[o] : 0.0f;
    }
}

}  // namespace qel::cnn::kernels
