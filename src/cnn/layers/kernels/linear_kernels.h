#pragma once
// Fully connected kernel: y[j] = bias[j] + sum_k W[j][k] * x[k], W row-major
// (output_n rows of input_n weights). With input_n a multiple of 4 the products are
// accumulated with fused multiply-adds in four lanes (lane l takes k = l mod 4, in
// increasing k) and y[j] = bias[j] + ((lane0 + lane1) + (lane2 + lane3)); otherwise they are
// added to bias[j] one by one with fused multiply-adds in increasing k.
// `scalar` is the reference on row-major weights; `avx2` gives the same bits on weights
// regrouped once by `LinearWeights`; the unqualified one picks.
#include "cnn/layers/kernels/aligned_buffer.h"

#include <cstddef>

namespace qel::cnn::kernels {

namespace scalar {
void linear(const float* weights, const float* bias, const float* x, float* y, std::size_t input_n,
            std::size_t output_n);
}  // namespace scalar

// The weights in the form the running processor's kernel reads: for the vector kernel (AVX2
// and input_n a multiple of 4) rows in pairs (a zero row after an odd last one), a pair's step
// k being [even row's weights k..k+3, odd row's weights k..k+3]; groups of kGroupPairs pairs
// are stored step by step ([input_n / 4][pair][8]) so the kernel reads one sequential stream,
// the pairs after the last whole group one after the other. Else row-major.
class LinearWeights {
public:
    static constexpr std::size_t kGroupPairs = 8;

    LinearWeights() = default;
    LinearWeights(const float* row_major, std::size_t input_n, std::size_t output_n);
    std::size_t inputs() const { return input_n_; }
    std::size_t outputs() const { return output_n_; }
    bool paired() const { return paired_; }
    const float* data() const { return values_.get(); }

private:
    std::size_t input_n_ = 0, output_n_ = 0;
    bool paired_ = false;
    AlignedBuffer values_;
};

namespace avx2 {
// Paired weights only.
void linear(const LinearWeights& weights, const float* bias, const float* x, float* y);
}  // namespace avx2

void linear(const LinearWeights& weights, const float* bias, const float* x, float* y);

}  // namespace qel::cnn::kernels
