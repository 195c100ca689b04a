// AVX2/FMA steps of the tiled convolution, eight channels per register. The tile transforms
// are unrolled at compile time per configuration: every output runs its own fma chain over
// the taps in the reference order, and terms whose coefficient is zero are left out. Such a
// term only adds a zero, which can change nothing but a -0 sum, and sums start at +0 or at the
// bias: output transforms whose bias holds a -0 keep every term.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "cnn/convolution/lane_dot_avx2.h"
#include "cnn/convolution/winograd_kernels.h"

#pragma GCC push_options
#pragma GCC target("avx2,fma")

#include "cnn/convolution/winograd_transforms_avx2.h"

namespace qel::cnn::meat_simd128::detail {

namespace winograd_avx2 {
template void transformInputFor<4003>(const WinogradGeometry&, const float*, float*);
template void transformOutputFor<4003>(const WinogradGeometry&, const float*, const float*, float*);
}  // namespace winograd_avx2

void transformInputAvx2(const WinogradGeometry& g, const float* input, float* tinput) {
    switch (g.config->key) {
        case 4003: return winograd_avx2::transformInputFor<4003>(g, input, tinput);
        case 6003: return winograd_avx2::transformInputFor<6003>(g, input, tinput);
        default: return winograd_avx2::transformInputFor<4005>(g, input, tinput);
    }
}

void transformOutputAvx2(const WinogradGeometry& g, const float* product, const float* bias, float* output) {
    switch (g.config->key) {
        case 4003: return winograd_avx2::transformOutputFor<4003>(g, product, bias, output);
        case 6003: return winograd_avx2::transformOutputFor<6003>(g, product, bias, output);
        default: return winograd_avx2::transformOutputFor<4005>(g, product, bias, output);
    }
}

// For each in-tile position, the positions of all tiles in blocks of kDotSources, each block
// against the output channels kDotRows at a time.
void productsAvx2(const WinogradGeometry& g, const float* tinput, const float* const* tkernels, float* product) {
    const int in = g.config->in_tile, tiles = g.tiles * g.tiles;
    const std::size_t ci = g.in_channels, co = g.out_channels;
    for (int a = 0; a < in; ++a)
        for (int b = 0; b < in; ++b) {
            const std::size_t at = std::size_t(a * in + b) * ci;
            for (int first = 0; first < tiles; first += kDotSources) {
                const int count = tiles - first < kDotSources ? tiles - first : kDotSources;
                const float* x[kDotSources];
                float* y[kDotSources];
                for (int p = 0; p < kDotSources; ++p) {
                    const int tile = first + (p < count ? p : count - 1);
                    const std::size_t pos =
                        std::size_t((tile / g.tiles * in + a) * g.tn + tile % g.tiles * in + b);
                    x[p] = tinput + pos * ci;
                    y[p] = product + pos * co;
                }
                for (std::size_t o = 0; o < co; o += kDotRows) {
                    const float* w[kDotRows] = {tkernels[o] + at, tkernels[o + 1] + at, tkernels[o + 2] + at,
                                                tkernels[o + 3] + at};
                    __m128 d[kDotSources];
                    laneDots4x6(w, x, ci, d);
                    for (int p = 0; p < count; ++p) _mm_storeu_ps(y[p] + o, d[p]);
                }
            }
        }
}

}  // namespace qel::cnn::meat_simd128::detail

#pragma GCC pop_options
