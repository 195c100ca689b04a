// The AVX-512 kernel of the quality model's quadratic forms: the sums below the diagonal of up
// to 64 columns at a time held in four registers while the rows go by, sixteen sums a step, the
// lanes at and past the diagonal left as they are: each sum gets the scalar kernel's products
// in the scalar kernel's order.
#include <immintrin.h>

#include <algorithm>

#include "estimators/quality/quadratic_forms.h"

#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,avx512dq,avx512vl,avx2,fma")
// GCC 12 takes the undefined source of the unmasked intrinsics for uninitialised.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

namespace qel::quality {

namespace {

constexpr std::size_t kBlockColumns = 64;

// The first `n` lanes, none for n <= 0, all for n >= 16.
inline __mmask16 firstLanes(std::ptrdiff_t n) {
    return n >= 16 ? __mmask16(0xffff) : n <= 0 ? __mmask16(0) : __mmask16((1u << n) - 1u);
}

}  // namespace

void gatherRowsAvx512(const float* lower, std::size_t n, const float* ds, std::size_t count, float* belows,
                      float* diagonals) {
    for (std::size_t f = 0; f < count; ++f) {
        const float* d = ds + f * n;
        for (std::size_t i = 0; i < n; ++i) diagonals[f] += d[i] * d[i] * lower[i * (i + 1) / 2 + i];
    }
    for (std::size_t j0 = 0; j0 < n; j0 += kBlockColumns) {
        const std::ptrdiff_t width = static_cast<std::ptrdiff_t>(std::min(kBlockColumns, n - j0));
        for (std::size_t f = 0; f < count; ++f) {
            const float* d = ds + f * n;
            float* below = belows + f * n + j0;
            __m512 sums[4];
#pragma GCC unroll 4
            for (int b = 0; b < 4; ++b) sums[b] = _mm512_maskz_loadu_ps(firstLanes(width - 16 * b), below + 16 * b);
            for (std::size_t i = j0 + 1; i < n; ++i) {
                const float* m = lower + i * (i + 1) / 2 + j0;
                const __m512 weight = _mm512_set1_ps(d[i]);
                // Columns j0 .. i - 1 of the block.
                const std::ptrdiff_t filled = std::min(width, static_cast<std::ptrdiff_t>(i - j0));
#pragma GCC unroll 4
                for (int b = 0; b < 4; ++b) {
                    const __mmask16 lanes = firstLanes(filled - 16 * b);
                    const __m512 products = _mm512_mul_ps(weight, _mm512_maskz_loadu_ps(lanes, m + 16 * b));
                    sums[b] = _mm512_mask_add_ps(sums[b], lanes, sums[b], products);
                }
            }
#pragma GCC unroll 4
            for (int b = 0; b < 4; ++b) _mm512_mask_storeu_ps(below + 16 * b, firstLanes(width - 16 * b), sums[b]);
        }
    }
}

}  // namespace qel::quality

#pragma GCC pop_options
