#pragma once
// Which code path a convolution kernel runs: the scalar reference or the AVX2/FMA one.

namespace qel::cnn::meat_simd128::detail {

enum class SimdLevel { Scalar, Avx2Fma };

// The fastest level this processor runs (probed once).
SimdLevel bestSimdLevel();

}  // namespace qel::cnn::meat_simd128::detail
