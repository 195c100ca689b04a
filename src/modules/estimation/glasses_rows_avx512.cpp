// AVX-512 row kernels of the glasses band: sixteen values a step, the last step of a row masked.
#include <immintrin.h>

#include <cstdint>

#include "modules/estimation/glasses_rows.h"

#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,avx512dq,avx512vl,avx2,fma")
// GCC 12 takes the undefined source of the unmasked intrinsics for uninitialised.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

namespace qel::modules::glasses_rows {

namespace {

// The first n (at most 16) lanes.
inline __mmask16 firstLanes(int n) { return static_cast<__mmask16>((1u << n) - 1u); }

// Levels `from` to from + 15 of a line of `width` levels, zeros past its end.
inline __m512 lineLevels(const float* line, int width, int from) {
    const int rest = width - from;
    if (rest >= 16) return _mm512_loadu_ps(line + from);
    return rest > 0 ? _mm512_maskz_loadu_ps(firstLanes(rest), line + from) : _mm512_setzero_ps();
}

// The gray levels of up to sixteen pixels, the bytes of `present` read. Their 48 bytes are spread
// to four pixels a 128-bit lane, then, as in the AVX2 kernel, red and green as pairs and blue
// beside a zero in 16-bit lanes, summed with the reference's weights by pairs (the same integers).
inline __m512 grayOf16(const unsigned char* rgb, __mmask64 present) {
    const __m512i spread = _mm512_setr_epi32(0, 1, 2, 3, 3, 4, 5, 6, 6, 7, 8, 9, 9, 10, 11, 12);
    const __m512i red_green = _mm512_broadcast_i32x4(_mm_setr_epi8(0, -1, 1, -1, 3, -1, 4, -1, 6, -1, 7, -1, 9, -1, 10, -1));
    const __m512i blue = _mm512_broadcast_i32x4(_mm_setr_epi8(2, -1, -1, -1, 5, -1, -1, -1, 8, -1, -1, -1, 11, -1, -1, -1));
    const __m512i pixels = _mm512_permutexvar_epi32(spread, _mm512_maskz_loadu_epi8(present, rgb));
    const __m512i sums = _mm512_add_epi32(
        _mm512_add_epi32(_mm512_madd_epi16(_mm512_shuffle_epi8(pixels, red_green), _mm512_set1_epi32((19235 << 16) | 9798)),
                         _mm512_madd_epi16(_mm512_shuffle_epi8(pixels, blue), _mm512_set1_epi32(3735))),
        _mm512_set1_epi32(1 << 14));
    return _mm512_cvtepi32_ps(_mm512_srli_epi32(sums, 15));
}

void grayAvx512(const unsigned char* rgb, int width, float* gray) {
    int x = 0;
    for (; x + 16 <= width; x += 16) _mm512_storeu_ps(gray + x, grayOf16(rgb + 3 * x, (std::uint64_t{1} << 48) - 1u));
    if (x < width) {
        const int n = width - x;
        _mm512_mask_storeu_ps(gray + x, firstLanes(n), grayOf16(rgb + 3 * x, (std::uint64_t{1} << (3 * n)) - 1u));
    }
}

void blendAvx512(const float* a, const float* b, float wa, float wb, int width, float* line) {
    const __m512 weight_a = _mm512_set1_ps(wa), weight_b = _mm512_set1_ps(wb);
    const auto blend = [&](int x, __mmask16 lanes) {
        return _mm512_add_ps(_mm512_mul_ps(weight_a, _mm512_maskz_loadu_ps(lanes, a + x)),
                             _mm512_mul_ps(weight_b, _mm512_maskz_loadu_ps(lanes, b + x)));
    };
    int x = 0;
    // Whole vectors stored unmasked: the resample reads them back at once, which a masked store
    // would hold up until it is written.
    for (; x + 16 <= width; x += 16) _mm512_storeu_ps(line + x, blend(x, 0xffff));
    if (x < width) _mm512_mask_storeu_ps(line + x, firstLanes(width - x), blend(x, firstLanes(width - x)));
}

// Sixteen outputs a step. Where their taps lie within 32 levels from the first output's first tap
// (as they do unless the band is shrunk to less than half), the levels are taken from those 32 by
// permutes; else gathered.
void resampleAvx512(const float* line, int width, const Taps& taps, float* levels) {
    const int count = int(taps.a.size());
    const int *tap_a = taps.a.data(), *tap_b = taps.b.data();
    const float *weight_a = taps.wa.data(), *weight_b = taps.wb.data();
    const __m512i span = _mm512_set1_epi32(32);
    for (int k = 0; k < count; k += 16) {
        const __mmask16 lanes = count - k >= 16 ? __mmask16(0xffff) : firstLanes(count - k);
        const __m512i a = _mm512_maskz_loadu_epi32(lanes, tap_a + k);
        const __m512i b = _mm512_maskz_loadu_epi32(lanes, tap_b + k);
        const int first = tap_a[k];
        const __m512i from = _mm512_set1_epi32(first);
        const __m512i near_a = _mm512_sub_epi32(a, from), near_b = _mm512_sub_epi32(b, from);
        __m512 at_a, at_b;
        if ((_mm512_mask_cmplt_epu32_mask(lanes, near_a, span) & _mm512_mask_cmplt_epu32_mask(lanes, near_b, span)) == lanes) {
            const __m512 low = lineLevels(line, width, first), high = lineLevels(line, width, first + 16);
            at_a = _mm512_permutex2var_ps(low, near_a, high);
            at_b = _mm512_permutex2var_ps(low, near_b, high);
        } else {
            at_a = _mm512_mask_i32gather_ps(_mm512_setzero_ps(), lanes, a, line, 4);
            at_b = _mm512_mask_i32gather_ps(_mm512_setzero_ps(), lanes, b, line, 4);
        }
        const __m512 sum = _mm512_add_ps(_mm512_mul_ps(_mm512_maskz_loadu_ps(lanes, weight_a + k), at_a),
                                         _mm512_mul_ps(_mm512_maskz_loadu_ps(lanes, weight_b + k), at_b));
        _mm512_mask_storeu_ps(levels + k, lanes, sum);
    }
}

// Sixteen levels make three vectors; the rest by the scalar kernel.
void tripleAvx512(const float* levels, std::size_t count, float shift, float scale, float* out) {
    const __m512 shifts = _mm512_set1_ps(shift), scales = _mm512_set1_ps(scale);
    const __m512i first = _mm512_setr_epi32(0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4, 5);
    const __m512i second = _mm512_setr_epi32(5, 5, 6, 6, 6, 7, 7, 7, 8, 8, 8, 9, 9, 9, 10, 10);
    const __m512i third = _mm512_setr_epi32(10, 11, 11, 11, 12, 12, 12, 13, 13, 13, 14, 14, 14, 15, 15, 15);
    std::size_t k = 0;
    for (; k + 16 <= count; k += 16, out += 48) {
        const __m512 v = _mm512_add_ps(shifts, _mm512_mul_ps(scales, _mm512_loadu_ps(levels + k)));
        _mm512_storeu_ps(out, _mm512_permutexvar_ps(first, v));
        _mm512_storeu_ps(out + 16, _mm512_permutexvar_ps(second, v));
        _mm512_storeu_ps(out + 32, _mm512_permutexvar_ps(third, v));
    }
    scalarKernels().triple(levels + k, count - k, shift, scale, out);
}

}  // namespace

Kernels avx512Kernels() { return {grayAvx512, blendAvx512, resampleAvx512, tripleAvx512}; }

}  // namespace qel::modules::glasses_rows

#pragma GCC pop_options
