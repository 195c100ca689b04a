#include "cnn/layers/kernels/window_conv_kernels.h"

#include "cnn/layers/kernels/conv_tile_ranges.h"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,avx512dq,avx512vl,avx2,fma")
// GCC 12 takes the undefined source of the unmasked min and max intrinsics for uninitialised.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

namespace qel::cnn::kernels::avx512 {

namespace {

constexpr int kMaxTilePixels = 24;
// Tiles of up to kPrefetchPixels pixels read little of the input per weight: their weights,
// which a network's late layers read once from memory, are asked for kPrefetchBytes ahead.
constexpr int kPrefetchPixels = 12;
constexpr int kPrefetchBytes = 2048;

// Mask of the first `count` (0 to 16) lanes.
QEL_UNCHECKED_KERNEL inline __mmask16 firstLanes(int count) { return static_cast<__mmask16>((1u << count) - 1u); }

// NaN stays, as in the scalar clamp.
QEL_UNCHECKED_KERNEL inline __m512 clampVector(__m512 v, __m512 lo, __m512 hi) {
    return _mm512_min_ps(hi, _mm512_max_ps(lo, v));
}

// What becomes of a tile's sums before they are stored: times `scale` (when `scaled`), plus the
// residual, negative lanes times their slopes (when `slopes` is not null), the clamp.
struct TileEnd {
    bool scaled;
    __m512 scale;
    const float* slopes;
    __m512 lo, hi;
};

// kPixels output pixels by kVectors * 16 output channels accumulated over `taps` runs of `depth`
// input values (forEachConvTile; tap t is the filter's tap tap_ids[t] when tap_ids is not
// null); the first `pixels` pixels (`stride` values apart) and `channels` channels get their
// residuals (when `residual` is not null) and the rest of `end`, and are stored. kWhole tiles
// have all their pixels and channels, and only the clamp to apply. With a source step, each tap
// reads its first pixel's source `shift` values on and the others `step` values apart (four
// pixels from one pointer, which leaves registers for the accumulators).
template <int kPixels, int kVectors, bool kWhole>
QEL_UNCHECKED_KERNEL void convOneTile(int taps, const int* tap_ids, int depth, const float* const* sources,
                                      const float* weights, const float* bias, const TileEnd& end, float* output,
                                      const float* residual, std::size_t stride, int pixels, int channels,
                                      std::ptrdiff_t step, std::ptrdiff_t shift) {
    constexpr int kWidth = kVectors * 16;
    if constexpr (kRangeChecks)
        checkConvTileRanges<kMaxTilePixels>({taps, tap_ids, depth, sources, kPixels, step, shift, weights, kWidth,
                                             bias, end.slopes, 16, output, residual, stride, kWhole ? kPixels : pixels,
                                             kWhole ? kWidth : channels});
    __m512 acc[kPixels][kVectors];
#pragma GCC unroll 24
    for (int p = 0; p < kPixels; ++p)
#pragma GCC unroll 4
        for (int v = 0; v < kVectors; ++v) acc[p][v] = _mm512_load_ps(bias + 16 * v);
    const auto accumulate = [&](const float* w, const auto& source) QEL_UNCHECKED_KERNEL {
        __m512 wv[kVectors];
#pragma GCC unroll 4
        for (int v = 0; v < kVectors; ++v) {
            if (kPixels <= kPrefetchPixels)
                _mm_prefetch(reinterpret_cast<const char*>(w + 16 * v) + kPrefetchBytes, _MM_HINT_T0);
            wv[v] = _mm512_load_ps(w + 16 * v);
        }
#pragma GCC unroll 24
        for (int p = 0; p < kPixels; ++p) {
            const __m512 x = _mm512_set1_ps(source(p));
#pragma GCC unroll 4
            for (int v = 0; v < kVectors; ++v) acc[p][v] = _mm512_fmadd_ps(x, wv[v], acc[p][v]);
        }
    };
    for (int tap = 0; tap < taps; ++tap) {
        const float* const* src = sources + tap * kMaxTilePixels;
        const float* w = weights + static_cast<std::size_t>(tap_ids ? tap_ids[tap] : tap) * depth * kWidth;
        if (step) {
            constexpr int kGroups = (kPixels + 3) / 4;
            const float* group[kGroups];
#pragma GCC unroll 6
            for (int q = 0; q < kGroups; ++q) group[q] = src[0] + shift + 4 * q * step;
            for (int ci = 0; ci < depth; ++ci, w += kWidth) {
                accumulate(w, [&](int p) QEL_UNCHECKED_KERNEL { return group[p / 4][(p % 4) * step]; });
#pragma GCC unroll 6
                for (int q = 0; q < kGroups; ++q) ++group[q];
            }
        } else {
            for (int ci = 0; ci < depth; ++ci, w += kWidth)
                accumulate(w, [&](int p) QEL_UNCHECKED_KERNEL { return src[p][ci]; });
        }
    }
    if (kWhole) {
#pragma GCC unroll 24
        for (int p = 0; p < kPixels; ++p)
#pragma GCC unroll 4
            for (int v = 0; v < kVectors; ++v)
                _mm512_storeu_ps(output + p * stride + 16 * v, clampVector(acc[p][v], end.lo, end.hi));
        return;
    }
#pragma GCC unroll 24
    for (int p = 0; p < kPixels; ++p)
#pragma GCC unroll 4
        for (int v = 0; v < kVectors; ++v) {
            const int left = channels - 16 * v;
            if (p >= pixels || left <= 0) continue;
            const __mmask16 mask = firstLanes(std::min(left, 16));
            __m512 sum = end.scaled ? _mm512_mul_ps(acc[p][v], end.scale) : acc[p][v];
            if (residual) sum = _mm512_add_ps(sum, _mm512_maskz_loadu_ps(mask, residual + p * stride + 16 * v));
            // Lanes not >= 0 (NaN included) times their slopes.
            if (end.slopes)
                sum = _mm512_mask_mul_ps(sum, _mm512_cmp_ps_mask(sum, _mm512_setzero_ps(), _CMP_NGE_UQ), sum,
                                         _mm512_load_ps(end.slopes + 16 * v));
            _mm512_mask_storeu_ps(output + p * stride + 16 * v, mask, clampVector(sum, end.lo, end.hi));
        }
}

// `tiles` tiles that follow on (forEachConvTile).
template <int kPixels, int kVectors, bool kWhole>
void convTile(int taps, const int* tap_ids, int depth, const float* const* sources, const float* weights,
              const float* bias, const TileEnd& end, float* output, const float* residual, std::size_t stride,
              int pixels, int channels, std::ptrdiff_t step, int tiles) {
    for (int t = 0; t < tiles; ++t)
        convOneTile<kPixels, kVectors, kWhole>(
            taps, tap_ids, depth, sources, weights, bias, end, output + static_cast<std::size_t>(t) * kPixels * stride,
            residual ? residual + static_cast<std::size_t>(t) * kPixels * stride : nullptr, stride, pixels, channels,
            step, static_cast<std::ptrdiff_t>(t) * kPixels * step);
}

using TileFunction = void (*)(int, const int*, int, const float* const*, const float*, const float*, const TileEnd&,
                              float*, const float*, std::size_t, int, int, std::ptrdiff_t, int);

// Tiles of exactly 1 to sizeof...(P) pixels of kVectors vectors, for the tiles that are not
// whole: the last tile of a small output (a fully connected head's single pixel, the 3 x 3 of a
// late layer) then computes no pixels that are thrown away. Each pixel is summed in the same
// order whatever its tile's size.
template <int kVectors, int... P>
constexpr std::array<TileFunction, sizeof...(P)> exactTiles(std::integer_sequence<int, P...>) {
    return {&convTile<P + 1, kVectors, false>...};
}

constexpr int kDotPixels = 3;
constexpr int kMaxDotChannels = 8;

// kPixels output pixels of a layer of at most kMaxDotChannels output channels, the filter packed
// with width 1 (block o is output channel o's filter row): each channel's products go sixteen
// input channels a vector, every window cell on its own (so a pixel's lanes are the same whether
// its taps are window rows or cells, and taps that read zeros change nothing), the lanes added
// up at the end; then the bias and the rest of `end`. Sources as in convOneTile, `depth` a whole
// number of cells of `in_c` values.
template <int kPixels>
void dotTile(int taps, const int* tap_ids, int depth, int in_c, const float* const* sources,
             const PackedConvFilter& filter, const TileEnd& end, float* output, const float* residual,
             std::size_t stride, int channels, std::ptrdiff_t step, std::ptrdiff_t shift) {
    __m512 acc[kPixels][kMaxDotChannels];
#pragma GCC unroll 3
    for (int p = 0; p < kPixels; ++p)
#pragma GCC unroll 8
        for (int o = 0; o < kMaxDotChannels; ++o) acc[p][o] = _mm512_setzero_ps();
    for (int tap = 0; tap < taps; ++tap) {
        const float* const* src = sources + tap * kMaxTilePixels;
        const float* x[kPixels];
#pragma GCC unroll 3
        for (int p = 0; p < kPixels; ++p) x[p] = step ? src[0] + shift + p * step : src[p];
        const std::size_t weights = static_cast<std::size_t>(tap_ids ? tap_ids[tap] : tap) * depth;
        for (int cell = 0; cell < depth; cell += in_c)
            for (int c = 0; c < in_c; c += 16) {
                const __mmask16 mask = firstLanes(std::min(16, in_c - c));
                const int k = cell + c;
                __m512 xv[kPixels];
#pragma GCC unroll 3
                for (int p = 0; p < kPixels; ++p) xv[p] = _mm512_maskz_loadu_ps(mask, x[p] + k);
#pragma GCC unroll 8
                for (int o = 0; o < kMaxDotChannels; ++o) {
                    if (o >= channels) break;
                    const __m512 w = _mm512_maskz_loadu_ps(mask, filter.block(o) + weights + k);
#pragma GCC unroll 3
                    for (int p = 0; p < kPixels; ++p) acc[p][o] = _mm512_fmadd_ps(xv[p], w, acc[p][o]);
                }
            }
    }
    const float scale = _mm512_cvtss_f32(end.scale), lo = _mm512_cvtss_f32(end.lo), hi = _mm512_cvtss_f32(end.hi);
#pragma GCC unroll 3
    for (int p = 0; p < kPixels; ++p)
#pragma GCC unroll 8
        for (int o = 0; o < kMaxDotChannels; ++o) {
            if (o >= channels) break;
            float sum = _mm512_reduce_add_ps(acc[p][o]) + *filter.bias(o);
            if (end.scaled) sum *= scale;
            if (residual) sum += residual[p * stride + static_cast<std::size_t>(o)];
            if (filter.slopes(o) && !(sum >= 0.0f)) sum *= *filter.slopes(o);
            // NaN stays, as in the scalar clamp.
            output[p * stride + static_cast<std::size_t>(o)] = std::min(std::max(sum, lo), hi);
        }
}

// `tiles` tiles of kPixels pixels that follow on (forEachConvTile).
template <int kPixels>
void dotTiles(int taps, const int* tap_ids, int depth, int in_c, const float* const* sources,
              const PackedConvFilter& filter, const TileEnd& end, float* output, const float* residual,
              std::size_t stride, int channels, std::ptrdiff_t step, int tiles) {
    for (int t = 0; t < tiles; ++t) {
        const std::size_t offset = static_cast<std::size_t>(t) * kPixels * stride;
        dotTile<kPixels>(taps, tap_ids, depth, in_c, sources, filter, end, output + offset,
                         residual ? residual + offset : nullptr, stride, channels, step,
                         static_cast<std::ptrdiff_t>(t) * kPixels * step);
    }
}

}  // namespace

void convolve(const WindowConvGeometry& g, const float* input, const PackedConvFilter& filter, float* output,
              std::size_t row_begin, std::size_t row_end, const float* residual) {
    const int width = filter.width();
    const std::size_t stride = static_cast<std::size_t>(g.out_c);
    TileEnd end{g.scale != 1.0f, _mm512_set1_ps(g.scale), nullptr, _mm512_set1_ps(g.clamp_min),
                _mm512_set1_ps(g.clamp_max)};
    if (width == 1) {
        forEachConvTile<kMaxTilePixels>(
            g, input, filter, output, row_begin, row_end, residual, kDotPixels, false,
            [&](const float* const* sources, int taps, const int* tap_ids, int depth, int, float* output_block,
                const float* residual_block, int pixels, int channels, std::ptrdiff_t step, int tiles) {
                static constexpr decltype(&dotTiles<1>) kTiles[kDotPixels] = {dotTiles<1>, dotTiles<2>, dotTiles<3>};
                kTiles[pixels - 1](taps, tap_ids, depth, g.in_c, sources, filter, end, output_block, residual_block,
                                   stride, channels, step, tiles);
            });
        return;
    }
    // Blocks of 64, 48 and 32 channels go in tiles of 6, 8 and 12 pixels (24 accumulators).
    // Blocks of 16 channels go in tiles of 24 pixels where most tiles' sources lie a step apart
    // (1 x 1 windows; long rows, in tiles of their own), those that do not in two tiles of 12 (24
    // pointers do not fit the registers).
    const bool long_rows = g.out_w >= 96;
    forEachConvTile<kMaxTilePixels>(
        g, input, filter, output, row_begin, row_end, residual,
        width == 64 ? 6 : width == 48 ? 8 : width == 32 ? 12 : pointwise(g) || long_rows ? 24 : 12,
        width == 16 && long_rows,
        [&](const float* const* sources, int taps, const int* tap_ids, int depth, int b, float* output_block,
            const float* residual_block, int pixels, int channels, std::ptrdiff_t step, int tiles) {
            end.slopes = filter.slopes(b);
            const bool whole = !end.scaled && !residual_block && !end.slopes && channels == width;
            static constexpr auto exact64 = exactTiles<4>(std::make_integer_sequence<int, 6>{});
            static constexpr auto exact48 = exactTiles<3>(std::make_integer_sequence<int, 8>{});
            static constexpr auto exact32 = exactTiles<2>(std::make_integer_sequence<int, 12>{});
            static constexpr auto exact16 = exactTiles<1>(std::make_integer_sequence<int, 12>{});
            // The tile of `count` pixels from pixel `first` on: the whole kind when it may be, else
            // the tile of exactly `count` pixels (the given partial kind for a full count).
            const auto run = [&](TileFunction partial, TileFunction whole_tile, const auto& exact, int tile_pixels,
                                 int first, int count) {
                const std::size_t offset = static_cast<std::size_t>(first) * stride;
                const TileFunction tile_function = count == tile_pixels ? (whole ? whole_tile : partial)
                                                                        : exact[static_cast<std::size_t>(count - 1)];
                tile_function(taps, tap_ids, depth, sources + first, filter.block(b), filter.bias(b), end,
                              output_block + offset, residual_block ? residual_block + offset : nullptr, stride, count,
                              channels, step, tiles);
            };
            if (width == 64)
                run(convTile<6, 4, false>, convTile<6, 4, true>, exact64, 6, 0, pixels);
            else if (width == 48)
                run(convTile<8, 3, false>, convTile<8, 3, true>, exact48, 8, 0, pixels);
            else if (width == 32)
                run(convTile<12, 2, false>, convTile<12, 2, true>, exact32, 12, 0, pixels);
            else if (step && pixels == 24)
                run(convTile<24, 1, false>, convTile<24, 1, true>, exact16, 24, 0, pixels);
            else
                for (int first = 0; first < pixels; first += 12)
                    run(convTile<12, 1, false>, convTile<12, 1, true>, exact16, 12, first, std::min(12, pixels - first));
        });
}

namespace {

constexpr int kDepthwiseGroup = 8;
constexpr int kDepthwiseRun = 32;

// kDepthwiseGroup neighbouring output pixels of a 3 x 3 window with horizontal stride kStride:
// each input vector of the three rows (null where a row lies outside) is loaded once for the
// pixels whose windows hold it; every pixel sums its taps in the row-major order of the
// one-pixel path.
template <int kStride>
void depthwiseGroup(const float* const* row_start, std::size_t x, std::size_t channels, const __m512* w, __m512 start,
                    __mmask16 mask, __m512* acc) {
    constexpr int kColumns = (kDepthwiseGroup - 1) * kStride + 3;
#pragma GCC unroll 8
    for (int k = 0; k < kDepthwiseGroup; ++k) acc[k] = start;
    for (int r = 0; r < 3; ++r) {
        if (!row_start[r]) continue;
        const float* p = row_start[r] + x;
#pragma GCC unroll 17
        for (int j = 0; j < kColumns; ++j) {
            const __m512 v = _mm512_maskz_loadu_ps(mask, p + static_cast<std::size_t>(j) * channels);
#pragma GCC unroll 8
            for (int k = 0; k < kDepthwiseGroup; ++k) {
                const int kx = j - k * kStride;
                if (kx >= 0 && kx < 3) acc[k] = _mm512_fmadd_ps(v, w[3 * r + kx], acc[k]);
            }
        }
    }
}

// `count` neighbouring output pixels of a 3 x 3 window with horizontal stride kStride, whose three
// rows all lie inside, for one block of channels: the window slides along the row, loading only
// its new columns; every pixel sums its taps in the row-major order of the one-pixel path.
template <int kStride>
void depthwiseSlide(const float* const* row_start, std::size_t x, std::size_t channels, int count, const __m512* w,
                    __m512 start, __mmask16 mask, __m512 lo, __m512 hi, float* out) {
    const float* rows[3] = {row_start[0] + x, row_start[1] + x, row_start[2] + x};
    const auto column = [&](int r, int j) {
        return _mm512_maskz_loadu_ps(mask, rows[r] + static_cast<std::size_t>(j) * channels);
    };
    __m512 v[3][3];
#pragma GCC unroll 3
    for (int r = 0; r < 3; ++r) {
        if (kStride == 1) v[r][1] = column(r, 0);
        v[r][2] = column(r, kStride == 1 ? 1 : 0);
    }
    for (int i = 0; i < count; ++i) {
        const int j = i * kStride;
        __m512 acc = start;
#pragma GCC unroll 3
        for (int r = 0; r < 3; ++r) {
            if (kStride == 1) {
                v[r][0] = v[r][1];
                v[r][1] = v[r][2];
            } else {
                v[r][0] = v[r][2];
                v[r][1] = column(r, j + 1);
            }
            v[r][2] = column(r, j + 2);
            acc = _mm512_fmadd_ps(v[r][0], w[3 * r], acc);
            acc = _mm512_fmadd_ps(v[r][1], w[3 * r + 1], acc);
            acc = _mm512_fmadd_ps(v[r][2], w[3 * r + 2], acc);
        }
        _mm512_mask_storeu_ps(out + static_cast<std::size_t>(i) * channels, mask, clampVector(acc, lo, hi));
    }
}

// One output row, every channel. Pixels whose window reaches outside the input, and windows
// other than 3 x 3 without dilation, sum their inside taps one pixel and 16 channels at a
// time. The inside pixels of a 3 x 3 window slide along the row where its three rows lie inside
// (strides 1 and 2), else go in runs of kDepthwiseGroup (then one at a time) through all
// channels, so that the row's values are read in the order they lie.
void depthwiseRow(const WindowConvGeometry& g, const float* input, const float* filter, const float* bias,
                  float* output, int n, int oy, __m512 lo, __m512 hi) {
    const std::size_t channels = static_cast<std::size_t>(g.in_c);
    const auto blockMask = [&](int c) { return firstLanes(std::min(16, g.out_c - c)); };
    const int iy0 = oy * g.stride_h - g.pad_top;
    const TapSpan rows = insideTaps(iy0, g.filter_h, g.dilation_h, g.in_h);
    const float* image = input + static_cast<std::size_t>(n) * g.in_h * g.in_w * channels;
    float* out = output + outputOffset(g, n, oy, 0);
    const auto start = [&](int c, __mmask16 mask) { return bias ? _mm512_maskz_loadu_ps(mask, bias + c) : _mm512_setzero_ps(); };
    const auto store = [&](int ox, int c, __mmask16 mask, __m512 acc) {
        _mm512_mask_storeu_ps(out + static_cast<std::size_t>(ox) * channels + c, mask, clampVector(acc, lo, hi));
    };
    const auto generic = [&](int ox) {
        const int ix0 = ox * g.stride_w - g.pad_left;
        const TapSpan cols = insideTaps(ix0, g.filter_w, g.dilation_w, g.in_w);
        for (int c = 0; c < g.out_c; c += 16) {
            const __mmask16 mask = blockMask(c);
            __m512 acc = start(c, mask);
            for (int ky = rows.begin; ky < rows.end; ++ky)
                for (int kx = cols.begin; kx < cols.end; ++kx) {
                    const std::size_t y = static_cast<std::size_t>(iy0 + ky * g.dilation_h);
                    const std::size_t x = static_cast<std::size_t>(ix0 + kx * g.dilation_w);
                    const float* w = filter + (static_cast<std::size_t>(ky) * g.filter_w + kx) * channels + c;
                    acc = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(mask, image + (y * g.in_w + x) * channels + c),
                                          _mm512_maskz_loadu_ps(mask, w), acc);
                }
            store(ox, c, mask, acc);
        }
    };
    const bool three = g.filter_h == 3 && g.filter_w == 3 && g.dilation_h == 1 && g.dilation_w == 1;
    if (!three) {
        for (int ox = 0; ox < g.out_w; ++ox) generic(ox);
        return;
    }
    // Pixels whose three columns all lie inside.
    const TapSpan inside = insideColumns(g);
    const int inner_begin = inside.begin, inner_end = inside.end;
    for (int ox = 0; ox < inner_begin; ++ox) generic(ox);
    // The window's three input rows, null where a row lies outside.
    const float* row_start[3];
    for (int r = 0; r < 3; ++r)
        row_start[r] =
            rows.begin <= r && r < rows.end ? image + static_cast<std::size_t>(iy0 + r) * g.in_w * channels : nullptr;
    const auto weights = [&](int c, __mmask16 mask, __m512* w) {
        for (int t = 0; t < 9; ++t) w[t] = _mm512_maskz_loadu_ps(mask, filter + t * channels + c);
    };
    int ox = inner_begin;
    if (g.stride_w <= 2 && row_start[0] && row_start[1] && row_start[2]) {
        // All three rows inside: each block of channels slides along a run of the row's inside
        // pixels, one run after another (so that the run's input stays in the first-level cache).
        for (; ox < inner_end; ox += kDepthwiseRun) {
            const int count = std::min(kDepthwiseRun, inner_end - ox);
            const std::size_t x = static_cast<std::size_t>(ox * g.stride_w - g.pad_left) * channels;
            for (int c = 0; c < g.out_c; c += 16) {
                const __mmask16 mask = blockMask(c);
                __m512 w[9];
                weights(c, mask, w);
                float* first = out + static_cast<std::size_t>(ox) * channels + c;
                if (g.stride_w == 1)
                    depthwiseSlide<1>(row_start, x + static_cast<std::size_t>(c), channels, count, w, start(c, mask),
                                      mask, lo, hi, first);
                else
                    depthwiseSlide<2>(row_start, x + static_cast<std::size_t>(c), channels, count, w, start(c, mask),
                                      mask, lo, hi, first);
            }
        }
    }
    if (g.stride_w <= 2)
        for (; ox + kDepthwiseGroup <= inner_end; ox += kDepthwiseGroup) {
            const std::size_t x = static_cast<std::size_t>(ox * g.stride_w - g.pad_left) * channels;
            for (int c = 0; c < g.out_c; c += 16) {
                const __mmask16 mask = blockMask(c);
                __m512 w[9], acc[kDepthwiseGroup];
                weights(c, mask, w);
                if (g.stride_w == 1)
                    depthwiseGroup<1>(row_start, x + static_cast<std::size_t>(c), channels, w, start(c, mask), mask, acc);
                else
                    depthwiseGroup<2>(row_start, x + static_cast<std::size_t>(c), channels, w, start(c, mask), mask, acc);
                for (int k = 0; k < kDepthwiseGroup; ++k) store(ox + k, c, mask, acc[k]);
            }
        }
    for (; ox < inner_end; ++ox) {
        const std::size_t x = static_cast<std::size_t>(ox * g.stride_w - g.pad_left) * channels;
        for (int c = 0; c < g.out_c; c += 16) {
            const __mmask16 mask = blockMask(c);
            __m512 w[9];
            weights(c, mask, w);
            __m512 acc = start(c, mask);
#pragma GCC unroll 3
            for (int r = 0; r < 3; ++r) {
                if (!row_start[r]) continue;
                const float* p = row_start[r] + x + c;
                acc = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(mask, p), w[3 * r], acc);
                acc = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(mask, p + channels), w[3 * r + 1], acc);
                acc = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(mask, p + 2 * channels), w[3 * r + 2], acc);
            }
            store(ox, c, mask, acc);
        }
    }
    for (ox = inner_end; ox < g.out_w; ++ox) generic(ox);
}

}  // namespace

void depthwise(const WindowConvGeometry& g, const float* input, const float* filter, const float* bias, float* output,
               std::size_t row_begin, std::size_t row_end) {
    const __m512 lo = _mm512_set1_ps(g.clamp_min), hi = _mm512_set1_ps(g.clamp_max);
    for (std::size_t row = row_begin; row < row_end; ++row)
        depthwiseRow(g, input, filter, bias, output, static_cast<int>(row / g.out_h), static_cast<int>(row % g.out_h),
                     lo, hi);
}

namespace {

// One pooled output pixel, channels in blocks of sixteen (the last one masked).
template <bool kMax>
void poolPixel(const WindowConvGeometry& g, const float* image, float* out, TapSpan rows, TapSpan cols, int y0,
               int x0, __m512 lo, __m512 hi) {
    const float cells = static_cast<float>((rows.end - rows.begin) * (cols.end - cols.begin));
    const std::size_t channels = static_cast<std::size_t>(g.in_c);
    for (int c = 0; c < g.in_c; c += 16) {
        const __mmask16 mask = firstLanes(std::min(16, g.in_c - c));
        __m512 acc = _mm512_set1_ps(kMax ? std::numeric_limits<float>::lowest() : 0.0f);
        for (int ky = rows.begin; ky < rows.end; ++ky) {
            // The window's first column may lie left of the image (x0 < 0): each tap's pixel is
            // reached from the row's start, never through a pointer before the image.
            const float* row = image + static_cast<std::size_t>(y0 + ky) * g.in_w * channels + c;
            for (int kx = cols.begin; kx < cols.end; ++kx) {
                const __m512 v = _mm512_maskz_loadu_ps(mask, row + static_cast<std::size_t>(x0 + kx) * channels);
                acc = kMax ? _mm512_max_ps(v, acc) : _mm512_add_ps(acc, v);
            }
        }
        if (!kMax) acc = cells > 0 ? _mm512_div_ps(acc, _mm512_set1_ps(cells)) : _mm512_setzero_ps();
        _mm512_mask_storeu_ps(out + c, mask, clampVector(acc, lo, hi));
    }
}

// `count` neighbouring pooled pixels of one row whose windows of kColumns columns lie inside
// across the width, four at a time for each block of sixteen channels; each pixel combines its
// taps in the order of poolPixel.
template <bool kMax, int kColumns>
void poolRun(const WindowConvGeometry& g, const float* image, float* out, TapSpan rows, int y0, int x0, int count,
             __m512 lo, __m512 hi) {
    const std::size_t channels = static_cast<std::size_t>(g.in_c);
    const std::size_t pixel_step = static_cast<std::size_t>(g.stride_w) * channels;
    const __m512 start = _mm512_set1_ps(kMax ? std::numeric_limits<float>::lowest() : 0.0f);
    const float cells = static_cast<float>((rows.end - rows.begin) * kColumns);
    const auto pixels = [&](auto group, int c, __mmask16 mask, int first) {
        constexpr int kPixels = decltype(group)::value;
        __m512 acc[kPixels];
#pragma GCC unroll 4
        for (int p = 0; p < kPixels; ++p) acc[p] = start;
        for (int ky = rows.begin; ky < rows.end; ++ky) {
            const float* row = image + (static_cast<std::size_t>(y0 + ky) * g.in_w + static_cast<std::size_t>(x0)) * channels +
                               static_cast<std::size_t>(first) * pixel_step + static_cast<std::size_t>(c);
#pragma GCC unroll 3
            for (int kx = 0; kx < kColumns; ++kx)
#pragma GCC unroll 4
                for (int p = 0; p < kPixels; ++p) {
                    const __m512 v = _mm512_maskz_loadu_ps(mask, row + p * pixel_step + static_cast<std::size_t>(kx) * channels);
                    acc[p] = kMax ? _mm512_max_ps(v, acc[p]) : _mm512_add_ps(acc[p], v);
                }
        }
#pragma GCC unroll 4
        for (int p = 0; p < kPixels; ++p) {
            __m512 value = acc[p];
            if (!kMax) value = cells > 0 ? _mm512_div_ps(value, _mm512_set1_ps(cells)) : _mm512_setzero_ps();
            _mm512_mask_storeu_ps(out + static_cast<std::size_t>(first + p) * channels + c, mask, clampVector(value, lo, hi));
        }
    };
    for (int c = 0; c < g.in_c; c += 16) {
        const __mmask16 mask = firstLanes(std::min(16, g.in_c - c));
        int i = 0;
        for (; i + 4 <= count; i += 4) pixels(std::integral_constant<int, 4>{}, c, mask, i);
        for (; i < count; ++i) pixels(std::integral_constant<int, 1>{}, c, mask, i);
    }
}

}  // namespace

template <bool kMax>
void pool(const WindowConvGeometry& g, const float* input, float* output, std::size_t row_begin, std::size_t row_end) {
    const __m512 lo = _mm512_set1_ps(g.clamp_min), hi = _mm512_set1_ps(g.clamp_max);
    forEachPooledPixel(
        g, input, output, row_begin, row_end,
        [&](const float* image, float* out, TapSpan rows, TapSpan cols, int y0, int x0) {
            poolPixel<kMax>(g, image, out, rows, cols, y0, x0, lo, hi);
        },
        [&](auto columns, const float* image, float* out, TapSpan rows, int y0, int x0, int count) {
            poolRun<kMax, decltype(columns)::value>(g, image, out, rows, y0, x0, count, lo, hi);
        });
}

template void pool<true>(const WindowConvGeometry&, const float*, float*, std::size_t, std::size_t);
template void pool<false>(const WindowConvGeometry&, const float*, float*, std::size_t, std::size_t);

}  // namespace qel::cnn::kernels::avx512

#pragma GCC pop_options
