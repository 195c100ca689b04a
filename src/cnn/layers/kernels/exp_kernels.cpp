/*
 * Computes exp over a flat array one value at a time with std::exp, and routes unqualified calls
 * to the AVX-512 kernel when hasAvx512() allows it.
 */
#include "cnn/layers/kernels/exp_kernels.h"

#include "cnn/cpu_features.h"

#include <cmath>

namespace qel::cnn::kernels {

namespace scalar {
void expValues(const float* in, float* out, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) out[i] = std::exp(in[i]);
}
}  // namespace scalar

void expValues(const float* in, float* out, std::size_t count) {
    if (hasAvx512())
        avx512::expValues(in, out, count);
    else
        scalar::expValues(in, out, count);
}

}  // namespace qel::cnn::kernels
