#pragma once
// exp of each value of a flat array, for kernels that leave the rounding free (the .tflite
// interpreter's softmax). `scalar` is std::exp, the reference; `avx512` is within 2 units in
// the last place of it for results of at least FLT_MIN, and within 2^-149 below (NaN stays
// NaN, overflow gives infinity); the unqualified function picks one at run time. `in` and
// `out` may be the same array.
#include <cstddef>

namespace qel::cnn::kernels {

namespace scalar {
void expValues(const float* in, float* out, std::size_t count);
}
namespace avx512 {
void expValues(const float* in, float* out, std::size_t count);
}
void expValues(const float* in, float* out, std::size_t count);

}  // namespace qel::cnn::kernels
