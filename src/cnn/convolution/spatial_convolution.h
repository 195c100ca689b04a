#pragma once
// The two-dimensional convolution layer: C_in -> C_out channels, kh x kw kernels, zero padding,
// vertical and horizontal strides, one bias per output channel, no activation. While loading it
// decides once between the tiled engine (MFAConvolution) and the direct routine; with the
// engine it keeps only the engine's transformed kernels.
//
// Thread-safety: read-only after construction; forward may run on several threads at once,
// each with its own tensors and workspace.
#include <cstddef>
#include <vector>

#include <opencv2/core/cvstd_wrapper.hpp>

#include "cnn/convolution/mfa_convolution.h"
#include "cnn/module.h"
#include "config/runtime_settings.h"

namespace qel::cnn::meat_simd128 {

class SpatialConvolution : public Module {
public:
    // Reads the record after the type tag; `one_padding`: the record carries one padding value
    // for rows and columns.
    SpatialConvolution(utils::binaryio::bifstream& stream, RuntimeSettings settings, bool one_padding);

    bool hasTiledEngine() const { return !_mfa.empty(); }
    // The weights in the layer's order; empty once the tiled engine exists.
    const Tensor& kernelsBuffer() const { return _kernels_buffer; }

protected:
    void forward_impl(const Tensor& input, Tensor& output, Workspace* workspace) const override;

private:
    std::size_t _input_channels = 0;
    std::size_t _output_channels = 0;
    std::size_t _rows_padding = 0;
    std::size_t _cols_padding = 0;
    std::size_t _kernel_rows = 0;
    std::size_t _kernel_cols = 0;
    std::size_t _d_row = 0;
    std::size_t _d_col = 0;
    // Declared so that the engine is released first, then the bias and the weights.
    Tensor _kernels_buffer;
    std::vector<float> _kernels_bias;
    cv::Ptr<MFAConvolution> _mfa;
};

}  // namespace qel::cnn::meat_simd128
