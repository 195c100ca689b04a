#pragma once
// Fully connected kernel: y[j] = bias[j] + sum_k W[j][k] * x[k], W row-major
// (output_n rows of input_n weights). With input_n a multiple of 4 the products are
// accumulated with fused multiply-adds in four lanes (lane l takes k = l mod 4, in
// increasing k) and y[j] = bias[j] + ((lane0 + lane1) + (lane2 + lane3)); otherwise they are
// added to bias[j] one by one with fused multiply-adds in increasing k.
// `scalar` is the reference, `avx2` gives the same bits, the unqualified one picks.
#include <cstddef>

namespace qel::cnn::kernels {

#define QEL_LINEAR_KERNELS                                                                        \
    void linear(const float* weights, const float* bias, const float* x, float* y, std::size_t input_n, \
                std::size_t output_n);

namespace scalar {
QEL_LINEAR_KERNELS
}
namespace avx2 {
QEL_LINEAR_KERNELS
}
QEL_LINEAR_KERNELS

#undef QEL_LINEAR_KERNELS

}  // namespace qel::cnn::kernels
