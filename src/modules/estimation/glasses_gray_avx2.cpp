// AVX2 gray rows: eight pixels a step, four in each 128-bit half, their channels spread into
// 16-bit lanes and summed with the reference's weights by pairs (the same integers).
#include <immintrin.h>

#include "modules/estimation/glasses_gray.h"

#define QEL_AVX2 __attribute__((target("avx2")))

namespace qel::modules::glasses_gray {

QEL_AVX2 void grayRowAvx2(const unsigned char* rgb, int width, unsigned char* gray) {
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
        const __m256i levels = _mm256_srli_epi32(sums, 15);
        const __m256i words = _mm256_packus_epi32(levels, levels);
        const __m256i bytes = _mm256_packus_epi16(words, words);
        const int low = _mm_cvtsi128_si32(_mm256_castsi256_si128(bytes));
        const int high = _mm_cvtsi128_si32(_mm256_extracti128_si256(bytes, 1));
        __builtin_memcpy(gray + x, &low, 4);
        __builtin_memcpy(gray + x + 4, &high, 4);
    }
    grayRowScalar(rgb + 3 * x, width - x, gray + x);
}

}  // namespace qel::modules::glasses_gray
