#pragma once
// The tiled (Winograd F(m x m, r x r)) engine of one convolution layer: square input and
// output, stride 1, the same zero padding on every side, 3 x 3 or 5 x 5 kernels, channel
// counts that are multiples of 8. The constructor transforms every kernel once; forward runs
// the input transform, the products over the input channels and the output transform.
//
// Thread-safety: read-only after construction; forward may run on several threads at once,
// each with its own tensors and workspace.
#include <cstdint>
#include <vector>

#include "cnn/convolution/simd_level.h"
#include "cnn/convolution/winograd_kernels.h"
#include "cnn/module.h"

namespace qel::cnn::meat_simd128 {

class MFAConvolution {
public:
    // m: output tile size; the sizes are the layer's; kernels_buffer is the layer's weight
    // tensor {C_in * C_out, r, r}; bias has C_out values.
    MFAConvolution(int m, const Size& input_size, const Size& output_size, std::int64_t padding,
                   const Tensor& kernels_buffer, const std::vector<float>& bias);

    void forward(Workspace* workspace, const Tensor& input, Tensor& output) const;

private:
    // The three transforms of the engine's configuration.
    void transformKernel(const Tensor& kernel, Tensor& tkernel) const { (this->*_transform_kernel)(kernel, tkernel); }
    void transformInput(Workspace* workspace, const Tensor& data, Tensor& tdata) const {
        (this->*_transform_input)(workspace, data, tdata);
    }
    void transformOutput(Workspace* workspace, const Tensor& tdata, Tensor& output) const {
        (this->*_transform_output)(workspace, tdata, output);
    }

    template <int OUT_TILE, int K, int IN_TILE>
    void checkConfiguration() const;
    template <int OUT_TILE, int K, int IN_TILE>
    void transformKernelFor(const Tensor& kernel, Tensor& tkernel) const;
    template <int OUT_TILE, int K, int IN_TILE>
    void transformInputFor(Workspace* workspace, const Tensor& data, Tensor& tdata) const;
    template <int OUT_TILE, int K, int IN_TILE>
    void transformOutputFor(Workspace* workspace, const Tensor& tdata, Tensor& output) const;

    detail::WinogradGeometry geometry() const;

    std::int32_t _input_channels = 0;
    std::int32_t _output_channels = 0;
    std::int32_t _input_n = 0;
    std::int32_t _output_n = 0;
    std::int32_t _padding = 0;
    std::int32_t _k = 0;
    std::int32_t _out_tile_size = 0;
    std::int32_t _in_tile_size = 0;
    std::int32_t _tiles = 0;
    std::int32_t _tn = 0;
    std::vector<Tensor> _tkernels;
    std::vector<const float*> _tkernel_data;
    std::vector<float> _kernels_bias;
    const winograd::Config* _config = nullptr;

    void (MFAConvolution::*_transform_kernel)(const Tensor&, Tensor&) const = nullptr;
    void (MFAConvolution::*_transform_input)(Workspace*, const Tensor&, Tensor&) const = nullptr;
    void (MFAConvolution::*_transform_output)(Workspace*, const Tensor&, Tensor&) const = nullptr;
};

}  // namespace qel::cnn::meat_simd128
