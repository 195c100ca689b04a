#pragma once
// Element-wise kernels over flat value arrays and over pixels of `channels` values.
// `scalar` is the reference; `avx2` gives the same bits on processors with AVX2/FMA.
// The unqualified functions pick one at run time.
#include <cstddef>
#include <type_traits>

namespace qel::cnn::kernels {

// Two-operand operations: a + b, a - b, a * b, a / b, and a >= 0 ? a : a * b (b the slope).
enum class BinaryOp { kAdd, kSub, kMul, kDiv, kPreluSelect };

// Calls run(std::integral_constant<BinaryOp, op>()), the operation as a compile-time constant.
template <class Run>
void withBinaryOp(BinaryOp op, Run run) {
    switch (op) {
    case BinaryOp::kAdd: return run(std::integral_constant<BinaryOp, BinaryOp::kAdd>());
    case BinaryOp::kSub: return run(std::integral_constant<BinaryOp, BinaryOp::kSub>());
    case BinaryOp::kMul: return run(std::integral_constant<BinaryOp, BinaryOp::kMul>());
    case BinaryOp::kDiv: return run(std::integral_constant<BinaryOp, BinaryOp::kDiv>());
    case BinaryOp::kPreluSelect: return run(std::integral_constant<BinaryOp, BinaryOp::kPreluSelect>());
    }
}

#define QEL_ELEMENTWISE_KERNELS                                                              \
    /* x < 0 ? 0 : x */                                                                       \
    void relu(float* values, std::size_t count);                                              \
    void mulConstant(float* values, std::size_t count, float constant);                       \
    /* max(x, 0) + w[c] * min(x, 0), product and sum rounded separately */                    \
    void prelu(float* values, std::size_t pixels, std::size_t channels, const float* slopes);  \
    /* fma(x, scale[c], shift[c]) */                                                          \
    void batchNormalization(float* values, std::size_t pixels, std::size_t channels,          \
                            const float* scales, const float* shifts);                        \
    /* out[i] = min(max(in[i], lo), hi); NaN stays */                                         \
    void clamp(const float* in, float* out, std::size_t count, float lo, float hi);           \
    /* out[i] = clamp(op(a[i], b[i % b_period])); count is a multiple of b_period */           \
    void binaryClamped(BinaryOp op, const float* a, const float* b, std::size_t b_period, float* out, \
                       std::size_t count, float lo, float hi);

namespace scalar {
QEL_ELEMENTWISE_KERNELS
}
namespace avx2 {
QEL_ELEMENTWISE_KERNELS
}
QEL_ELEMENTWISE_KERNELS

#undef QEL_ELEMENTWISE_KERNELS

}  // namespace qel::cnn::kernels
