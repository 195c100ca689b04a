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
#pragma GCC target("avx2,fma")

namespace qel::cnn::kernels::avx2 {

namespace {

// A tile is kPixels output pixels by kVectors * 8 output channels: 12 accumulators.
constexpr int kMaxTilePixels = 6;

// Mask of the first `count` (0 to 8) lanes.
QEL_UNCHECKED_KERNEL inline __m256i firstLanes(int count) {
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(count), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

// NaN stays, as in the scalar clamp.
QEL_UNCHECKED_KERNEL inline __m256 clampVector(__m256 v, __m256 lo, __m256 hi) {
    return _mm256_min_ps(hi, _mm256_max_ps(lo, v));
}

// What becomes of a tile's sums before they are stored: times `scale` (when `scaled`), plus the
// residual, negative lanes times their slopes (when `slopes` is not null), the clamp.
struct TileEnd {
    bool scaled;
    __m256 scale;
    const float* slopes;
    __m256 lo, hi;
};

// kPixels output pixels by kVectors * 8 output channels accumulated over `taps` runs of `depth`
// input values (forEachConvTile; tap t is the filter's tap tap_ids[t] when tap_ids is not
// null); the first `pixels` pixels (`stride` values apart) and `channels` channels get their
// residuals (when `residual` is not null) and the rest of `end`, and are stored.
template <int kPixels, int kVectors>
QEL_UNCHECKED_KERNEL void convTile(int taps, const int* tap_ids, int depth, const float* const* sources,
                                   const float* weights, const float* bias, const TileEnd& end, float* output,
                                   const float* residual, std::size_t stride, int pixels, int channels) {
    constexpr int kWidth = kVectors * 8;
    if constexpr (kRangeChecks)
        checkConvTileRanges<kMaxTilePixels>({taps, tap_ids, depth, sources, kPixels, 0, 0, weights, kWidth, bias,
                                             end.slopes, 8, output, residual, stride, pixels, channels});
    __m256 acc[kPixels][kVectors];
#pragma GCC unroll 8
    for (int p = 0; p < kPixels; ++p)
#pragma GCC unroll 3
        for (int v = 0; v < kVectors; ++v) acc[p][v] = _mm256_load_ps(bias + 8 * v);
    for (int tap = 0; tap < taps; ++tap) {
        const float* const* src = sources + tap * kMaxTilePixels;
        const float* w = weights + static_cast<std::size_t>(tap_ids ? tap_ids[tap] : tap) * depth * kWidth;
        for (int ci = 0; ci < depth; ++ci, w += kWidth) {
            __m256 wv[kVectors];
#pragma GCC unroll 3
            for (int v = 0; v < kVectors; ++v) wv[v] = _mm256_load_ps(w + 8 * v);
#pragma GCC unroll 8
            for (int p = 0; p < kPixels; ++p) {
                const __m256 x = _mm256_broadcast_ss(src[p] + ci);
#pragma GCC unroll 3
                for (int v = 0; v < kVectors; ++v) acc[p][v] = _mm256_fmadd_ps(x, wv[v], acc[p][v]);
            }
        }
    }
    // Constant indices only, so that the accumulators stay in registers.
#pragma GCC unroll 8
    for (int p = 0; p < kPixels; ++p)
#pragma GCC unroll 3
        for (int v = 0; v < kVectors; ++v) {
            const int left = channels - 8 * v;
            if (p >= pixels || left <= 0) continue;
            const __m256i mask = firstLanes(std::min(left, 8));
            __m256 sum = end.scaled ? _mm256_mul_ps(acc[p][v], end.scale) : acc[p][v];
            if (residual)
                sum = _mm256_add_ps(sum, left >= 8 ? _mm256_loadu_ps(residual + p * stride + 8 * v)
                                                   : _mm256_maskload_ps(residual + p * stride + 8 * v, mask));
            // Lanes not >= 0 (NaN included) times their slopes.
            if (end.slopes)
                sum = _mm256_blendv_ps(sum, _mm256_mul_ps(sum, _mm256_load_ps(end.slopes + 8 * v)),
                                       _mm256_cmp_ps(sum, _mm256_setzero_ps(), _CMP_NGE_UQ));
            const __m256 value = clampVector(sum, end.lo, end.hi);
            if (left >= 8)
                _mm256_storeu_ps(output + p * stride + 8 * v, value);
            else
                _mm256_maskstore_ps(output + p * stride + 8 * v, mask, value);
        }
}

using TileFunction = void (*)(int, const int*, int, const float* const*, const float*, const float*, const TileEnd&,
                              float*, const float*, std::size_t, int, int);

// Tiles of exactly 1 to sizeof...(P) pixels of kVectors vectors: a tile that is short of pixels
// (the last of a small output) then computes none that are thrown away. Each pixel is summed in
// the same order whatever its tile's size.
template <int kVectors, int... P>
constexpr std::array<TileFunction, sizeof...(P)> exactTiles(std::integer_sequence<int, P...>) {
    return {&convTile<P + 1, kVectors>...};
}

}  // namespace

void convolve(const WindowConvGeometry& g, const float* input, const PackedConvFilter& filter, float* output,
              std::size_t row_begin, std::size_t row_end, const float* residual) {
    const int width = filter.width();
    const std::size_t stride = static_cast<std::size_t>(g.out_c);
    TileEnd end{g.scale != 1.0f, _mm256_set1_ps(g.scale), nullptr, _mm256_set1_ps(g.clamp_min),
                _mm256_set1_ps(g.clamp_max)};
    const int tile_pixels = width == 24 ? 4 : 6;
    // Each tap's sources of a tile whose sources lie a step apart.
    std::vector<const float*> stepped(static_cast<std::size_t>(g.filter_h) * g.filter_w * kMaxTilePixels);
    forEachConvTile<kMaxTilePixels>(
        g, input, filter, output, row_begin, row_end, residual, tile_pixels, false,
        [&](const float* const* sources, int taps, const int* tap_ids, int depth, int b, float* output_block,
            const float* residual_block, int pixels, int channels, std::ptrdiff_t step, int tiles) {
            end.slopes = filter.slopes(b);
            for (int t = 0; t < tiles; ++t) {
                if (step)
                    for (int tap = 0; tap < taps; ++tap)
                        for (int p = 0; p < tile_pixels; ++p)
                            stepped[static_cast<std::size_t>(tap * kMaxTilePixels + p)] =
                                sources[tap * kMaxTilePixels] + (t * tile_pixels + p) * step;
                const float* const* tile_sources = step ? stepped.data() : sources;
                const std::size_t offset = static_cast<std::size_t>(t) * tile_pixels * stride;
                float* out = output_block + offset;
                const float* res = residual_block ? residual_block + offset : nullptr;
                static constexpr auto exact24 = exactTiles<3>(std::make_integer_sequence<int, 4>{});
                static constexpr auto exact16 = exactTiles<2>(std::make_integer_sequence<int, 6>{});
                (width == 24 ? exact24[static_cast<std::size_t>(pixels - 1)] : exact16[static_cast<std::size_t>(pixels - 1)])(
                    taps, tap_ids, depth, tile_sources, filter.block(b), filter.bias(b), end, out, res, stride, pixels,
                    channels);
            }
        });
}

namespace {

// Eight channels (the first `lanes` of them with kMasked) of one output pixel whose window
// starts at input (iy0, ix0), over the inside taps, weights read from memory.
template <bool kMasked>
inline __m256 depthwisePixel(const WindowConvGeometry& g, const float* image, const float* filter, __m256 acc,
                                      int iy0, int ix0, TapSpan rows, TapSpan cols, __m256i mask) {
    const std::size_t channels = static_cast<std::size_t>(g.in_c);
    for (int ky = rows.begin; ky < rows.end; ++ky)
        for (int kx = cols.begin; kx < cols.end; ++kx) {
            const std::size_t y = static_cast<std::size_t>(iy0 + ky * g.dilation_h);
            const std::size_t x = static_cast<std::size_t>(ix0 + kx * g.dilation_w);
            const float* in = image + (y * g.in_w + x) * channels;
            const float* w = filter + (static_cast<std::size_t>(ky) * g.filter_w + kx) * channels;
            const __m256 v = kMasked ? _mm256_maskload_ps(in, mask) : _mm256_loadu_ps(in);
            const __m256 k = kMasked ? _mm256_maskload_ps(w, mask) : _mm256_loadu_ps(w);
            acc = _mm256_fmadd_ps(v, k, acc);
        }
    return acc;
}

// One output row, channels [c, c + 8) (the first `lanes` of them with kMasked). A 3 x 3 window
// without dilation keeps its nine weights in registers across the row's inside pixels.
template <bool kMasked>
void depthwiseRowBlock(const WindowConvGeometry& g, const float* input, const float* filter, const float* bias,
                                float* output, int n, int oy, int c, int lanes, __m256 lo, __m256 hi) {
    const std::size_t channels = static_cast<std::size_t>(g.in_c);
    const __m256i mask = firstLanes(lanes);
    const __m256 start = bias ? (kMasked ? _mm256_maskload_ps(bias + c, mask) : _mm256_loadu_ps(bias + c))
                              : _mm256_setzero_ps();
    const int iy0 = oy * g.stride_h - g.pad_top;
    const TapSpan rows = insideTaps(iy0, g.filter_h, g.dilation_h, g.in_h);
    const float* image = input + static_cast<std::size_t>(n) * g.in_h * g.in_w * channels + c;
    float* out = output + outputOffset(g, n, oy, 0) + c;
    auto store = [&](float* dst, __m256 acc) {
        const __m256 v = clampVector(acc, lo, hi);
        if (kMasked)
            _mm256_maskstore_ps(dst, mask, v);
        else
            _mm256_storeu_ps(dst, v);
    };
    auto generic = [&](int ox) {
        const int ix0 = ox * g.stride_w - g.pad_left;
        const TapSpan cols = insideTaps(ix0, g.filter_w, g.dilation_w, g.in_w);
        store(out + static_cast<std::size_t>(ox) * channels,
              depthwisePixel<kMasked>(g, image, filter + c, start, iy0, ix0, rows, cols, mask));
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
    __m256 w[9];
    for (int t = 0; t < 9; ++t)
        w[t] = kMasked ? _mm256_maskload_ps(filter + t * channels + c, mask) : _mm256_loadu_ps(filter + t * channels + c);
    // The window's three input rows, null where a row lies outside.
    const float* row_start[3];
    for (int r = 0; r < 3; ++r)
        row_start[r] = rows.begin <= r && r < rows.end
                           ? image + static_cast<std::size_t>(iy0 + r) * g.in_w * channels
                           : nullptr;
    auto load = [&](const float* p) { return kMasked ? _mm256_maskload_ps(p, mask) : _mm256_loadu_ps(p); };
    for (int ox = inner_begin; ox < inner_end; ++ox) {
        const std::size_t x = static_cast<std::size_t>(ox * g.stride_w - g.pad_left) * channels;
        __m256 acc = start;
#pragma GCC unroll 3
        for (int r = 0; r < 3; ++r) {
            if (!row_start[r]) continue;
            const float* p = row_start[r] + x;
            acc = _mm256_fmadd_ps(load(p), w[3 * r], acc);
            acc = _mm256_fmadd_ps(load(p + channels), w[3 * r + 1], acc);
            acc = _mm256_fmadd_ps(load(p + 2 * channels), w[3 * r + 2], acc);
        }
        store(out + static_cast<std::size_t>(ox) * channels, acc);
    }
    for (int ox = inner_end; ox < g.out_w; ++ox) generic(ox);
}

}  // namespace

void depthwise(const WindowConvGeometry& g, const float* input, const float* filter, const float* bias,
                        float* output, std::size_t row_begin, std::size_t row_end) {
    const __m256 lo = _mm256_set1_ps(g.clamp_min), hi = _mm256_set1_ps(g.clamp_max);
    const int vector_end = g.out_c / 8 * 8;
    for (std::size_t row = row_begin; row < row_end; ++row) {
        const int n = static_cast<int>(row / g.out_h), oy = static_cast<int>(row % g.out_h);
        for (int c = 0; c < vector_end; c += 8) depthwiseRowBlock<false>(g, input, filter, bias, output, n, oy, c, 8, lo, hi);
        if (vector_end < g.out_c)
            depthwiseRowBlock<true>(g, input, filter, bias, output, n, oy, vector_end, g.out_c - vector_end, lo, hi);
    }
}

namespace {

// One block of eight channels of a pooled output pixel (the last block of a pixel masked:
// masked loads and above all masked stores are slow, so full blocks go without).
template <bool kMax, bool kMasked>
inline void poolBlock(const WindowConvGeometry& g, const float* image, float* out, TapSpan rows, TapSpan cols,
                      int y0, int x0, int c, float cells, __m256i mask, __m256 lo, __m256 hi) {
    const std::size_t channels = static_cast<std::size_t>(g.in_c);
    __m256 acc = _mm256_set1_ps(kMax ? std::numeric_limits<float>::lowest() : 0.0f);
    for (int ky = rows.begin; ky < rows.end; ++ky) {
        // The window's first column may lie left of the image (x0 < 0): each tap's pixel is
        // reached from the row's start, never through a pointer before the image.
        const float* row = image + static_cast<std::size_t>(y0 + ky) * g.in_w * channels + c;
        for (int kx = cols.begin; kx < cols.end; ++kx) {
            const float* q = row + static_cast<std::size_t>(x0 + kx) * channels;
            const __m256 v = kMasked ? _mm256_maskload_ps(q, mask) : _mm256_loadu_ps(q);
            acc = kMax ? _mm256_max_ps(v, acc) : _mm256_add_ps(acc, v);
        }
    }
    if (!kMax) acc = cells > 0 ? _mm256_div_ps(acc, _mm256_set1_ps(cells)) : _mm256_setzero_ps();
    if (kMasked)
        _mm256_maskstore_ps(out + c, mask, clampVector(acc, lo, hi));
    else
        _mm256_storeu_ps(out + c, clampVector(acc, lo, hi));
}

// One pooled output pixel, channels in blocks of eight.
template <bool kMax>
void poolPixel(const WindowConvGeometry& g, const float* image, float* out, TapSpan rows, TapSpan cols,
                        int y0, int x0, __m256 lo, __m256 hi) {
    const float cells = static_cast<float>((rows.end - rows.begin) * (cols.end - cols.begin));
    const int full = g.in_c / 8 * 8;
    const __m256i all = firstLanes(8);
    for (int c = 0; c < full; c += 8) poolBlock<kMax, false>(g, image, out, rows, cols, y0, x0, c, cells, all, lo, hi);
    if (full < g.in_c)
        poolBlock<kMax, true>(g, image, out, rows, cols, y0, x0, full, cells, firstLanes(g.in_c - full), lo, hi);
}

// `count` neighbouring pooled pixels of one row whose windows of kColumns columns lie inside
// across the width, four at a time for each block of eight channels (the last one masked); each
// pixel combines its taps in the order of poolBlock.
template <bool kMax, int kColumns>
void poolRun(const WindowConvGeometry& g, const float* image, float* out, TapSpan rows, int y0, int x0, int count,
             __m256 lo, __m256 hi) {
    const std::size_t channels = static_cast<std::size_t>(g.in_c);
    const std::size_t pixel_step = static_cast<std::size_t>(g.stride_w) * channels;
    const __m256 start = _mm256_set1_ps(kMax ? std::numeric_limits<float>::lowest() : 0.0f);
    const float cells = static_cast<float>((rows.end - rows.begin) * kColumns);
    const auto pixels = [&](auto group, auto masked, int c, __m256i mask, int first) {
        constexpr int kPixels = decltype(group)::value;
        constexpr bool kMasked = decltype(masked)::value;
        __m256 acc[kPixels];
#pragma GCC unroll 4
        for (int p = 0; p < kPixels; ++p) acc[p] = start;
        for (int ky = rows.begin; ky < rows.end; ++ky) {
            const float* row = image + (static_cast<std::size_t>(y0 + ky) * g.in_w + static_cast<std::size_t>(x0)) * channels +
                               static_cast<std::size_t>(first) * pixel_step + static_cast<std::size_t>(c);
#pragma GCC unroll 3
            for (int kx = 0; kx < kColumns; ++kx)
#pragma GCC unroll 4
                for (int p = 0; p < kPixels; ++p) {
                    const float* q = row + p * pixel_step + static_cast<std::size_t>(kx) * channels;
                    const __m256 v = kMasked ? _mm256_maskload_ps(q, mask) : _mm256_loadu_ps(q);
                    acc[p] = kMax ? _mm256_max_ps(v, acc[p]) : _mm256_add_ps(acc[p], v);
                }
        }
#pragma GCC unroll 4
        for (int p = 0; p < kPixels; ++p) {
            __m256 value = acc[p];
            if (!kMax) value = cells > 0 ? _mm256_div_ps(value, _mm256_set1_ps(cells)) : _mm256_setzero_ps();
            float* o = out + static_cast<std::size_t>(first + p) * channels + c;
            if (kMasked)
                _mm256_maskstore_ps(o, mask, clampVector(value, lo, hi));
            else
                _mm256_storeu_ps(o, clampVector(value, lo, hi));
        }
    };
    const auto block = [&](auto masked, int c, __m256i mask) {
        int i = 0;
        for (; i + 4 <= count; i += 4) pixels(std::integral_constant<int, 4>{}, masked, c, mask, i);
        for (; i < count; ++i) pixels(std::integral_constant<int, 1>{}, masked, c, mask, i);
    };
    const int full = g.in_c / 8 * 8;
    for (int c = 0; c < full; c += 8) block(std::false_type{}, c, firstLanes(8));
    if (full < g.in_c) block(std::true_type{}, full, firstLanes(g.in_c - full));
}

}  // namespace

template <bool kMax>
void pool(const WindowConvGeometry& g, const float* input, float* output, std::size_t row_begin,
                   std::size_t row_end) {
    const __m256 lo = _mm256_set1_ps(g.clamp_min), hi = _mm256_set1_ps(g.clamp_max);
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

}  // namespace qel::cnn::kernels::avx2

#pragma GCC pop_options
