// The AVX-512 kernel of the ULD networks' input: sixteen pixels a step, their 48 levels made
// values in the order they lie, then each pixel's first and third value swapped across the
// three registers; the last pixels by the scalar kernel.
#include <immintrin.h>

#include "detector/uld/uld_input_kernels.h"

#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,avx512dq,avx512vl,avx2,fma")
// GCC 12 takes the undefined source of the unmasked intrinsics for uninitialised.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

namespace qel::detector {

namespace {

// The values of sixteen levels: (v - 127) / 128, the division a product by 2^-7 (exact).
inline __m512 valuesOf16(const std::uint8_t* levels) {
    const __m512 v = _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(levels))));
    return _mm512_mul_ps(_mm512_sub_ps(v, _mm512_set1_ps(127.0f)), _mm512_set1_ps(1.0f / 128.0f));
}

// Value o of the 48 written takes level o + 2 - 2 (o mod 3) of the 48 read (blue and red
// change places); `first` is the first value of a register, `base` the first level of the
// two registers it is picked from.
inline __m512i swapIndices(int first, int base) {
    alignas(64) int lanes[16];
    for (int l = 0; l < 16; ++l) {
        const int o = first + l;
        lanes[l] = (o + 2 - 2 * (o % 3) - base) & 31;
    }
    return _mm512_load_si512(lanes);
}

}  // namespace

void uldInputRowAvx512(const std::uint8_t* bgr, int pixels, float* values) {
    const __m512i first = swapIndices(0, 0), middle = swapIndices(16, 16), middle_low = swapIndices(16, 0),
                  last = swapIndices(32, 16);
    // Of values 16 to 31 only value 17 comes from the first register (level 15).
    constexpr __mmask16 kFromFirst = 0x0002;
    int k = 0;
    for (; k + 16 <= pixels; k += 16, bgr += 48, values += 48) {
        const __m512 a = valuesOf16(bgr), b = valuesOf16(bgr + 16), c = valuesOf16(bgr + 32);
        _mm512_storeu_ps(values, _mm512_permutex2var_ps(a, first, b));
        _mm512_storeu_ps(values + 16,
                         _mm512_mask_permutexvar_ps(_mm512_permutex2var_ps(b, middle, c), kFromFirst, middle_low, a));
        _mm512_storeu_ps(values + 32, _mm512_permutex2var_ps(b, last, c));
    }
    uldInputRowScalar(bgr, pixels - k, values);
}

}  // namespace qel::detector

#pragma GCC pop_options
