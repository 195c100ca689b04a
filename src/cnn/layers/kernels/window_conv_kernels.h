#pragma once
// Float convolutions and poolings over tensors with channels innermost
// ([batch][row][col][channel]), for runtimes that leave the order of additions free (the
// .tflite interpreter). `scalar` is the
// definition; `avx2` and `avx512` differ from it only by rounding. Each computes the output rows
// [row_begin, row_end) of the batches' rows taken in order (row n * out_h + y), so that threads
// may share one convolution. A convolution's sums are multiplied by `scale` (a following
// multiplication by one value, before the residual and slopes); results are clamped to
// [clamp_min, clamp_max] (the fused activation).
#include "cnn/cpu_features.h"
#include "cnn/layers/kernels/aligned_buffer.h"
#include "utils/thread_exit_destroyed.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <type_traits>
#include <vector>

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
    float scale = 1.0f;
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

// Output rows [begin, stop) of one image of `g` as a layer of their own, whose input is that
// image's rows [first, first + count): the same windows, rows outside the image still padding.
// `first` is the first row the band's windows read inside the image, and the input rows hold
// every row they read.
inline WindowConvGeometry rowBand(const WindowConvGeometry& g, int begin, int stop, int first, int count) {
    WindowConvGeometry band = g;
    band.batches = 1;
    band.out_h = stop - begin;
    band.in_h = count;
    band.pad_top = g.pad_top + first - begin * g.stride_h;
    return band;
}

// Output columns [begin, end) of `g` as a layer of their own over the same input rows: the same
// windows, so the first column's reach the input `begin` strides further on (pad_left may turn
// negative). Its output rows are end - begin pixels long: one row at a time keeps them in place.
inline WindowConvGeometry columnBand(const WindowConvGeometry& g, int begin, int end) {
    WindowConvGeometry band = g;
    band.out_w = end - begin;
    band.pad_left = g.pad_left - begin * g.stride_w;
    return band;
}

// The layer of `g` over its input with the padding written out: zero rows and columns around
// each image, so that every window lies inside and the vector paths read whole window rows
// (the same sums: they read zeros for the padding either way). Only the rows and columns the
// windows reach are kept.
WindowConvGeometry paddedGeometry(const WindowConvGeometry& g);
// Rows [row_begin, row_end) of the images' rows (row n * padded.in_h + y) of the padded input.
void padInput(const WindowConvGeometry& g, const float* input, float* padded, std::size_t row_begin,
              std::size_t row_end);

// A span [begin, end) of window taps, output columns or filter blocks.
struct TapSpan {
    int begin;
    int end;
};

inline TapSpan insideTaps(int origin, int filter, int dilation, int extent) {
    int begin = 0, end = filter;
    while (begin < end && origin + begin * dilation < 0) ++begin;
    while (end > begin && origin + (end - 1) * dilation >= extent) --end;
    return {begin, end};
}

// The output columns [begin, end) whose windows lie inside the input across its width.
inline TapSpan insideColumns(const WindowConvGeometry& g) {
    const int extent = (g.filter_w - 1) * g.dilation_w + 1;
    const int begin = std::min(g.out_w, std::max(0, (g.pad_left + g.stride_w - 1) / g.stride_w));
    const int last_start = g.in_w - extent + g.pad_left;
    return {begin, last_start < 0 ? begin : std::max(begin, std::min(g.out_w, last_start / g.stride_w + 1))};
}

// The filter regrouped for a vector kernel: blocks of `width()` output channels, each block
// laid out as [filter_h * filter_w * in_c][width], channels past out_c zero; the bias padded
// likewise. The AVX2 kernel takes widths 24 (when that divides out_c) or 16, the AVX-512
// kernel 64, 32 or 48 (the first that divides out_c) or 16; a layer of 7 to 16 output pixels
// whose out_c 32 divides takes 32, whose tiles of 12 pixels read each block of a large filter
// once or twice instead of two or three times. A layer of a few output channels over long
// windows (fewOutputChannels) takes width 1 on the AVX-512 path: the filter's own rows, one
// output channel a block, which that path sums along the input channels instead of across
// output channels that would leave most of a vector's lanes empty.
inline bool fewOutputChannels(const WindowConvGeometry& g) {
    return g.out_c <= 8 && g.in_c >= 16 && g.filter_h * g.filter_w * g.in_c >= 1024;
}
inline int avx2FilterWidth(int out_c) { return out_c % 24 == 0 ? 24 : 16; }
inline int avx512FilterWidth(const WindowConvGeometry& g) {
    const std::size_t pixels = outputRows(g) * static_cast<std::size_t>(g.out_w);
    if (fewOutputChannels(g)) return 1;
    if (g.out_c % 32 == 0 && pixels > 6 && pixels <= 16) return 32;
    return g.out_c % 64 == 0 ? 64 : g.out_c % 32 == 0 ? 32 : g.out_c % 48 == 0 ? 48 : 16;
}

class PackedConvFilter {
public:
    // filter [out_c][filter_h][filter_w][in_c]; bias [out_c] or null.
    PackedConvFilter(const WindowConvGeometry& g, const float* filter, const float* bias, int width);
    PackedConvFilter(const WindowConvGeometry& g, const float* filter, const float* bias)
        : PackedConvFilter(g, filter, bias, avx2FilterWidth(g.out_c)) {}
    int width() const { return width_; }
    int blocks() const { return blocks_; }
    const float* block(int b) const { return weights_.get() + static_cast<std::size_t>(b) * depth_ * width_; }
    const float* bias(int b) const { return bias_.get() + static_cast<std::size_t>(b) * width_; }
    // Slopes [out_c] of negative results (v >= 0 ? v : v * slope, before the clamp), packed as
    // the bias; null when none were set.
    void setSlopes(const float* slopes);
    const float* slopes(int b) const {
        return slopes_.get() ? slopes_.get() + static_cast<std::size_t>(b) * width_ : nullptr;
    }

private:
    int width_;
    int blocks_;
    int out_c_;
    std::size_t depth_;
    AlignedBuffer weights_;
    AlignedBuffer bias_;
    AlignedBuffer slopes_;
};

namespace scalar {
// filter [out_c][filter_h][filter_w][in_c]; bias [out_c] or null; residual null, or values laid
// out as the output that are added to the sums before the clamp; slopes null, or [out_c]
// slopes of negative sums (v >= 0 ? v : v * slope) after the residual, before the clamp.
void convolve(const WindowConvGeometry& g, const float* input, const float* filter, const float* bias, float* output,
              std::size_t row_begin, std::size_t row_end, const float* residual = nullptr,
              const float* slopes = nullptr);
// filter [filter_h][filter_w][out_c]; output channel o reads input channel o / multiplier.
void depthwise(const WindowConvGeometry& g, int multiplier, const float* input, const float* filter, const float* bias,
               float* output, std::size_t row_begin, std::size_t row_end);
}  // namespace scalar

// The vector paths: the filter packed with avx2FilterWidth or avx512FilterWidth (with its
// slopes, if set); depthwise with multiplier 1 only.
#define QEL_WINDOW_CONV_VECTOR_KERNELS                                                                            \
    void convolve(const WindowConvGeometry& g, const float* input, const PackedConvFilter& filter, float* output, \
                  std::size_t row_begin, std::size_t row_end, const float* residual = nullptr);                   \
    void depthwise(const WindowConvGeometry& g, const float* input, const float* filter, const float* bias,       \
                   float* output, std::size_t row_begin, std::size_t row_end);
namespace avx2 {
QEL_WINDOW_CONV_VECTOR_KERNELS
}
namespace avx512 {
QEL_WINDOW_CONV_VECTOR_KERNELS
}
#undef QEL_WINDOW_CONV_VECTOR_KERNELS

// A 1 x 1 window with unit strides and no padding: each output pixel reads its input pixel,
// across row ends too.
inline bool pointwise(const WindowConvGeometry& g) {
    return g.filter_h == 1 && g.filter_w == 1 && g.stride_h == 1 && g.stride_w == 1 && g.pad_top == 0 &&
           g.pad_left == 0 && g.in_h == g.out_h && g.in_w == g.out_w;
}

// The vector paths' convolution driver. Tiles are runs of up to `tile_pixels` (at most
// kMaxPixels) consecutive output pixels of the rows [row_begin, row_end), across row ends (so
// that small outputs fill whole tiles) unless `row_tiles` is set. For each tile it finds the source of each tap and pixel
// (sources[tap * kMaxPixels + p], a zero run where the tap falls outside), then for each filter
// block calls tile(sources, taps, tap_ids, depth, block, output, residual or null, pixels, channels,
// step, tiles), the tile's output and residual values at the first pixel's block of channels
// (pixel p out_c values further on): every tap reads `depth` consecutive input values. Taps
// that fall outside for every pixel of the tile are left out (they would add zeros): then
// `tap_ids` gives the filter's tap of each one passed, in order, else it is null. `step` is not 0
// when the tile has all `tile_pixels` pixels and each tap's sources lie `step` values apart: then
// only each tap's first source is set, and `tiles` such tiles follow on (the next tile's sources
// tile_pixels * step values further on, its outputs tile_pixels pixels further on). Where every
// window of the tile lies inside the input across its width (no dilation), a tap is a whole
// window row (filter_w * in_c values), else one window cell (in_c values); the filter's order is
// the same either way, so each output pixel is summed in the same order. A filter of width 1 goes
// to `tile` whole: block 0 and all out_c channels. A filter larger than half the core's
// second-level cache goes over the rows a pass of blocks at a time (forEachConvTileOfBlocks), so
// that the tiles after the first read the pass's weights from that cache; the tiles are the same.
template <int kMaxPixels, class Tile>
void forEachConvTileOfBlocks(const WindowConvGeometry& g, const float* input, const PackedConvFilter& filter,
                             float* output, std::size_t row_begin, std::size_t row_end, const float* residual,
                             int tile_pixels, bool row_tiles, TapSpan blocks, Tile tile) {
    if (g.out_w <= 0 || row_begin >= row_end) return;
    // The calling thread's zero run and tap sources, kept from call to call (a layer's threads
    // call this for each of their ranges of rows); the zeros are never written.
    VULTEX_THREAD_EXIT_DESTROYED(thread_local std::vector<float> zeros;
                                 thread_local std::vector<const float*> sources;
                                 thread_local std::vector<int> tap_ids;)
    const std::size_t zero_count = static_cast<std::size_t>(g.filter_w) * g.in_c;
    if (zeros.size() < zero_count) zeros.assign(zero_count, 0.0f);
    const std::size_t source_count = static_cast<std::size_t>(g.filter_h) * g.filter_w * kMaxPixels;
    if (sources.size() < source_count) sources.resize(source_count);
    if (tap_ids.size() < static_cast<std::size_t>(g.filter_h) * g.filter_w)
        tap_ids.resize(static_cast<std::size_t>(g.filter_h) * g.filter_w);
    const int width = filter.width();
    const std::size_t end = row_end * static_cast<std::size_t>(g.out_w);
    const std::size_t step = static_cast<std::size_t>(g.stride_w) * g.in_c;
    const bool pointwise_layer = pointwise(g);
    // With `row_tiles`, rows go in tiles that stop at the row's end and at the ends of its pixels
    // whose windows lie inside across the width, [inner_begin, inner_end), so that those go in
    // whole tiles read a step apart: the last of them starts early and sums some pixels again.
    row_tiles = row_tiles && !pointwise_layer && g.dilation_w == 1;
    const TapSpan inside = insideColumns(g);
    const int inner_begin = inside.begin, inner_end = inside.end;
    // The tile's first pixel.
    int n = static_cast<int>(row_begin / g.out_h), oy = static_cast<int>(row_begin % g.out_h), ox = 0;
    for (std::size_t first = row_begin * static_cast<std::size_t>(g.out_w); first < end;) {
        if (row_tiles && ox > inner_begin && ox < inner_end && inner_end - ox < tile_pixels &&
            inner_end - inner_begin >= tile_pixels) {
            const int back = tile_pixels - (inner_end - ox);
            ox -= back;
            first -= static_cast<std::size_t>(back);
        }
        int pixels = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(tile_pixels), end - first));
        if (row_tiles) pixels = std::min(pixels, (ox < inner_begin ? inner_begin : ox < inner_end ? inner_end : g.out_w) - ox);
        const int top = oy * g.stride_h - g.pad_top, left = ox * g.stride_w - g.pad_left;
        bool rows_inside = g.dilation_w == 1 && ox + pixels <= g.out_w && left >= 0 &&
                           left + (pixels - 1) * g.stride_w + g.filter_w <= g.in_w;
        const bool whole = pixels == tile_pixels;
        std::ptrdiff_t source_step = 0;
        int tiles = 1;
        int taps_left_out = 0;
        if (pointwise_layer) {
            rows_inside = true;
            const float* source = input + first * static_cast<std::size_t>(g.in_c);
            if (whole) {
                source_step = g.in_c;
                tiles = static_cast<int>((end - first) / static_cast<std::size_t>(tile_pixels));
                sources[0] = source;
            } else {
                for (int p = 0; p < pixels; ++p, source += g.in_c) sources[static_cast<std::size_t>(p)] = source;
                for (int p = pixels; p < tile_pixels; ++p) sources[static_cast<std::size_t>(p)] = zeros.data();
            }
        } else if (rows_inside && top >= 0 && top + (g.filter_h - 1) * g.dilation_h < g.in_h) {
            // One output row, every window inside: each window row a fixed step from the last
            // pixel's; whole tiles go on while the row's windows stay inside.
            if (whole) {
                source_step = static_cast<std::ptrdiff_t>(step);
                tiles = (inner_end - ox) / tile_pixels;
            }
            for (int ky = 0; ky < g.filter_h; ++ky) {
                const float** row = sources.data() + static_cast<std::size_t>(ky) * kMaxPixels;
                const float* source = input + pixelOffset(g, n, top + ky * g.dilation_h, left);
                if (whole) {
                    row[0] = source;
                    continue;
                }
                for (int p = 0; p < pixels; ++p, source += step) row[p] = source;
                for (int p = pixels; p < tile_pixels; ++p) row[p] = zeros.data();
            }
        } else {
            int image[kMaxPixels], tops[kMaxPixels], lefts[kMaxPixels];
            rows_inside = g.dilation_w == 1;
            bool windows_inside = true;
            for (int p = 0, pn = n, py = oy, px = ox; p < pixels; ++p) {
                image[p] = pn;
                tops[p] = py * g.stride_h - g.pad_top;
                lefts[p] = px * g.stride_w - g.pad_left;
                rows_inside = rows_inside && lefts[p] >= 0 && lefts[p] + g.filter_w <= g.in_w;
                windows_inside = windows_inside && tops[p] >= 0 && tops[p] + (g.filter_h - 1) * g.dilation_h < g.in_h &&
                                 lefts[p] >= 0 && lefts[p] + (g.filter_w - 1) * g.dilation_w < g.in_w;
                if (++px == g.out_w) {
                    px = 0;
                    if (++py == g.out_h) py = 0, ++pn;
                }
            }
            const int cells = rows_inside ? 1 : g.filter_w;
            if (windows_inside) {
                // Every window inside (tiles across row ends, dilated windows): each tap a fixed
                // offset from the window's first cell. Whole tiles of one row (dilated windows) are
                // read a step apart, and go on while the row's windows stay inside.
                const std::size_t row_step = static_cast<std::size_t>(g.dilation_h) * g.in_w * g.in_c;
                const std::size_t cell_step = static_cast<std::size_t>(g.dilation_w) * g.in_c;
                const bool one_row = whole && ox + pixels <= g.out_w;
                if (one_row) {
                    source_step = static_cast<std::ptrdiff_t>(step);
                    tiles = (inner_end - ox) / tile_pixels;
                }
                for (int p = 0; p < (one_row ? 1 : tile_pixels); ++p) {
                    const float** tap = sources.data() + p;
                    if (p >= pixels) {
                        for (int t = 0; t < g.filter_h * cells; ++t, tap += kMaxPixels) *tap = zeros.data();
                        continue;
                    }
                    const float* origin = input + pixelOffset(g, image[p], tops[p], lefts[p]);
                    for (int ky = 0; ky < g.filter_h; ++ky, origin += row_step) {
                        const float* cell = origin;
                        for (int kx = 0; kx < cells; ++kx, cell += cell_step, tap += kMaxPixels) *tap = cell;
                    }
                }
            } else {
                for (int p = 0; p < tile_pixels; ++p)
                    for (int ky = 0; ky < g.filter_h; ++ky) {
                        const int iy = p < pixels ? tops[p] + ky * g.dilation_h : -1;
                        const bool row = iy >= 0 && iy < g.in_h;
                        const float* start = row ? input + pixelOffset(g, image[p], iy, 0) : zeros.data();
                        const float** tap = sources.data() + static_cast<std::size_t>(ky) * cells * kMaxPixels + p;
                        for (int kx = 0, ix = row ? lefts[p] : 0; kx < cells; ++kx, ix += g.dilation_w, tap += kMaxPixels)
                            *tap = row && ix >= 0 && ix < g.in_w ? start + static_cast<std::size_t>(ix) * g.in_c
                                                                 : zeros.data();
                    }
                // The taps that read inside for some pixel move to the front.
                int kept = 0;
                for (int t = 0; t < g.filter_h * cells; ++t) {
                    const float** tap = sources.data() + static_cast<std::size_t>(t) * kMaxPixels;
                    const auto outside = [&](const float* source) { return source == zeros.data(); };
                    if (std::all_of(tap, tap + tile_pixels, outside)) continue;
                    if (kept != t)
                        std::copy(tap, tap + tile_pixels, sources.data() + static_cast<std::size_t>(kept) * kMaxPixels);
                    tap_ids[static_cast<std::size_t>(kept++)] = t;
                }
                taps_left_out = g.filter_h * cells - kept;
            }
        }
        const int taps = (rows_inside ? g.filter_h : g.filter_h * g.filter_w) - taps_left_out;
        const int depth = rows_inside ? g.filter_w * g.in_c : g.in_c;
        const int block_step = width == 1 ? filter.blocks() : 1;
        for (int b = blocks.begin; b < blocks.end; b += block_step) {
            const int channel = b * width;
            const std::size_t offset = first * g.out_c + static_cast<std::size_t>(channel);
            tile(sources.data(), taps, taps_left_out ? tap_ids.data() : nullptr, depth, b, output + offset,
                 residual ? residual + offset : nullptr, pixels, std::min(width * block_step, g.out_c - channel),
                 source_step, tiles);
        }
        first += static_cast<std::size_t>(tiles) * static_cast<std::size_t>(pixels);
        for (ox += tiles * pixels; ox >= g.out_w; ox -= g.out_w)
            if (++oy == g.out_h) oy = 0, ++n;
    }
}

template <int kMaxPixels, class Tile>
void forEachConvTile(const WindowConvGeometry& g, const float* input, const PackedConvFilter& filter, float* output,
                     std::size_t row_begin, std::size_t row_end, const float* residual, int tile_pixels, bool row_tiles,
                     Tile tile) {
    const int blocks = filter.blocks();
    const std::size_t block_bytes = static_cast<std::size_t>(g.filter_h) * g.filter_w * g.in_c *
                                    static_cast<std::size_t>(filter.width()) * sizeof(float);
    const std::size_t fitting = secondLevelCacheBytes() / 2 / std::max<std::size_t>(block_bytes, 1);
    const int pass = filter.width() == 1 ? blocks : static_cast<int>(std::clamp<std::size_t>(fitting, 1, blocks));
    for (int begin = 0; begin < blocks; begin += pass)
        forEachConvTileOfBlocks<kMaxPixels>(g, input, filter, output, row_begin, row_end, residual, tile_pixels,
                                            row_tiles, TapSpan{begin, std::min(blocks, begin + pass)}, tile);
}

// The vector poolings' walk over the output pixels of rows [row_begin, row_end): pixel(image,
// output, rows, cols, y0, x0) with the pixel's image, its output, the window's taps inside the
// input and the window's origin; with windows of 2 or 3 columns, the pixels of a row whose
// windows lie inside across the width go together to run(columns, image, output, rows, y0, x0,
// count): the columns as a std::integral_constant, the first pixel's output and window origin,
// and their count (each next window stride_w columns on).
template <class Pixel, class Run>
void forEachPooledPixel(const WindowConvGeometry& g, const float* input, float* output, std::size_t row_begin,
                        std::size_t row_end, Pixel pixel, Run run) {
    const TapSpan inside = insideColumns(g);
    for (std::size_t row = row_begin; row < row_end; ++row) {
        const int n = static_cast<int>(row / g.out_h), oy = static_cast<int>(row % g.out_h);
        const int y0 = oy * g.stride_h - g.pad_top;
        const TapSpan rows = insideTaps(y0, g.filter_h, 1, g.in_h);
        const float* image = input + static_cast<std::size_t>(n) * g.in_h * g.in_w * static_cast<std::size_t>(g.in_c);
        const auto one = [&](int ox) {
            const int x0 = ox * g.stride_w - g.pad_left;
            pixel(image, output + outputOffset(g, n, oy, ox), rows, insideTaps(x0, g.filter_w, 1, g.in_w), y0, x0);
        };
        for (int ox = 0; ox < inside.begin; ++ox) one(ox);
        float* const out = output + outputOffset(g, n, oy, inside.begin);
        const int x0 = inside.begin * g.stride_w - g.pad_left, count = inside.end - inside.begin;
        if (count > 0 && g.filter_w == 2)
            run(std::integral_constant<int, 2>{}, image, out, rows, y0, x0, count);
        else if (count > 0 && g.filter_w == 3)
            run(std::integral_constant<int, 3>{}, image, out, rows, y0, x0, count);
        else
            for (int ox = inside.begin; ox < inside.end; ++ox) one(ox);
        for (int ox = inside.end; ox < g.out_w; ++ox) one(ox);
    }
}

// Poolings (in_c == out_c, no dilation): the maximum (kMax), or the mean of the window cells
// inside the input (0 where none is). Every path gives the same bits.
namespace scalar {
template <bool kMax>
void pool(const WindowConvGeometry& g, const float* input, float* output, std::size_t row_begin, std::size_t row_end);
}
namespace avx2 {
template <bool kMax>
void pool(const WindowConvGeometry& g, const float* input, float* output, std::size_t row_begin, std::size_t row_end);
}
namespace avx512 {
template <bool kMax>
void pool(const WindowConvGeometry& g, const float* input, float* output, std::size_t row_begin, std::size_t row_end);
}
void maxPool(const WindowConvGeometry& g, const float* input, float* output, std::size_t row_begin, std::size_t row_end);
void averagePool(const WindowConvGeometry& g, const float* input, float* output, std::size_t row_begin,
                 std::size_t row_end);

}  // namespace qel::cnn::kernels
