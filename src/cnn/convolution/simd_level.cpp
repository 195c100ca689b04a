/*
 * Asks the processor for AVX2 and FMA once, on the first call; later calls return the stored
 * level, and the static's initialisation is thread-safe.
 */
#include "cnn/convolution/simd_level.h"

namespace qel::cnn::meat_simd128::detail {

SimdLevel bestSimdLevel() {
    static const SimdLevel level = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") ? SimdLevel::Avx2Fma
                                                                                : SimdLevel::Scalar;
    }();
    return level;
}

}  // namespace qel::cnn::meat_simd128::detail
