// AVX2 kernels of the glasses band: gray rows and the levels written three times.
#include <immintrin.h>

#include "modules/estimation/glasses_rows.h"

#define QEL_AVX2 __attribute__((target("avx2")))

namespace qel::modules::glasses_rows {

namespace {

// Eight pixels a step, four in each 128-bit half, their channels spread into 16-bit lanes and
// summed with the reference's weights by pairs (the same integers).
QEL_AVX2 void grayAvx2(const unsigned char* rgb, int width, float* gray) {
    // Per half: red and green of its four pixels as pairs, then blue beside a zero.
    const __m256i red_green = _mm256_setr_epi8(0, -1, 1, -1, 3, -1, 4, -1, 6, -1, 7, -1, 9, -1, 10, -1,  //
                                               0, -1, 1, -1, 3, -1, 4, -1, 6, -1, 7, -1, 9, -1, 10, -1);
    const __m256i blue = _mm256_setr_epi8(2, -1, -1, -1, 5, -1, -1, -1, 8, -1, -1, -1, 11, -1, -1, -1,  //
                                          2, -1, -1, -1, 5, -1, -1, -1, 8, -1, -1, -1, 11, -1, -1, -1);
    const __m256i red_green_weights = _mm256_set1_epi32((19235 << 16) | 9798);
    const __m256i blue_weight = _mm256_set1_epi32(3735);
    const __m256i half = _mm256_set1_epi32(1 << 14);
    int x = 0;
    // Each step reads 28 bytes from its first pixel: at least two pixels must follow its eight.
    for (; x + 10 <= width; x += 8) {
        const unsigned char* p = rgb + 3 * x;
        const __m256i pixels = _mm256_inserti128_si256(
            _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))),
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 12)), 1);
        const __m256i sums = _mm256_add_epi32(
            _mm256_add_epi32(_mm256_madd_epi16(_mm256_shuffle_epi8(pixels, red_green), red_green_weights),
                             _mm256_madd_epi16(_mm256_shuffle_epi8(pixels, blue), blue_weight)),
            half);
        _mm256_storeu_ps(gray + x, _mm256_cvtepi32_ps(_mm256_srli_epi32(sums, 15)));
    }
    scalarKernels().gray(rgb + 3 * x, width - x, gray + x);
}

// Four levels make three vectors.
QEL_AVX2 void tripleAvx2(const float* levels, std::size_t count, float shift, float scale, float* out) {
    const __m128 shifts = _mm_set1_ps(shift), scales = _mm_set1_ps(scale);
    std::size_t k = 0;
    for (; k + 4 <= count; k += 4, out += 12) {
        const __m128 v = _mm_add_ps(shifts, _mm_mul_ps(scales, _mm_loadu_ps(levels + k)));
        _mm_storeu_ps(out, _mm_shuffle_ps(v, v, _MM_SHUFFLE(1, 0, 0, 0)));
        _mm_storeu_ps(out + 4, _mm_shuffle_ps(v, v, _MM_SHUFFLE(2, 2, 1, 1)));
        _mm_storeu_ps(out + 8, _mm_shuffle_ps(v, v, _MM_SHUFFLE(3, 3, 3, 2)));
    }
    scalarKernels().triple(levels + k, count - k, shift, scale, out);
}

}  // namespace

Kernels avx2Kernels() {
    Kernels kernels = scalarKernels();
    kernels.gray = grayAvx2;
    kernels.triple = tripleAvx2;
    return kernels;
}

}  // namespace qel::modules::glasses_rows
