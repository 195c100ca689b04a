/*
 * Computes element-wise operations on float arrays, with plain scalar loops and, under the same
 * names, dispatchers that choose between them and the avx2 versions on each call. Arrays with
 * channels are walked pixel by pixel, the weight index restarting at 0 for each pixel. The scalar
 * binaryClamped turns its run-time operation into a template argument before the loop starts.
 */
#include "cnn/layers/kernels/elementwise_kernels.h"

#include "cnn/cpu_features.h"

#include <cmath>

namespace qel::cnn::kernels {

namespace scalar {

void relu(float* values, std::size_t count) {
    // The comparison is false for NaN and -0.0, so both pass through unchanged.
    for (std::size_t i = 0; i < count; ++i) values[i] = values[i] < 0.f ? 0.f : values[i];
}

void mulConstant(float* values, std::size_t count, float constant) {
    for (std::size_t i = 0; i < count; ++i) values[i] = constant * values[i];
}

void prelu(float* values, std::size_t pixels, std::size_t channels, const float* slopes) {
    for (std::size_t p = 0; p < pixels; ++p, values += channels) {
        for (std::size_t c = 0; c < channels; ++c) {
            const float x = values[c];
            // Splits x into a part of at least zero and a part of at most zero, so that only the
            // second is scaled: x = -2 with slope 0.25 gives 0 + -0.5. A NaN lands in both parts
            // and stays NaN.
            const float positive = x < 0.f ? 0.f : x;
            const float negative = 0.f < x ? 0.f : x;
            const float scaled = slopes[c] * negative;
            values[c] = positive + scaled;
        }
    }
}

void batchNormalization(float* values, std::size_t pixels, std::size_t channels, const float* scales,
                        const float* shifts) {
    // std::fma rounds once; a separate multiply and add could differ in the last bit.
    for (std::size_t p = 0; p < pixels; ++p, values += channels)
        for (std::size_t c = 0; c < channels; ++c) values[c] = std::fma(values[c], scales[c], shifts[c]);
}

void clamp(const float* in, float* out, std::size_t count, float lo, float hi) {
    for (std::size_t i = 0; i < count; ++i) {
        // NaN fails both comparisons and comes out as NaN. Where lo exceeds hi, the second test
        // wins and the result is hi.
        const float v = in[i] < lo ? lo : in[i];
        out[i] = hi < v ? hi : v;
    }
}

namespace {

// kOp is a compile-time constant, so the choice of operation in the inner loop can be settled
// during compilation.
template <BinaryOp kOp>
void binaryClampedAs(const float* a, const float* b, std::size_t b_period, float* out, std::size_t count, float lo,
                     float hi) {
    // b repeats every b_period values: with count = 8 and b_period = 4, b[1] meets a[1] and a[5].
    // The inner loop runs in full each time, so count must be a multiple of b_period, and b_period
    // must not be 0, or start would never advance.
    for (std::size_t start = 0; start < count; start += b_period)
        for (std::size_t i = 0; i < b_period; ++i) {
            const float x = a[start + i], y = b[i];
            // An operation other than the four named takes the last branch: x where it is at least
            // 0, else x * y.
            float v = kOp == BinaryOp::kAdd   ? x + y
                      : kOp == BinaryOp::kSub ? x - y
                      : kOp == BinaryOp::kMul ? x * y
                      : kOp == BinaryOp::kDiv ? x / y
                                              : (x >= 0.f ? x : x * y);
            v = v < lo ? lo : v;
            out[start + i] = hi < v ? hi : v;
        }
}

}  // namespace

void binaryClamped(BinaryOp op, const float* a, const float* b, std::size_t b_period, float* out, std::size_t count,
                   float lo, float hi) {
    // The lambda's argument carries the operation in its type as ::value, which selects the
    // instantiation.
    withBinaryOp(op, [&](auto kind) { binaryClampedAs<decltype(kind)::value>(a, b, b_period, out, count, lo, hi); });
}

}  // namespace scalar

// The choice is made once per call, ahead of the loops, so its cost does not grow with count.
void relu(float* values, std::size_t count) {
    hasAvx2Fma() ? avx2::relu(values, count) : scalar::relu(values, count);
}

void mulConstant(float* values, std::size_t count, float constant) {
    hasAvx2Fma() ? avx2::mulConstant(values, count, constant) : scalar::mulConstant(values, count, constant);
}

void prelu(float* values, std::size_t pixels, std::size_t channels, const float* slopes) {
    hasAvx2Fma() ? avx2::prelu(values, pixels, channels, slopes)
                 : scalar::prelu(values, pixels, channels, slopes);
}

void batchNormalization(float* values, std::size_t pixels, std::size_t channels, const float* scales,
                        const float* shifts) {
    hasAvx2Fma() ? avx2::batchNormalization(values, pixels, channels, scales, shifts)
                 : scalar::batchNormalization(values, pixels, channels, scales, shifts);
}

void clamp(const float* in, float* out, std::size_t count, float lo, float hi) {
    hasAvx2Fma() ? avx2::clamp(in, out, count, lo, hi) : scalar::clamp(in, out, count, lo, hi);
}

void binaryClamped(BinaryOp op, const float* a, const float* b, std::size_t b_period, float* out, std::size_t count,
                   float lo, float hi) {
    hasAvx2Fma() ? avx2::binaryClamped(op, a, b, b_period, out, count, lo, hi)
                 : scalar::binaryClamped(op, a, b, b_period, out, count, lo, hi);
}

}  // namespace qel::cnn::kernels
