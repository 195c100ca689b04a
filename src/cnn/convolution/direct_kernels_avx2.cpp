// AVX2/FMA direct convolution, output-stationary: each block of output pixels keeps its values
// in place while all taps are added in tap order, so every output sees the additions of the
// reference in the same order.
#include <immintrin.h>

#include <cstddef>

#include "cnn/convolution/direct_kernels.h"
#include "cnn/convolution/lane_dot_avx2.h"

#pragma GCC push_options
#pragma GCC target("avx2,fma")

namespace qel::cnn::meat_simd128::detail {
namespace {

// Source pixel of output (r, c) for tap (kr, kc), or null when it lies in the padding.
inline const float* sourcePixel(const DirectGeometry& g, const float* input, std::size_t r,
                                std::size_t c, std::size_t kr, std::size_t kc) {
    // The conversion to signed comes before the padding is subtracted, because a row above the
    // image has to come out negative instead of wrapping round. With d_row = 1 and rows_padding =
    // 1, output row 0 and kr = 0 give sr = -1, which is padding, while kr = 1 gives input row 0.
    const std::ptrdiff_t sr = std::ptrdiff_t(r * g.d_row + kr) - std::ptrdiff_t(g.rows_padding);
    const std::ptrdiff_t sc = std::ptrdiff_t(c * g.d_col + kc) - std::ptrdiff_t(g.cols_padding);
    if (sr < 0 || sr >= std::ptrdiff_t(g.in_rows) || sc < 0 || sc >= std::ptrdiff_t(g.in_cols))
        return nullptr;
    return input + (std::size_t(sr) * g.in_cols + std::size_t(sc)) * g.in_channels;
}

// One input channel: y = fma(w, x, y) per tap, eight output channels at a time.
void singleChannel(const DirectGeometry& g, const float* input, const float* kernels,
                   const float* bias, float* output) {
    const std::size_t co = g.out_channels;
    for (std::size_t r = 0; r < g.out_rows; ++r)
        for (std::size_t c = 0; c < g.out_cols; ++c) {
            float* y = output + (r * g.out_cols + c) * co;
            // Steps of 8 need out_channels to be a multiple of 8. The tap loops sit inside this
            // one, so the eight sums stay in one register from the bias load to the final store.
            for (std::size_t o = 0; o < co; o += 8) {
                __m256 acc = _mm256_loadu_ps(bias + o);
                for (std::size_t kr = 0; kr < g.kernel_rows; ++kr)
                    for (std::size_t kc = 0; kc < g.kernel_cols; ++kc) {
                        const float* x = sourcePixel(g, input, r, c, kr, kc);
                        if (!x) continue;
                        const float* w = kernels + (kr * g.kernel_cols + kc) * co + o;
                        acc = _mm256_fmadd_ps(_mm256_loadu_ps(w), _mm256_broadcast_ss(x), acc);
                    }
                _mm256_storeu_ps(y + o, acc);
            }
        }
}

// Many input channels: blocks of kDotSources output pixels in row-major order.
void multiChannel(const DirectGeometry& g, const float* input, const float* kernels,
                  const float* bias, float* output) {
    const std::size_t ci = g.in_channels, co = g.out_channels;
    const std::size_t pixels = g.out_rows * g.out_cols;
    // A block may cross the end of an output row: with 2 rows of 5 pixels, the first block takes
    // pixels 0 to 5 and the second starts at 6 with count = 4. Six sources by four rows need 12
    // accumulators, which with 3 source registers and 1 weight register fill the 16 AVX2
    // registers.
    for (std::size_t first = 0; first < pixels; first += kDotSources) {
        const std::size_t count = pixels - first < kDotSources ? pixels - first : kDotSources;
        float* y[kDotSources];
        for (std::size_t p = 0; p < count; ++p) {
            y[p] = output + (first + p) * co;
            for (std::size_t o = 0; o < co; o += 8) _mm256_storeu_ps(y[p] + o, _mm256_loadu_ps(bias + o));
        }
        for (std::size_t kr = 0; kr < g.kernel_rows; ++kr)
            for (std::size_t kc = 0; kc < g.kernel_cols; ++kc) {
                const float* x[kDotSources];
                const float* any = nullptr;
                for (std::size_t p = 0; p < count; ++p) {
                    const std::size_t pixel = first + p;
                    x[p] = sourcePixel(g, input, pixel / g.out_cols, pixel % g.out_cols, kr, kc);
                    if (x[p]) any = x[p];
                }
                if (!any) continue;
                bool valid[kDotSources];
                // laneDots4x6 reads six sources whatever count is, so a slot past the end or in
                // the padding borrows a readable pointer from the block. Its dots are computed and
                // then dropped.
                for (std::size_t p = 0; p < kDotSources; ++p) {
                    valid[p] = p < count && x[p];
                    if (!valid[p]) x[p] = any;
                }
                const float* tap = kernels + (kr * g.kernel_cols + kc) * co * ci;
                for (std::size_t o = 0; o < co; o += kDotRows) {
                    // Within a tap the weights of one output channel are contiguous: with ci = 8
                    // and o = 4 the four rows start at tap + 32, 40, 48 and 56.
                    const float* w[kDotRows] = {tap + o * ci, tap + (o + 1) * ci, tap + (o + 2) * ci,
                                                tap + (o + 3) * ci};
                    __m128 d[kDotSources];
                    laneDots4x6(w, x, ci, d);
                    // d[p] holds output channels o to o + 3 of pixel p, already reduced over the
                    // input channels, so each tap costs one addition per output value, as in the
                    // scalar routine.
                    for (std::size_t p = 0; p < count; ++p)
                        if (valid[p]) _mm_storeu_ps(y[p] + o, _mm_add_ps(_mm_loadu_ps(y[p] + o), d[p]));
                }
            }
    }
}

}  // namespace

void directConvolutionAvx2(const DirectGeometry& g, const float* input, const float* kernels,
                           const float* bias, float* output) {
    // A single channel cannot go through laneDots4x6, which consumes the channels in fours.
    if (g.in_channels == 1)
        singleChannel(g, input, kernels, bias, output);
    else
        multiChannel(g, input, kernels, bias, output);
}

}  // namespace qel::cnn::meat_simd128::detail

#pragma GCC pop_options
