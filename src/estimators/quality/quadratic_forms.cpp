/*
 * Holds the plain loop version of the quadratic form sums and chooses between it and the AVX-512
 * one, once, on the first request.
 */
#include "estimators/quality/quadratic_forms.h"

#include "cnn/cpu_features.h"

namespace qel::quality {

void gatherRowsScalar(const float* lower, std::size_t n, const float* ds, std::size_t count, float* belows,
                      float* diagonals) {
    for (std::size_t i = 0; i < n; ++i) {
        // Rows 0 to i - 1 hold 1 + 2 + .. + i floats, so row 3 starts at 6.
        const float* __restrict m = lower + i * (i + 1) / 2;
        for (std::size_t f = 0; f < count; ++f) {
            const float di = ds[f * n + i];
            float* __restrict below = belows + f * n;
            for (std::size_t j = 0; j < i; ++j) below[j] += di * m[j];
            diagonals[f] += di * di * m[i];
        }
    }
}

GatherRows fastestGatherRows() {
    static const GatherRows chosen = cnn::hasAvx512() ? gatherRowsAvx512 : gatherRowsScalar;
    return chosen;
}

}  // namespace qel::quality
