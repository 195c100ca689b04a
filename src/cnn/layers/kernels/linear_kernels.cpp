/*
 * Computes fully connected layers and prepares their weights. The constructor settles the layout
 * once from the processor and the input count, and the unqualified call follows that recorded
 * choice, so the vector kernel meets only paired weights and the scalar one only row-major
 * weights.
 */
#include "cnn/layers/kernels/linear_kernels.h"

#include "cnn/cpu_features.h"

#include <algorithm>
#include <cmath>

namespace qel::cnn::kernels {

namespace scalar {

void linear(const float* weights, const float* bias, const float* x, float* y, std::size_t input_n,
            std::size_t output_n) {
    for (std::size_t j = 0; j < output_n; ++j) {
        const float* w = weights + j * input_n;
        if (input_n % 4 == 0) {
            // Four separate sums mirror the lanes of a vector register; adding in another order
            // would round differently. For input_n 8, lane 1 takes k = 1 and then 5.
            float lanes[4] = {0.f, 0.f, 0.f, 0.f};
            for (std::size_t k = 0; k < input_n; k += 4)
                for (std::size_t l = 0; l < 4; ++l) lanes[l] = std::fma(w[k + l], x[k + l], lanes[l]);
            y[j] = bias[j] + ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3]));
        } else {
            float sum = bias[j];
            for (std::size_t k = 0; k < input_n; ++k) sum = std::fma(w[k], x[k], sum);
            y[j] = sum;
        }
    }
}

}  // namespace scalar

LinearWeights::LinearWeights(const float* row_major, std::size_t input_n, std::size_t output_n)
    : input_n_(input_n), output_n_(output_n), paired_(hasAvx2Fma() && input_n % 4 == 0) {
    if (!paired_) {
        values_ = alignedZeros(input_n * output_n);
        std::copy(row_major, row_major + input_n * output_n, values_.get());
        return;
    }
    // Rounds the row count up to even: 19 outputs get room for 20 rows.
    values_ = alignedZeros((output_n + 1) / 2 * 2 * input_n);
    float* out = values_.get();
    // Rows [first, first + 2 * pairs) interleaved step by step.
    auto group = [&](std::size_t first, std::size_t pairs) {
        // `out` advances even for a row past the end, leaving that row's four places at zero and
        // the later steps in position.
        for (std::size_t k = 0; k < input_n; k += 4)
            for (std::size_t row = first; row < first + 2 * pairs; ++row, out += 4)
                if (row < output_n)
                    for (std::size_t l = 0; l < 4; ++l) out[l] = row_major[row * input_n + k + l];
    };
    std::size_t j = 0;
    // 19 outputs give one group of rows 0 to 15, then the pairs 16-17 and 18 with its padding row.
    // The vector kernel walks the same sequence, so both must change together.
    for (; j + 2 * kGroupPairs <= output_n; j += 2 * kGroupPairs) group(j, kGroupPairs);
    for (; j < output_n; j += 2) group(j, 1);
}

void linear(const LinearWeights& weights, const float* bias, const float* x, float* y) {
    if (weights.paired())
        avx2::linear(weights, bias, x, y);
    else
        scalar::linear(weights.data(), bias, x, y, weights.inputs(), weights.outputs());
}

}  // namespace qel::cnn::kernels
