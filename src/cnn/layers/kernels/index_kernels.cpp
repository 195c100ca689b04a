/*
 * Finds the index of the largest value along one axis and converts 64-bit integers to floats with
 * plain loops, and sends each unqualified call to the AVX2 form or to these loops.
 */
#include "cnn/layers/kernels/index_kernels.h"

#include "cnn/cpu_features.h"

namespace qel::cnn::kernels {

namespace scalar {

void argMax(const float* in, std::size_t outer, std::size_t axis, std::size_t inner, std::int64_t* out) {
    for (std::size_t o = 0; o < outer; ++o) {
        for (std::size_t i = 0; i < inner; ++i) {
            // Neighbours along the axis lie `inner` apart: with axis 3 and inner 4, o = 1 and i =
            // 2 start at 14 and read 14, 18 and 22.
            const float* values = in + o * axis * inner + i;
            std::size_t best = 0;
            // A NaN at k = 0 keeps index 0, since no comparison with it succeeds.
            for (std::size_t k = 1; k < axis; ++k)
                if (values[k * inner] > values[best * inner]) best = k;
            out[o * inner + i] = static_cast<std::int64_t>(best);
        }
    }
}

void int64ToFloat(const std::int64_t* in, float* out, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<float>(in[i]);
}

}  // namespace scalar

void argMax(const float* in, std::size_t outer, std::size_t axis, std::size_t inner, std::int64_t* out) {
    hasAvx2Fma() ? avx2::argMax(in, outer, axis, inner, out) : scalar::argMax(in, outer, axis, inner, out);
}

void int64ToFloat(const std::int64_t* in, float* out, std::size_t count) {
    hasAvx2Fma() ? avx2::int64ToFloat(in, out, count) : scalar::int64ToFloat(in, out, count);
}

}  // namespace qel::cnn::kernels
