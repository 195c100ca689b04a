// AVX-512 steps of the tiled convolution, sixteen channels per register. A row of tiles goes in
// chunks of up to eight tiles: their transformed inputs [point][tile][in_c], the products with
// the transformed filter [point][tile][out_c] (eight tiles by 32 output channels a step, each
// tile's value of an input channel broadcast), then the output transform with the bias and the
// clamp. The transforms apply B^T and A^T a side at a time; terms whose coefficient is zero are
// left out.
#include "cnn/convolution/tiled_window_conv.h"

#include "cnn/convolution/winograd_matrices.h"
#include "utils/thread_exit_destroyed.h"

#include <immintrin.h>

#include <algorithm>
#include <vector>

#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,avx512dq,avx512vl,avx2,fma")
// GCC 12 takes the undefined source of the unmasked min and max intrinsics for uninitialised.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace qel::cnn::kernels::avx512 {
namespace {

namespace winograd = meat_simd128::winograd;

constexpr int kTile = TiledConvFilter::kTile;
constexpr int kIn = TiledConvFilter::kInTile;
constexpr int kPoints = TiledConvFilter::kPoints;
constexpr int kChunk = 8;  // tiles a product step takes

// out[u * stride_out] = sum_k L[u][k] * in[k * stride_in], u < R, k < C (L row-major R x C).
template <int R, int C>
inline void applyMatrix(const float* L, const __m512* in, int stride_in, __m512* out, int stride_out) {
#pragma GCC unroll 8
    for (int u = 0; u < R; ++u) {
        __m512 sum = _mm512_setzero_ps();
#pragma GCC unroll 8
        for (int k = 0; k < C; ++k) {
            const float coef = L[u * C + k];
            const __m512 x = in[k * stride_in];
            if (coef == 0.0f) continue;
            if (coef == 1.0f)
                sum = _mm512_add_ps(sum, x);
            else if (coef == -1.0f)
                sum = _mm512_sub_ps(sum, x);
            else
                sum = _mm512_fmadd_ps(_mm512_set1_ps(coef), x, sum);
        }
        out[u * stride_out] = sum;
    }
}

struct TileRow {
    const WindowConvGeometry& g;
    const float* image;  // the image's input
    float* out_image;    // the image's output
    int ty;              // tile row
    int y_begin, y_stop; // output rows written
};

// Transformed inputs of tiles [tx0, tx0 + count) of the row, [point][kChunk][in_c].
void transformInputs(const TileRow& row, int tx0, int count, float* v) {
    const WindowConvGeometry& g = row.g;
    const std::size_t in_c = static_cast<std::size_t>(g.in_c);
    for (int r = 0; r < count; ++r) {
        const int y0 = row.ty * kTile - g.pad_top, x0 = (tx0 + r) * kTile - g.pad_left;
        for (std::size_t c = 0; c < in_c; c += 16) {
            __m512 d[kPoints], t[kPoints];
            for (int s = 0; s < kIn; ++s)
                for (int q = 0; q < kIn; ++q) {
                    const int y = y0 + s, x = x0 + q;
                    const bool inside = y >= 0 && y < g.in_h && x >= 0 && x < g.in_w;
                    d[s * kIn + q] = inside ? _mm512_loadu_ps(row.image + (static_cast<std::size_t>(y) * g.in_w + x) * in_c + c)
                                            : _mm512_setzero_ps();
                }
            for (int q = 0; q < kIn; ++q) applyMatrix<kIn, kIn>(winograd::kBT6, d + q, kIn, t + q, kIn);
            for (int s = 0; s < kIn; ++s) applyMatrix<kIn, kIn>(winograd::kBT6, t + s * kIn, 1, d + s * kIn, 1);
            for (int p = 0; p < kPoints; ++p)
                _mm512_storeu_ps(v + (static_cast<std::size_t>(p) * kChunk + r) * in_c + c, d[p]);
        }
    }
}

// m[p][r][o..] = sum_i v[p][r][i] * w[p][i][o..] for R tiles and W registers of output channels.
template <int R, int W>
void productBlock(const float* v, const float* w, std::size_t in_c, std::size_t out_c, float* m) {
    __m512 acc[R][W];
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 2
        for (int k = 0; k < W; ++k) acc[r][k] = _mm512_setzero_ps();
    for (std::size_t i = 0; i < in_c; ++i) {
        __m512 wk[W];
#pragma GCC unroll 2
        for (int k = 0; k < W; ++k) wk[k] = _mm512_loadu_ps(w + i * out_c + 16 * k);
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
            const __m512 x = _mm512_set1_ps(v[static_cast<std::size_t>(r) * in_c + i]);
#pragma GCC unroll 2
            for (int k = 0; k < W; ++k) acc[r][k] = _mm512_fmadd_ps(x, wk[k], acc[r][k]);
        }
    }
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 2
        for (int k = 0; k < W; ++k) _mm512_storeu_ps(m + static_cast<std::size_t>(r) * out_c + 16 * k, acc[r][k]);
}

template <int R>
void productsOf(const float* v, const TiledConvFilter& filter, std::size_t in_c, std::size_t out_c, float* m) {
    for (int p = 0; p < kPoints; ++p) {
        const float* vp = v + static_cast<std::size_t>(p) * kChunk * in_c;
        float* mp = m + static_cast<std::size_t>(p) * kChunk * out_c;
        std::size_t o = 0;
        for (; o + 32 <= out_c; o += 32) productBlock<R, 2>(vp, filter.point(p) + o, in_c, out_c, mp + o);
        if (o < out_c) productBlock<R, 1>(vp, filter.point(p) + o, in_c, out_c, mp + o);
    }
}

void products(int count, const float* v, const TiledConvFilter& filter, std::size_t in_c, std::size_t out_c, float* m) {
    switch (count) {
        case 1: return productsOf<1>(v, filter, in_c, out_c, m);
        case 2: return productsOf<2>(v, filter, in_c, out_c, m);
        case 3: return productsOf<3>(v, filter, in_c, out_c, m);
        case 4: return productsOf<4>(v, filter, in_c, out_c, m);
        case 5: return productsOf<5>(v, filter, in_c, out_c, m);
        case 6: return productsOf<6>(v, filter, in_c, out_c, m);
        case 7: return productsOf<7>(v, filter, in_c, out_c, m);
        default: return productsOf<8>(v, filter, in_c, out_c, m);
    }
}

// Output pixels of tiles [tx0, tx0 + count) from their products [point][kChunk][out_c].
void transformOutputs(const TileRow& row, int tx0, int count, const float* m, const float* bias) {
    const WindowConvGeometry& g = row.g;
    const std::size_t out_c = static_cast<std::size_t>(g.out_c);
    const __m512 lo = _mm512_set1_ps(g.clamp_min), hi = _mm512_set1_ps(g.clamp_max);
    for (int r = 0; r < count; ++r) {
        const int x0 = (tx0 + r) * kTile;
        for (std::size_t c = 0; c < out_c; c += 16) {
            __m512 d[kPoints], t[kIn * kTile], y[kTile * kTile];
            for (int p = 0; p < kPoints; ++p)
                d[p] = _mm512_loadu_ps(m + (static_cast<std::size_t>(p) * kChunk + r) * out_c + c);
            for (int q = 0; q < kIn; ++q) applyMatrix<kTile, kIn>(winograd::kAT4003, d + q, kIn, t + q, kIn);
            for (int u = 0; u < kTile; ++u) applyMatrix<kTile, kIn>(winograd::kAT4003, t + u * kIn, 1, y + u * kTile, 1);
            const __m512 b = _mm512_loadu_ps(bias + c);
            for (int u = 0; u < kTile; ++u) {
                const int oy = row.ty * kTile + u;
                if (oy < row.y_begin || oy >= row.y_stop) continue;
                for (int q = 0; q < kTile && x0 + q < g.out_w; ++q) {
                    const __m512 value = _mm512_min_ps(_mm512_max_ps(_mm512_add_ps(y[u * kTile + q], b), lo), hi);
                    _mm512_storeu_ps(row.out_image + (static_cast<std::size_t>(oy) * g.out_w + x0 + q) * out_c + c, value);
                }
            }
        }
    }
}

}  // namespace

void tiledConvolve(const WindowConvGeometry& g, const float* input, const TiledConvFilter& filter, float* output,
                   std::size_t row_begin, std::size_t row_end) {
    const std::size_t in_c = static_cast<std::size_t>(g.in_c), out_c = static_cast<std::size_t>(g.out_c);
    VULTEX_THREAD_EXIT_DESTROYED(thread_local std::vector<float> v, m;)
    v.resize(kPoints * kChunk * in_c);
    m.resize(kPoints * kChunk * out_c);
    const int tiles_w = (g.out_w + kTile - 1) / kTile;
    for (std::size_t at = row_begin; at < row_end;) {
        const int n = static_cast<int>(at / static_cast<std::size_t>(g.out_h));
        const int y = static_cast<int>(at % static_cast<std::size_t>(g.out_h));
        const int ty = y / kTile;
        const int stop = static_cast<int>(std::min<std::size_t>({static_cast<std::size_t>(g.out_h),
                                                                  static_cast<std::size_t>(ty + 1) * kTile,
                                                                  y + (row_end - at)}));
        const TileRow row{g, input + pixelOffset(g, n, 0, 0), output + outputOffset(g, n, 0, 0), ty, y, stop};
        for (int tx0 = 0; tx0 < tiles_w; tx0 += kChunk) {
            const int count = std::min(kChunk, tiles_w - tx0);
            transformInputs(row, tx0, count, v.data());
            products(count, v.data(), filter, in_c, out_c, m.data());
            transformOutputs(row, tx0, count, m.data(), filter.bias());
        }
        at += static_cast<std::size_t>(stop - y);
    }
}

}  // namespace qel::cnn::kernels::avx512

#pragma GCC pop_options
