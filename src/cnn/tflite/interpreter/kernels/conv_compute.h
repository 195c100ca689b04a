#pragma once
// Float convolutions over NHWC tensors: a scalar reference and AVX2/FMA paths chosen at run
// time. The reference is the definition; the vector paths differ from it only by rounding.
// Each computes the output rows [row_begin, row_end) of the batches' rows taken in order
// (row n * out_h + y), so that threads may share one convolution.
#include "cnn/tflite/interpreter/kernels/options.h"
#include "cnn/tflite/interpreter/tensor.h"

namespace qel::tflite::kernels {

struct ConvGeometry {
    int batches = 1;
    int in_h = 0, in_w = 0, in_c = 0;
    int out_h = 0, out_w = 0, out_c = 0;
    int filter_h = 0, filter_w = 0;
    int stride_h = 1, stride_w = 1;
    int dilation_h = 1, dilation_w = 1;
    int pad_top = 0, pad_left = 0;
    ActivationRange activation{};
};

bool hasAvx2Fma();

// Output rows of all batches: batches * out_h.
inline std::size_t outputRows(const ConvGeometry& g) { return static_cast<std::size_t>(g.batches) * g.out_h; }

// filter [out_c][filter_h][filter_w][in_c]; bias [out_c] or null.
void convolveReference(const ConvGeometry& g, const float* input, const float* filter, const float* bias, float* output,
                       std::size_t row_begin, std::size_t row_end);

// The filter regrouped for the vector kernel: blocks of 16 output channels, each block laid
// out as [filter_h * filter_w * in_c][16], channels past out_c zero; the bias padded likewise.
class PackedFilter {
public:
    static constexpr int kBlock = 16;
    PackedFilter(const ConvGeometry& g, const float* filter, const float* bias);
    int blocks() const { return blocks_; }
    const float* block(int b) const {
        return static_cast<const float*>(weights_.data()) + static_cast<std::size_t>(b) * depth_ * kBlock;
    }
    const float* bias(int b) const { return static_cast<const float*>(bias_.data()) + static_cast<std::size_t>(b) * kBlock; }

private:
    int blocks_;
    std::size_t depth_;
    AlignedBytes weights_;
    AlignedBytes bias_;
};

void convolveAvx2(const ConvGeometry& g, const float* input, const PackedFilter& filter, float* output,
                  std::size_t row_begin, std::size_t row_end);

// filter [1][filter_h][filter_w][out_c]; output channel o reads input channel o / multiplier.
void depthwiseReference(const ConvGeometry& g, int multiplier, const float* input, const float* filter,
                        const float* bias, float* output, std::size_t row_begin, std::size_t row_end);
// Multiplier 1 only.
void depthwiseAvx2(const ConvGeometry& g, const float* input, const float* filter, const float* bias, float* output,
                   std::size_t row_begin, std::size_t row_end);

}  // namespace qel::tflite::kernels
