/*
 * Computes squared distances between feature arrays, passing packed values to a shared byte kernel
 * and summing floats in a plain loop.
 */
#include "modules/recognition/distance_kernels.h"

#include <cmath>
#include <cstddef>

#include "recognizer/template_kernels.h"

namespace qel::modules {

std::int32_t int4SquaredL2Distance(const unsigned char* a, const unsigned char* b, std::int32_t count) {
    // Without this, a count such as -3 would become a huge size_t below.
    if (count <= 0) {
        return 0;
    }
    // Widened before adding 1, so the largest count cannot overflow.
    const std::size_t bytes = (static_cast<std::size_t>(count) + 1) / 2;
    return murn::vultex::kernels::int4Distance(a, b, bytes);
}

float squaredL2Distance(const float* a, const float* b, std::int32_t count) {
    float sum = 0.0f;
    for (std::int32_t i = 0; i < count; ++i) {
        const float d = a[i] - b[i];
        sum = std::fma(d, d, sum);
    }
    return sum;
}

}  // namespace qel::modules
