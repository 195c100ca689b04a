#pragma once
// The fully connected layer on {C, 1, 1} vectors: plain (one group) or grouped (the same
// weights applied to consecutive groups of `_input_n` channels). Read-only after
// construction; safe to run from several threads on different tensors.
#include "cnn/layers/kernels/linear_kernels.h"
#include "cnn/module.h"

#include <vector>

namespace qel::cnn::meat_simd128 {

class Linear : public Module {
public:
    Linear(utils::binaryio::bifstream& stream, bool grouped);

protected:
    void forward_impl(const Tensor& input, Tensor& output, Workspace* workspace) const override;

private:
    std::int64_t _input_n = 0;
    std::int64_t _output_n = 0;
    kernels::LinearWeights _weights;
    std::vector<float> _bias;
};

}  // namespace qel::cnn::meat_simd128
