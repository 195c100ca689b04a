#pragma once
// Layers that reshape or regroup channels without learned weights: DepthSum adds groups of
// channels, Narrow cuts out a channel range, View reshapes in planar order. Read-only after
// construction; safe to run from several threads on different tensors.
#include "cnn/module.h"

namespace qel::cnn::meat_simd128 {

// Per pixel: `_k` groups of `_sum_l` channels added group by group, then `_copy_l` channels
// copied.
class DepthSum : public Module {
public:
    // `version` 1 sums all channels in groups of the output channel count; version 2 reads
    // the group length and the copied tail from the record.
    DepthSum(utils::binaryio::bifstream& stream, int version);

protected:
    void forward_impl(const Tensor& input, Tensor& output, Workspace* workspace) const override;

private:
    std::int64_t _k = 0;
    std::int64_t _sum_l = 0;
    std::int64_t _copy_l = 0;
};

// Channels [_offset, _offset + _length) of every pixel, pixels in memory order; the output's
// rows and cols are the input's swapped.
class Narrow : public Module {
public:
    explicit Narrow(utils::binaryio::bifstream& stream);

protected:
    void forward_impl(const Tensor& input, Tensor& output, Workspace* workspace) const override;

private:
    std::int64_t _offset = 0;
    std::int64_t _length = 0;
};

// Reshape that keeps the channel-major (planar) order of the elements.
class View : public Module {
public:
    explicit View(utils::binaryio::bifstream& stream);

protected:
    void forward_impl(const Tensor& input, Tensor& output, Workspace* workspace) const override;
};

}  // namespace qel::cnn::meat_simd128
