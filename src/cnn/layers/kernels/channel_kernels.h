#pragma once
// Channel-group kernels. `scalar` is the reference; `avx2` gives the same bits on
// processors with AVX2; the unqualified function picks one at run time.
#include <cstddef>

namespace qel::cnn::kernels {

// Per pixel: output[j] = sum over groups g (in order) of input[g * sum_l + j] for j < sum_l,
// then output[sum_l + j] = input[k * sum_l + j] for j < copy_l. sum_l and copy_l are
// multiples of 4.
#define QEL_CHANNEL_KERNELS \
    void depthSum(const float* input, float* output, std::size_t pixels, std::size_t k, std::size_t sum_l, \
                  std::size_t copy_l);

namespace scalar {
QEL_CHANNEL_KERNELS
}
namespace avx2 {
QEL_CHANNEL_KERNELS
}
QEL_CHANNEL_KERNELS

#undef QEL_CHANNEL_KERNELS

}  // namespace qel::cnn::kernels
