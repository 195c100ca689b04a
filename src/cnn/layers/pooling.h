#pragma once
// Window pooling layers: each output value is the maximum (SpatialMaxPooling) or the mean
// over the full window area (SpatialAveragePooling) of one channel over one window; window
// positions in the padding are skipped. Read-only after construction; safe to run from
// several threads on different tensors.
#include "cnn/layers/kernels/pooling_kernels.h"
#include "cnn/module.h"

namespace qel::cnn::meat_simd128 {

class SpatialPooling : public Module {
protected:
    // `padded`: the record carries the row and column padding before the window.
    SpatialPooling(utils::binaryio::bifstream& stream, bool padded);

    // Checks the input against the window and the channel rule, resizes the output to the
    // computed size (failing first when it differs from the stored output size).
    void prepareOutput(const Tensor& input, Tensor& output, Workspace* workspace) const;

    std::int64_t _pad_row = 0;
    std::int64_t _pad_col = 0;
    std::int64_t _kernel_rows = 0;
    std::int64_t _kernel_cols = 0;
    std::int64_t _d_row = 0;
    std::int64_t _d_col = 0;

    kernels::PoolingWindow window() const;
};

class SpatialMaxPooling : public SpatialPooling {
public:
    SpatialMaxPooling(utils::binaryio::bifstream& stream, bool padded);

protected:
    void forward_impl(const Tensor& input, Tensor& output, Workspace* workspace) const override;
};

class SpatialAveragePooling : public SpatialPooling {
public:
    SpatialAveragePooling(utils::binaryio::bifstream& stream, bool padded);

protected:
    void forward_impl(const Tensor& input, Tensor& output, Workspace* workspace) const override;
};

}  // namespace qel::cnn::meat_simd128
