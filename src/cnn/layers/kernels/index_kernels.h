#pragma once
// Index and conversion kernels of the ONNX plan's ArgMax and Cast. `scalar` is the reference;
// `avx2` gives the same results on processors with AVX2. The unqualified functions pick one
// at run time.
#include <cstddef>
#include <cstdint>

namespace qel::cnn::kernels {

#define QEL_INDEX_KERNELS                                                                          \
    /* Values laid out [outer][axis][inner]: out[o * inner + i] = the first k whose value is the  \
       largest along the axis (a NaN is never larger; axis at least 1) */                          \
    void argMax(const float* in, std::size_t outer, std::size_t axis, std::size_t inner, std::int64_t* out); \
    /* out[i] = in[i] rounded to the nearest float */                                              \
    void int64ToFloat(const std::int64_t* in, float* out, std::size_t count);

namespace scalar {
QEL_INDEX_KERNELS
}
namespace avx2 {
QEL_INDEX_KERNELS
}
QEL_INDEX_KERNELS

#undef QEL_INDEX_KERNELS

}  // namespace qel::cnn::kernels
