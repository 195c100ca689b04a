#include "cnn/layers/kernels/elementwise_kernels.h"

#include <immintrin.h>

#define QEL_AVX2 __attribute__((target("avx2,fma")))

namespace qel::cnn::kernels::avx2 {

namespace {

// Applies `wide` to 8 channels and `narrow` to 4 channels at a time over every pixel;
// channel counts are multiples of 4.
template <typename Wide, typename Narrow>
QEL_AVX2 inline void forChannelBlocks(float* values, std::size_t pixels, std::size_t channels, Wide wide,
                                      Narrow narrow) {
    for (std::size_t p = 0; p < pixels; ++p, values += channels) {
        std::size_t c = 0;
        for (; c + 8 <= channels; c += 8) wide(values + c, c);
        for (; c + 4 <= channels; c += 4) narrow(values + c, c);
    }
}

}  // namespace

QEL_AVX2 void relu(float* values, std::size_t count) {
    const __m256 zero = _mm256_setzero_ps();
    std::size_t i = 0;
    // max(0, x) returns x unless 0 > x, as the scalar form does (NaN and -0 stay).
    for (; i + 8 <= count; i += 8) _mm256_storeu_ps(values + i, _mm256_max_ps(zero, _mm256_loadu_ps(values + i)));
    for (; i < count; ++i) values[i] = values[i] < 0.f ? 0.f : values[i];
}

QEL_AVX2 void mulConstant(float* values, std::size_t count, float constant) {
    const __m256 factor = _mm256_set1_ps(constant);
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) _mm256_storeu_ps(values + i, _mm256_mul_ps(factor, _mm256_loadu_ps(values + i)));
    for (; i < count; ++i) values[i] = constant * values[i];
}

QEL_AVX2 void prelu(float* values, std::size_t pixels, std::size_t channels, const float* slopes) {
    forChannelBlocks(
        values, pixels, channels,
        [&](float* v, std::size_t c) QEL_AVX2 {
            const __m256 zero = _mm256_setzero_ps();
            const __m256 x = _mm256_loadu_ps(v);
            const __m256 scaled = _mm256_mul_ps(_mm256_loadu_ps(slopes + c), _mm256_min_ps(zero, x));
            _mm256_storeu_ps(v, _mm256_add_ps(_mm256_max_ps(zero, x), scaled));
        },
        [&](float* v, std::size_t c) QEL_AVX2 {
            const __m128 zero = _mm_setzero_ps();
            const __m128 x = _mm_loadu_ps(v);
            const __m128 scaled = _mm_mul_ps(_mm_loadu_ps(slopes + c), _mm_min_ps(zero, x));
            _mm_storeu_ps(v, _mm_add_ps(_mm_max_ps(zero, x), scaled));
        });
}

QEL_AVX2 void batchNormalization(float* values, std::size_t pixels, std::size_t channels, const float* scales,
                                 const float* shifts) {
    forChannelBlocks(
        values, pixels, channels,
        [&](float* v, std::size_t c) QEL_AVX2 {
            _mm256_storeu_ps(v, _mm256_fmadd_ps(_mm256_loadu_ps(v), _mm256_loadu_ps(scales + c),
                                                _mm256_loadu_ps(shifts + c)));
        },
        [&](float* v, std::size_t c) QEL_AVX2 {
            _mm_storeu_ps(v, _mm_fmadd_ps(_mm_loadu_ps(v), _mm_loadu_ps(scales + c), _mm_loadu_ps(shifts + c)));
        });
}

}  // namespace qel::cnn::kernels::avx2
