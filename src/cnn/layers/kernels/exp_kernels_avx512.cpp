#include "cnn/layers/kernels/exp_kernels.h"

#include <immintrin.h>

#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,avx512dq,avx512vl,avx2,fma")
// GCC 12 takes the undefined source of the unmasked intrinsics for uninitialised.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace qel::cnn::kernels::avx512 {

namespace {

// exp(x) = 2^n * exp(r), n = round(x / ln 2), r = x - n ln 2 (ln 2 in two parts, so r is
// exact), exp(r) on |r| <= ln 2 / 2 by a degree-6 polynomial; 2^n applied by scalef, which
// gives infinity above the range and subnormals or 0 below it.
inline __m512 expVector(__m512 x) {
    // Beyond these exp is infinity or below half the smallest subnormal; NaN stays (min and max
    // return their second operand when one is NaN).
    x = _mm512_min_ps(_mm512_set1_ps(89.0f), _mm512_max_ps(_mm512_set1_ps(-104.0f), x));
    const __m512 n = _mm512_roundscale_ps(_mm512_mul_ps(x, _mm512_set1_ps(1.44269504088896341f)),
                                          _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m512 r = _mm512_fnmadd_ps(n, _mm512_set1_ps(0.693359375f), x);
    r = _mm512_fnmadd_ps(n, _mm512_set1_ps(-2.12194440e-4f), r);
    __m512 p = _mm512_set1_ps(1.9875691500e-4f);
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.3981999507e-3f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(8.3334519073e-3f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(4.1665795894e-2f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.6666665459e-1f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(5.0000001201e-1f));
    const __m512 r2 = _mm512_mul_ps(r, r);
    p = _mm512_fmadd_ps(p, r2, _mm512_add_ps(r, _mm512_set1_ps(1.0f)));
    return _mm512_scalef_ps(p, n);
}

}  // namespace

void expValues(const float* in, float* out, std::size_t count) {
    std::size_t i = 0;
    for (; i + 16 <= count; i += 16) _mm512_storeu_ps(out + i, expVector(_mm512_loadu_ps(in + i)));
    if (i < count) {
        const __mmask16 mask = static_cast<__mmask16>((1u << (count - i)) - 1u);
        _mm512_mask_storeu_ps(out + i, mask, expVector(_mm512_maskz_loadu_ps(mask, in + i)));
    }
}

}  // namespace qel::cnn::kernels::avx512

#pragma GCC pop_options
