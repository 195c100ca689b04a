/*
 * Accumulates a two-sided matrix transform of one tile directly into the output vectors, so those
 * must not overlap the taps still to be read.
 */
#include "cnn/convolution/transform_tile.h"

#include <cmath>

namespace qel::cnn::meat_simd128::detail {

void transformTile(std::size_t count, const float* L, int r_out, int r_in, const float* const* taps,
                   float* const* outputs, const float* init, const int* order) {
    for (int uv = 0; uv < r_out * r_out; ++uv)
        if (float* out = outputs[uv])
            for (std::size_t l = 0; l < count; ++l) out[l] = init ? init[l] : 0.f;
    // The caller's order fixes the sequence of roundings, and so the exact bits of each sum.
    for (int k = 0; k < r_in * r_in; ++k) {
        const int st = order[k];
        const float* tap = taps[st];
        if (!tap) continue;
        const int s = st / r_in, t = st % r_in;
        for (int u = 0; u < r_out; ++u)
            for (int v = 0; v < r_out; ++v) {
                float* out = outputs[u * r_out + v];
                if (!out) continue;
                // With kBT6, u = v = 0 and tap (2, 2), this is -5 * -5 = 25.
                const float coef = L[u * r_in + s] * L[v * r_in + t];
                for (std::size_t l = 0; l < count; ++l) out[l] = std::fma(coef, tap[l], out[l]);
            }
    }
}

}  // namespace qel::cnn::meat_simd128::detail
