/*
 * Runs element-wise kernels eight floats at a time with AVX2 and FMA. The flat-array kernels take
 * whole vectors first and finish the last values one by one, while the per-channel ones go through
 * a shared loop that hands each block its offset into the slopes, scales or shifts. The
 * two-operand kernel turns its run-time operation into a template argument, then pairs `b` with
 * one period of `a` after another. Nothing here checks the processor, so a caller must know that
 * it has AVX2 and FMA.
 */
#include "cnn/layers/kernels/elementwise_kernels.h"

#include <immintrin.h>

// Enables the instructions function by function, so the file needs no special compiler flags. A
// lambda's body is a function of its own, which is why the lambdas below repeat it.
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
        // With 12 channels, `wide` runs at c = 0 and `narrow` at c = 8; `c` also indexes the
        // per-channel parameters, which restart at 0 for each pixel.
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
    // Takes the up to 7 values after the last whole vector: for count 19, indices 16 to 18.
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
            // One of the two parts is zero for an ordinary number: with slope 0.25, x = -2 gives 0
            // + 0.25 * -2 = -0.5, and x = 3 gives 3 + 0.25 * 0 = 3. With zero as first operand,
            // min and max both return x when it is NaN, so NaN carries through.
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
            // Fused, so product and sum are rounded once; a separate multiply and add could differ
            // from the reference in the last bit.
            _mm256_storeu_ps(v, _mm256_fmadd_ps(_mm256_loadu_ps(v), _mm256_loadu_ps(scales + c),
                                                _mm256_loadu_ps(shifts + c)));
        },
        [&](float* v, std::size_t c) QEL_AVX2 {
            _mm_storeu_ps(v, _mm_fmadd_ps(_mm_loadu_ps(v), _mm_loadu_ps(scales + c), _mm_loadu_ps(shifts + c)));
        });
}

// max(lo, v) and min(hi, v) return v when v is NaN, as the scalar comparisons do.
QEL_AVX2 void clamp(const float* in, float* out, std::size_t count, float lo, float hi) {
    const __m256 low = _mm256_set1_ps(lo), high = _mm256_set1_ps(hi);
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8)
        _mm256_storeu_ps(out + i, _mm256_min_ps(high, _mm256_max_ps(low, _mm256_loadu_ps(in + i))));
    // The remaining 0 to 7 values go to the reference form, which sees a shorter array starting at
    // i.
    scalar::clamp(in + i, out + i, count - i, lo, hi);
}

namespace {

// `kOp` is a compile-time constant, so each instance comes down to a single operation; the code
// after the four tests serves kPreluSelect.
template <BinaryOp kOp>
QEL_AVX2 inline __m256 applyOp(__m256 x, __m256 y) {
    if (kOp == BinaryOp::kAdd) return _mm256_add_ps(x, y);
    if (kOp == BinaryOp::kSub) return _mm256_sub_ps(x, y);
    if (kOp == BinaryOp::kMul) return _mm256_mul_ps(x, y);
    if (kOp == BinaryOp::kDiv) return _mm256_div_ps(x, y);
    // x >= 0 ? x : x * y; an unordered comparison (NaN) takes the product, as the scalar form.
    return _mm256_blendv_ps(_mm256_mul_ps(x, y), x, _mm256_cmp_ps(x, _mm256_setzero_ps(), _CMP_GE_OQ));
}

template <BinaryOp kOp>
QEL_AVX2 void binaryClampedAs(const float* a, const float* b, std::size_t b_period, float* out, std::size_t count,
                              float lo, float hi) {
    const __m256 low = _mm256_set1_ps(lo), high = _mm256_set1_ps(hi);
    // b_period must be at least 1, or `start` would not advance. Whole periods are processed, so a
    // count that is not a multiple of it would run past the end. For count 20 and period 10, each
    // of the two rounds takes one vector of 8 and leaves 2 values.
    for (std::size_t start = 0; start < count; start += b_period) {
        std::size_t i = 0;
        for (; i + 8 <= b_period; i += 8) {
            const __m256 v = applyOp<kOp>(_mm256_loadu_ps(a + start + i), _mm256_loadu_ps(b + i));
            _mm256_storeu_ps(out + start + i, _mm256_min_ps(high, _mm256_max_ps(low, v)));
        }
        // The rest of the period is passed as both period and count, so the scalar form goes
        // through b + i just once without wrapping.
        if (i < b_period) scalar::binaryClamped(kOp, a + start + i, b + i, b_period - i, out + start + i, b_period - i, lo, hi);
    }
}

}  // namespace

void binaryClamped(BinaryOp op, const float* a, const float* b, std::size_t b_period, float* out, std::size_t count,
                   float lo, float hi) {
    // `kind` carries the operation in its type, so the choice is made once per call and not inside
    // the loops.
    withBinaryOp(op, [&](auto kind) { binaryClampedAs<decltype(kind)::value>(a, b, b_period, out, count, lo, hi); });
}

}  // namespace qel::cnn::kernels::avx2
