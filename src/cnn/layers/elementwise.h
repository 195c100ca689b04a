#pragma once
// The in-place element-wise layers. Each reads its sizes (input equal to output) and its
// own fields from a network file and rewrites a tensor's values in place. Read-only after
// construction; safe to run from several threads on different tensors.
#include "cnn/module.h"

namespace qel::cnn::meat_simd128 {

// Leaves the values as they are: run through `forward`, returns a copy of its input.
class Copy : public Module {
public:
    explicit Copy(utils::binaryio::bifstream& stream);

protected:
    void inplace_forward_impl(Tensor& input_output) const override;
};

class ReLU : public Module {
public:
    explicit ReLU(utils::binaryio::bifstream& stream);

protected:
    void inplace_forward_impl(Tensor& input_output) const override;
};

class Sigmoid : public Module {
public:
    explicit Sigmoid(utils::binaryio::bifstream& stream);

protected:
    void inplace_forward_impl(Tensor& input_output) const override;
};

// (e^x - e^-x) / (e^x + e^-x); where e^|x| overflows the result is the limit, sign(x).
class Tanh : public Module {
public:
    explicit Tanh(utils::binaryio::bifstream& stream);

protected:
    void inplace_forward_impl(Tensor& input_output) const override;
};

class MulConstant : public Module {
public:
    explicit MulConstant(utils::binaryio::bifstream& stream);

protected:
    void inplace_forward_impl(Tensor& input_output) const override;

private:
    float _constant = 0.f;
};

// One slope per channel for negative values; channel counts must be multiples of 4.
class PReLU : public Module {
public:
    explicit PReLU(utils::binaryio::bifstream& stream);

protected:
    void inplace_forward_impl(Tensor& input_output) const override;

private:
    std::uint64_t _channels = 0;
    Tensor _weights;
};

// fma(x, scale[c], shift[c]) per channel; channel counts must be multiples of 4.
class SpatialBatchNormalization : public Module {
public:
    explicit SpatialBatchNormalization(utils::binaryio::bifstream& stream);

protected:
    void inplace_forward_impl(Tensor& input_output) const override;

private:
    std::uint64_t _channels = 0;
    Tensor _weights;
    Tensor _bias;
};

// Scales each group of `_n` channels of a {C, 1, 1} vector to unit length.
class L2Normalize : public Module {
public:
    // `groups`: the record carries the group length; otherwise all channels form one group.
    L2Normalize(utils::binaryio::bifstream& stream, bool groups);

protected:
    void inplace_forward_impl(Tensor& input_output) const override;

private:
    std::uint64_t _n = 0;
};

}  // namespace qel::cnn::meat_simd128
