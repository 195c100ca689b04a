/*
 * Defines the reference results of convolution, depthwise convolution and pooling in plain loops,
 * prepares data for the vector paths, and picks the pooling path for the running CPU. The compute
 * functions split a row number into image and output row, find each pixel's window taps inside the
 * input, accumulate over them and clamp. They write just the output rows they are given, so
 * disjoint row ranges can run at once. padInput counts rows of the padded input instead, and its
 * result must be read with the geometry from paddedGeometry. PackedConvFilter copies the weights,
 * bias and slopes into zero-filled lanes.
 */
#include "cnn/layers/kernels/window_conv_kernels.h"

#include "cnn/cpu_features.h"

#include <algorithm>
#include <limits>

namespace qel::cnn::kernels {

namespace {

// A NaN passes through unchanged: both comparisons are false for it, and std::max and std::min
// then return their first argument.
float clamped(const WindowConvGeometry& g, float v) { return std::min(std::max(v, g.clamp_min), g.clamp_max); }

// Calls tap(input pixel offset, filter tap index) for every window tap of output pixel
// (oy, ox) that falls inside the input.
template <class Tap>
void forEachInsideTap(const WindowConvGeometry& g, int n, int oy, int ox, Tap tap) {
    for (int ky = 0; ky < g.filter_h; ++ky) {
        // With stride 2, pad_top 1 and no dilation, output row 0 has iy = -1 for ky 0, which is
        // skipped, and iy = 0 for ky 1. Skipping gives the sum that zero padding would.
        const int iy = oy * g.stride_h - g.pad_top + ky * g.dilation_h;
        if (iy < 0 || iy >= g.in_h) continue;
        for (int kx = 0; kx < g.filter_w; ++kx) {
            const int ix = ox * g.stride_w - g.pad_left + kx * g.dilation_w;
            if (ix < 0 || ix >= g.in_w) continue;
            // The tap index counts skipped taps too, so each pixel stays paired with its own
            // weight at the borders.
            tap(pixelOffset(g, n, iy, ix), static_cast<std::size_t>(ky) * g.filter_w + kx);
        }
    }
}

}  // namespace

// The new size runs from the first window's first cell to the last window's last one: out_h 4,
// stride_h 2 and filter_h 3 without dilation give 3 * 2 + 2 + 1 = 9 rows. Bottom and right padding
// follow from this size, and input beyond it is dropped.
WindowConvGeometry paddedGeometry(const WindowConvGeometry& g) {
    WindowConvGeometry padded = g;
    padded.in_h = (g.out_h - 1) * g.stride_h + (g.filter_h - 1) * g.dilation_h + 1;
    padded.in_w = (g.out_w - 1) * g.stride_w + (g.filter_w - 1) * g.dilation_w + 1;
    padded.pad_top = padded.pad_left = 0;
    return padded;
}

void padInput(const WindowConvGeometry& g, const float* input, float* padded, std::size_t row_begin,
              std::size_t row_end) {
    const WindowConvGeometry p = paddedGeometry(g);
    const std::size_t channels = static_cast<std::size_t>(g.in_c);
    // Columns [x_begin, x_end) of a padded row come from the input row's columns from 0.
    const int x_begin = std::min(p.in_w, std::max(0, g.pad_left));
    // For in_w 5, pad_left 1 and a padded width of 7, columns 1 to 5 are copied and columns 0 and
    // 6 are zero. The outer max keeps the span from turning negative when no input column is
    // reached.
    const int x_end = std::max(x_begin, std::min(p.in_w, g.pad_left + g.in_w));
    // A negative pad_left means the windows start inside the input: at -2 the copy begins at input
    // column 2 and padded column 0.
    const int first_column = std::max(0, -g.pad_left);
    for (std::size_t row = row_begin; row < row_end; ++row) {
        const int n = static_cast<int>(row / static_cast<std::size_t>(p.in_h));
        const int y = static_cast<int>(row % static_cast<std::size_t>(p.in_h)) - g.pad_top;
        float* out = padded + row * static_cast<std::size_t>(p.in_w) * channels;
        // An empty column span counts as outside too, because first_column may then lie past the
        // end of the input row.
        const bool inside = y >= 0 && y < g.in_h && x_end > x_begin;
        if (!inside) {
            std::fill(out, out + static_cast<std::size_t>(p.in_w) * channels, 0.0f);
            continue;
        }
        std::fill(out, out + static_cast<std::size_t>(x_begin) * channels, 0.0f);
        std::copy_n(input + pixelOffset(g, n, y, first_column), static_cast<std::size_t>(x_end - x_begin) * channels,
                    out + static_cast<std::size_t>(x_begin) * channels);
        std::fill(out + static_cast<std::size_t>(x_end) * channels, out + static_cast<std::size_t>(p.in_w) * channels, 0.0f);
    }
}

// The block count rounds up: 20 output channels at width 16 make 2 blocks, channel 17 goes to
// block 1, lane 1, and lanes 4 to 15 of that block stay zero. The buffer sizes use blocks_ and
// depth_, so those members must stay declared before the buffers.
PackedConvFilter::PackedConvFilter(const WindowConvGeometry& g, const float* filter, const float* bias, int width)
    : width_(width),
      blocks_((g.out_c + width_ - 1) / width_),
      out_c_(g.out_c),
      depth_(static_cast<std::size_t>(g.filter_h) * g.filter_w * g.in_c),
      weights_(alignedZeros(static_cast<std::size_t>(blocks_) * depth_ * width_)),
      bias_(alignedZeros(static_cast<std::size_t>(blocks_) * width_)) {
    for (int co = 0; co < g.out_c; ++co) {
        const std::size_t block = static_cast<std::size_t>(co / width_);
        const int lane = co % width_;
        for (std::size_t k = 0; k < depth_; ++k)
            weights_[(block * depth_ + k) * width_ + lane] = filter[static_cast<std::size_t>(co) * depth_ + k];
        // Block times width plus lane is co again, so the flat index already lands in the right
        // lane. A null bias leaves zeros, which add nothing.
        if (bias) bias_[static_cast<std::size_t>(co)] = bias[co];
    }
}

// Reads one slope for each real output channel and replaces earlier ones. Until this is called,
// slopes(b) returns null.
void PackedConvFilter::setSlopes(const float* slopes) {
    slopes_ = alignedZeros(static_cast<std::size_t>(blocks_) * width_);
    for (int co = 0; co < out_c_; ++co) slopes_[static_cast<std::size_t>(co)] = slopes[co];
}

namespace scalar {

void convolve(const WindowConvGeometry& g, const float* input, const float* filter, const float* bias, float* output,
              std::size_t row_begin, std::size_t row_end, const float* residual, const float* slopes) {
    const std::size_t filter_stride = static_cast<std::size_t>(g.filter_h) * g.filter_w * g.in_c;
    for (std::size_t row = row_begin; row < row_end; ++row) {
        const int n = static_cast<int>(row / g.out_h), oy = static_cast<int>(row % g.out_h);
        for (int ox = 0; ox < g.out_w; ++ox) {
            float* out = output + outputOffset(g, n, oy, ox);
            const float* added = residual ? residual + outputOffset(g, n, oy, ox) : nullptr;
            for (int co = 0; co < g.out_c; ++co) {
                // The sum starts from the bias, so the scale below multiplies the bias as well.
                float acc = bias ? bias[co] : 0.0f;
                const float* w = filter + co * filter_stride;
                forEachInsideTap(g, n, oy, ox, [&](std::size_t pixel, std::size_t tap) {
                    for (int ci = 0; ci < g.in_c; ++ci) acc += input[pixel + ci] * w[tap * g.in_c + ci];
                });
                // Bias 1, taps summing to 3 and scale 0.5 give 2; a residual of -3 makes it -1,
                // and a slope of 0.25 makes it -0.25 before the clamp. Changing the order changes
                // the result.
                const float scaled = acc * g.scale;
                float v = added ? scaled + added[co] : scaled;
                if (slopes && !(v >= 0.0f)) v *= slopes[co];
                out[co] = clamped(g, v);
            }
        }
    }
}

// Unlike convolve, this applies neither the geometry's scale nor a residual or slopes.
void depthwise(const WindowConvGeometry& g, int multiplier, const float* input, const float* filter, const float* bias,
               float* output, std::size_t row_begin, std::size_t row_end) {
    for (std::size_t row = row_begin; row < row_end; ++row) {
        const int n = static_cast<int>(row / g.out_h), oy = static_cast<int>(row % g.out_h);
        for (int ox = 0; ox < g.out_w; ++ox) {
            float* out = output + outputOffset(g, n, oy, ox);
            for (int co = 0; co < g.out_c; ++co) {
                // With multiplier 2, outputs 0 and 1 read input channel 0, and outputs 2 and 3
                // read channel 1.
                const int ci = co / multiplier;
                float acc = bias ? bias[co] : 0.0f;
                forEachInsideTap(g, n, oy, ox, [&](std::size_t pixel, std::size_t tap) {
                    acc += input[pixel + ci] * filter[tap * g.out_c + co];
                });
                out[co] = clamped(g, acc);
            }
        }
    }
}

namespace {

// Calls visit(pixel offset) for every inside cell of the pooling window of (n, oy, ox), then
// returns the number of cells.
template <class Visit>
int forEachInsideCell(const WindowConvGeometry& g, int n, int oy, int ox, Visit visit) {
    // The window is clipped to the input once, so the loops need no test per cell. Dilation is not
    // applied.
    const int y0 = oy * g.stride_h - g.pad_top, x0 = ox * g.stride_w - g.pad_left;
    const int y_begin = std::max(y0, 0), y_end = std::min(y0 + g.filter_h, g.in_h);
    const int x_begin = std::max(x0, 0), x_end = std::min(x0 + g.filter_w, g.in_w);
    for (int y = y_begin; y < y_end; ++y)
        for (int x = x_begin; x < x_end; ++x) visit(pixelOffset(g, n, y, x));
    // A 3 x 3 window starting at (-1, -1) of a large enough input has 2 * 2 = 4 cells. Each factor
    // is held at zero by itself, since two negative extents would multiply to a positive count.
    return std::max(0, y_end - y_begin) * std::max(0, x_end - x_begin);
}

}  // namespace

template <bool kMax>
void pool(const WindowConvGeometry& g, const float* input, float* output, std::size_t row_begin, std::size_t row_end) {
    for (std::size_t row = row_begin; row < row_end; ++row) {
        const int n = static_cast<int>(row / g.out_h), oy = static_cast<int>(row % g.out_h);
        for (int ox = 0; ox < g.out_w; ++ox) {
            float* out = output + outputOffset(g, n, oy, ox);
            for (int c = 0; c < g.out_c; ++c) {
                // A maximum over no cells stays at the lowest finite float and is then clamped.
                float acc = kMax ? std::numeric_limits<float>::lowest() : 0.0f;
                const int cells = forEachInsideCell(g, n, oy, ox, [&](std::size_t pixel) {
                    acc = kMax ? std::max(acc, input[pixel + c]) : acc + input[pixel + c];
                });
                // The mean divides by the cells inside, not the full window size, and the test for
                // zero cells avoids 0 / 0.
                out[c] = clamped(g, kMax ? acc : (cells > 0 ? acc / static_cast<float>(cells) : 0.0f));
            }
        }
    }
}

// The template's body is visible in this source file alone, so other files that call scalar::pool
// link against these two instantiations.
template void pool<true>(const WindowConvGeometry&, const float*, float*, std::size_t, std::size_t);
template void pool<false>(const WindowConvGeometry&, const float*, float*, std::size_t, std::size_t);

}  // namespace scalar

void maxPool(const WindowConvGeometry& g, const float* input, float* output, std::size_t row_begin,
             std::size_t row_end) {
    // The widest path is tested first, since a CPU that has both would otherwise stop at AVX2.
    hasAvx512()    ? avx512::pool<true>(g, input, output, row_begin, row_end)
    : hasAvx2Fma() ? avx2::pool<true>(g, input, output, row_begin, row_end)
                   : scalar::pool<true>(g, input, output, row_begin, row_end);
}

void averagePool(const WindowConvGeometry& g, const float* input, float* output, std::size_t row_begin,
                 std::size_t row_end) {
    hasAvx512()    ? avx512::pool<false>(g, input, output, row_begin, row_end)
    : hasAvx2Fma() ? avx2::pool<false>(g, input, output, row_begin, row_end)
                   : scalar::pool<false>(g, input, output, row_begin, row_end);
}

}  // namespace qel::cnn::kernels
