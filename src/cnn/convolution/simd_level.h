#pragma once
// Which code path a convolution kernel runs: the scalar reference or the AVX2/FMA one.
#include "cnn/cpu_features.h"

namespace qel::cnn::meat_simd128::detail {

enum class SimdLevel { Scalar, Avx2Fma };

// The fastest level this processor runs.
inline SimdLevel bestSimdLevel() { return hasAvx2Fma() ? SimdLevel::Avx2Fma : SimdLevel::Scalar; }

}  // namespace qel::cnn::meat_simd128::detail
