#include "cnn/layers/kernels/index_kernels.h"

#include <immintrin.h>

#define QEL_AVX2 __attribute__((target("avx2,fma")))

namespace qel::cnn::kernels::avx2 {

// Eight inner positions at a time: the best value and its index per lane, replaced only by a
// strictly larger value, so the first largest stays (and a NaN never replaces).
QEL_AVX2 void argMax(const float* in, std::size_t outer, std::size_t axis, std::size_t inner, std::int64_t* out) {
    for (std::size_t o = 0; o < outer; ++o) {
        const float* plane = in + o * axis * inner;
        std::int64_t* result = out + o * inner;
        std::size_t i = 0;
        for (; i + 8 <= inner; i += 8) {
            __m256 best = _mm256_loadu_ps(plane + i);
            __m256i index = _mm256_setzero_si256();
            for (std::size_t k = 1; k < axis; ++k) {
                const __m256 v = _mm256_loadu_ps(plane + k * inner + i);
                const __m256 larger = _mm256_cmp_ps(v, best, _CMP_GT_OQ);
                best = _mm256_blendv_ps(best, v, larger);
                index = _mm256_blendv_epi8(index, _mm256_set1_epi32(static_cast<int>(k)), _mm256_castps_si256(larger));
            }
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(result + i),
                                _mm256_cvtepi32_epi64(_mm256_castsi256_si128(index)));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(result + i + 4),
                                _mm256_cvtepi32_epi64(_mm256_extracti128_si256(index, 1)));
        }
        for (; i < inner; ++i) {
            std::size_t best = 0;
            for (std::size_t k = 1; k < axis; ++k)
                if (plane[k * inner + i] > plane[best * inner + i]) best = k;
            result[i] = static_cast<std::int64_t>(best);
        }
    }
}

// Four values at a time while each lies within +-2^51: the integer plus the bits of 1.5 * 2^52
// read as a double is exact, so subtracting 1.5 * 2^52 gives the value as a double, which
// rounds to the nearest float as the direct conversion does. Larger values go one by one.
QEL_AVX2 void int64ToFloat(const std::int64_t* in, float* out, std::size_t count) {
    const __m256i magic_bits = _mm256_set1_epi64x(0x4338000000000000LL);
    const __m256d magic = _mm256_set1_pd(6755399441055744.0);
    const __m256i limit = _mm256_set1_epi64x(std::int64_t{1} << 51);
    const __m256i negative_limit = _mm256_set1_epi64x(-(std::int64_t{1} << 51));
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
        const __m256i outside = _mm256_or_si256(_mm256_cmpgt_epi64(v, limit), _mm256_cmpgt_epi64(negative_limit, v));
        if (!_mm256_testz_si256(outside, outside)) {
            scalar::int64ToFloat(in + i, out + i, 4);
            continue;
        }
        const __m256d exact = _mm256_sub_pd(_mm256_castsi256_pd(_mm256_add_epi64(v, magic_bits)), magic);
        _mm_storeu_ps(out + i, _mm256_cvtpd_ps(exact));
    }
    scalar::int64ToFloat(in + i, out + i, count - i);
}

}  // namespace qel::cnn::kernels::avx2
