/*
 * Turns each tile transform into straight-line fma chains over registers holding eight channels.
 * Traits picks the matrices and tile sizes for a key, TileTransform expands them into one chain
 * per output pixel, and the two drivers walk the tiles, load a full grid of taps, run the
 * transform and store the result. KEY must match the configuration in the geometry, because the
 * tile count and plane side come from there while the loop bounds come from Traits.
 */
#pragma once
// The tile transforms of the AVX2 Winograd steps, unrolled at compile time per configuration
// (winograd_kernels_avx2.cpp says how). Included only by the *_avx2.cpp files, after their
// `#pragma GCC target`; each configuration is instantiated in a file of its own
// (transformInputFor/transformOutputFor below), as one file holding the three took the
// sanitizer builds' optimiser over a minute.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <utility>

#include "cnn/convolution/winograd_kernels.h"
#include "cnn/layers/kernels/range_checks.h"

namespace qel::cnn::meat_simd128::detail::winograd_avx2 {

using winograd::blockOrder;

// Tile transform with matrix L (R_OUT x R_IN) over an R_IN x R_IN grid of tap registers into an
// R_OUT x R_OUT grid. It indexes the grids with constants below their sizes only: sanitizer
// builds leave it uninstrumented (range_checks.h), as instrumented, its thousands of unrolled
// terms took most of the compile.
template <const float* L, int R_IN, int R_OUT>
struct TileTransform {
    // Uses the same block order as the tile_order tables of the configurations, so the chains
    // round in the same sequence as the scalar transform.
    static constexpr auto kOrder = blockOrder<R_IN>();

    template <bool ALL_TERMS, int U, int V, int K>
    QEL_UNCHECKED_KERNEL static inline __m256 term(const __m256* taps, __m256 acc) {
        // For R_IN 6, K = 2 visits tap 1, which is row 0, column 1.
        constexpr int tap = kOrder[K];
        constexpr float coef = L[U * R_IN + tap / R_IN] * L[V * R_IN + tap % R_IN];
        // Decided at compile time, so a dropped term costs nothing: row 0 of kBT6 has three
        // nonzero entries, which leaves output (0, 0) with 9 of its 36 terms.
        if constexpr (coef == 0.f && !ALL_TERMS)
            return acc;
        else
            return _mm256_fmadd_ps(_mm256_set1_ps(coef), taps[tap], acc);
    }

    // The comma fold runs left to right, so each term receives the sum left by the previous one;
    // regrouping the terms would change the rounding.
    template <bool ALL_TERMS, int U, int V, int... K>
    QEL_UNCHECKED_KERNEL static inline __m256 chain(const __m256* taps, __m256 acc, std::integer_sequence<int, K...>) {
        ((acc = term<ALL_TERMS, U, V, K>(taps, acc)), ...);
        return acc;
    }

    // UV is a row-major output index: with R_OUT 4, UV = 6 is row 1, column 2. Each output starts
    // again from init.
    template <bool ALL_TERMS, int... UV>
    QEL_UNCHECKED_KERNEL static inline void all(const __m256* taps, __m256 init, __m256* out,
                                                std::integer_sequence<int, UV...>) {
        ((out[UV] = chain<ALL_TERMS, UV / R_OUT, UV % R_OUT>(taps, init,
                                                             std::make_integer_sequence<int, R_IN * R_IN>{})),
         ...);
    }

    // The out grid must be separate from taps, since later chains still read every tap after the
    // first outputs are written.
    template <bool ALL_TERMS = false>
    QEL_UNCHECKED_KERNEL static void run(const __m256* taps, __m256 init, __m256* out) {
        all<ALL_TERMS>(taps, init, out, std::make_integer_sequence<int, R_OUT * R_OUT>{});
    }
};

// Left undefined, so a key without a specialisation below fails to compile.
template <int KEY>
struct Traits;
template <>
struct Traits<4003> {
    static constexpr int m = 4, in = 6;
    using Input = TileTransform<winograd::kBT6, 6, 6>;
    using Output = TileTransform<winograd::kAT4003, 6, 4>;
};
template <>
struct Traits<6003> {
    static constexpr int m = 6, in = 8;
    using Input = TileTransform<winograd::kBT8, 8, 8>;
    using Output = TileTransform<winograd::kAT6003, 8, 6>;
};
template <>
struct Traits<4005> {
    static constexpr int m = 4, in = 8;
    using Input = TileTransform<winograd::kBT8, 8, 8>;
    using Output = TileTransform<winograd::kAT4005, 8, 4>;
};

template <int KEY>
void transformInputFor(const WinogradGeometry& g, const float* input, float* tinput) {
    using T = Traits<KEY>;
    constexpr int in = T::in, m = T::m;
    const int n = g.input_n;
    const std::size_t c = g.in_channels;
    __m256 taps[in * in], out[in * in];
    for (int ti = 0; ti < g.tiles; ++ti)
        for (int tj = 0; tj < g.tiles; ++tj) {
            // With m 4 and padding 1, tile 1 starts at row 3, while tile 0 starts at -1.
            const int row0 = ti * m - g.padding, col0 = tj * m - g.padding;
            float* base = tinput + std::size_t(ti * in * g.tn + tj * in) * c;
            // Each load and store covers eight channels, so a channel count that is not a multiple
            // of 8 would run into the next pixel.
            for (std::size_t ch = 0; ch < c; ch += 8) {
                for (int s = 0; s < in; ++s) {
                    const int row = row0 + s;
                    for (int t = 0; t < in; ++t) {
                        const int col = col0 + t;
                        // The unrolled chains read their taps unconditionally, so a pixel in the
                        // padding becomes a zero register where the scalar code passes null.
                        taps[s * in + t] = row >= 0 && row < n && col >= 0 && col < n
                                               ? _mm256_loadu_ps(input + std::size_t(row * n + col) * c + ch)
                                               : _mm256_setzero_ps();
                    }
                }
                T::Input::run(taps, _mm256_setzero_ps(), out);
                for (int s = 0; s < in; ++s)
                    for (int t = 0; t < in; ++t)
                        _mm256_storeu_ps(base + std::size_t(s * g.tn + t) * c + ch, out[s * in + t]);
            }
        }
}

template <int KEY>
void transformOutputFor(const WinogradGeometry& g, const float* product, const float* bias, float* output) {
    using T = Traits<KEY>;
    constexpr int in = T::in, m = T::m;
    const int n = g.output_n;
    const std::size_t c = g.out_channels;
    __m256 taps[in * in], out[m * m];
    for (int ti = 0; ti < g.tiles; ++ti)
        for (int tj = 0; tj < g.tiles; ++tj) {
            const float* base = product + std::size_t(ti * in * g.tn + tj * in) * c;
            // Clips the last tile to the plane: n 10, m 4 and ti 2 leave 2 rows. All m rows are
            // still computed, but only these are stored.
            const int rows = n - ti * m < m ? n - ti * m : m;
            const int cols = n - tj * m < m ? n - tj * m : m;
            for (std::size_t ch = 0; ch < c; ch += 8) {
                for (int s = 0; s < in; ++s)
                    for (int t = 0; t < in; ++t)
                        taps[s * in + t] = _mm256_loadu_ps(base + std::size_t(s * g.tn + t) * c + ch);
                const __m256 init = _mm256_loadu_ps(bias + ch);
                const __m256i negative_zero = _mm256_set1_epi32(INT32_MIN);
                // The comparison is on integer bits because a float comparison treats -0 and +0 as
                // equal. One -0 among the eight lanes sends the whole group through the full
                // chain: there a zero term can turn a -0 sum into +0, as in the scalar code,
                // whereas leaving it out could keep the -0.
                if (_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(_mm256_castps_si256(init), negative_zero))))
                    T::Output::template run<true>(taps, init, out);
                else
                    T::Output::run(taps, init, out);
                // Stores must stay within rows and cols, as a full-width write would spill into
                // the next row's pixels or past the plane.
                for (int u = 0; u < rows; ++u)
                    for (int v = 0; v < cols; ++v)
                        _mm256_storeu_ps(output + std::size_t((ti * m + u) * n + tj * m + v) * c + ch,
                                         out[u * m + v]);
            }
        }
}

// Instantiated in winograd_kernels_<KEY>_avx2.cpp (4003 in winograd_kernels_avx2.cpp).
extern template void transformInputFor<4003>(const WinogradGeometry&, const float*, float*);
// These declarations stop including files from instantiating the templates implicitly, so a key
// without its explicit instantiation in the program fails at link time.
extern template void transformInputFor<6003>(const WinogradGeometry&, const float*, float*);
extern template void transformInputFor<4005>(const WinogradGeometry&, const float*, float*);
extern template void transformOutputFor<4003>(const WinogradGeometry&, const float*, const float*, float*);
extern template void transformOutputFor<6003>(const WinogradGeometry&, const float*, const float*, float*);
extern template void transformOutputFor<4005>(const WinogradGeometry&, const float*, const float*, float*);

}  // namespace qel::cnn::meat_simd128::detail::winograd_avx2
