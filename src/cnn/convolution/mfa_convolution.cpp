/*
 * Runs a convolution in a transformed domain, tile by tile. The constructor checks the layer's
 * sizes, binds the three transform members to one supported pair of tile and kernel size, and
 * transforms the kernels of each output channel once. After that, forward transforms the input,
 * multiplies it with the stored kernels and transforms the products back, adding no state to the
 * object. The size _tn, the side of the transformed planes, links the stages: each one produces or
 * expects tensors of that side.
 */
#include "cnn/convolution/mfa_convolution.h"

#include "cnn/checks.h"
#include "utils/rassert/error.h"

namespace qel::cnn::meat_simd128 {

using detail::bestSimdLevel;

MFAConvolution::MFAConvolution(int m, const Size& input_size, const Size& output_size, std::int64_t padding,
                               const Tensor& kernels_buffer, const std::vector<float>& bias)
    : _input_channels(std::int32_t(input_size.channels)),
      _output_channels(std::int32_t(output_size.channels)),
      _input_n(std::int32_t(input_size.rows)),
      _output_n(std::int32_t(output_size.rows)),
      _padding(std::int32_t(padding)),
      _k(std::int32_t(kernels_buffer.size().rows)),
      _out_tile_size(m),
      _kernels_bias(bias) {
    // Derived in 64 bits: the values only matter once the checks below have passed.
    _in_tile_size = std::int32_t(std::int64_t(m) + _k - 1);
    // Rounds up, so a last partial tile still counts. For m = 4, _k = 3 and _output_n = 30 this
    // gives (3 + 30) / 4 = 8 tiles of input side 6, hence _tn = 48.
    _tiles = std::int32_t((std::int64_t(m) - 1 + _output_n) / m);
    _tn = std::int32_t(std::int64_t(_tiles) * _in_tile_size);

    QEL_ASSERT(_input_channels > 0, 0x00000000);
    QEL_ASSERT(_output_channels > 0, 0x00000000);
    QEL_ASSERT(_input_n > 0, 0x00000000);
    QEL_ASSERT(_output_n > 0, 0x00000000);
    QEL_ASSERT(_k > 0, 0x00000000);
    QEL_ASSERT(_input_channels % 8 == 0, 0x00000000);
    QEL_ASSERT(_output_channels % 8 == 0, 0x00000000);
    QEL_ASSERT(_padding >= 0, 0x00000000);
    // Comparing the 64-bit sizes with the narrowed members also catches a size that did not
    // survive the conversion to 32 bits.
    QEL_ASSERT(input_size.rows == (size_t) _input_n, 0x00000000);
    QEL_ASSERT(input_size.cols == (size_t) _input_n, 0x00000000);
    QEL_ASSERT(output_size.cols == (size_t) _output_n, 0x00000000);
    QEL_ASSERT(output_size.rows == (size_t) _output_n, 0x00000000);
    QEL_ASSERT(kernels_buffer.size().rows == (size_t) _k, 0x00000000);
    QEL_ASSERT(kernels_buffer.size().cols == (size_t) _k, 0x00000000);
    QEL_ASSERT(kernels_buffer.size().channels == (size_t) _input_channels * _output_channels, 0x00000000);
    QEL_ASSERT(_kernels_bias.size() == (size_t) _output_channels, 0x00000000);
    // With stride 1 the output side follows from the other sizes: an input of 32 with padding 1
    // and a 3 x 3 kernel must declare 32 + 2 - 3 + 1 = 32.
    QEL_CNN_ASSERT_AS(std::int64_t(_output_n) == (std::int64_t(_input_n) + 2 * std::int64_t(_padding) - _k) / 1 + 1,
                      "_output_n == (_input_n + 2 * _padding - _k) / 1 + 1", 0x00000000);

    // The key packs both parameters into one number, so m = 6 with a kernel side of 3 is 6003. The
    // third template argument has to be m + _k - 1, here 8, because checkConfiguration compares it
    // with _in_tile_size.
    switch (1000 * std::int64_t(m) + _k) {
        case 4003:
            _transform_kernel = &MFAConvolution::transformKernelFor<4, 3, 6>;
            _transform_input = &MFAConvolution::transformInputFor<4, 3, 6>;
            _transform_output = &MFAConvolution::transformOutputFor<4, 3, 6>;
            break;
        case 6003:
            _transform_kernel = &MFAConvolution::transformKernelFor<6, 3, 8>;
            _transform_input = &MFAConvolution::transformInputFor<6, 3, 8>;
            _transform_output = &MFAConvolution::transformOutputFor<6, 3, 8>;
            break;
        case 4005:
            _transform_kernel = &MFAConvolution::transformKernelFor<4, 5, 8>;
            _transform_input = &MFAConvolution::transformInputFor<4, 5, 8>;
            _transform_output = &MFAConvolution::transformOutputFor<4, 5, 8>;
            break;
        default:
            QEL_ERROR(0xd8fe01b1, "unsupported MFA params");
    }
    // This has to be set before the loop below, since transformKernelFor dereferences _config.
    _config = winograd::findConfig(1000 * m + _k);

    const std::size_t ci = std::size_t(_input_channels), co = std::size_t(_output_channels), k = std::size_t(_k);
    const float* weights = kernels_buffer.data();
    // The vector gets its full length before any data pointer is taken, so it never reallocates
    // while _tkernel_data points into its tensors.
    _tkernels.resize(co);
    for (std::size_t oc = 0; oc < co; ++oc) {
        Tensor kernel;
        kernel.resize({ci, k, k});
        // Gathers one output channel from weights ordered tap, output channel, input channel. With
        // co = 16 and ci = 8, tap 2 of oc = 5 at i = 3 is read from (2 * 16 + 5) * 8 + 3 = 299 and
        // written to 2 * 8 + 3 = 19.
        for (std::size_t tap = 0; tap < k * k; ++tap)
            for (std::size_t i = 0; i < ci; ++i) kernel.data()[tap * ci + i] = weights[(tap * co + oc) * ci + i];
        transformKernel(kernel, _tkernels[oc]);
        QEL_ASSERT(_tkernels[oc].size().rows == (size_t) _in_tile_size, 0x00000000);
        QEL_ASSERT(_tkernels[oc].size().cols == (size_t) _in_tile_size, 0x00000000);
        QEL_ASSERT(_tkernels[oc].size().channels == (size_t) _input_channels, 0x00000000);
        _tkernel_data.push_back(_tkernels[oc].data());
    }
}

detail::WinogradGeometry MFAConvolution::geometry() const {
    return {_config, std::size_t(_input_channels), std::size_t(_output_channels), _input_n, _output_n, _padding,
            _tiles, _tn};
}

template <int OUT_TILE, int K, int IN_TILE>
void MFAConvolution::checkConfiguration() const {
    // A member function bound to the wrong case of the constructor's switch fails here, before it
    // touches any tensor.
    constexpr int k__ = K, out_tile_size__ = OUT_TILE, in_tile_size__ = IN_TILE;
    QEL_ASSERT(_k == k__, 0x00000000);
    QEL_ASSERT(_out_tile_size == out_tile_size__, 0x00000000);
    QEL_ASSERT(_in_tile_size == in_tile_size__, 0x00000000);
}

template <int OUT_TILE, int K, int IN_TILE>
void MFAConvolution::transformKernelFor(const Tensor& kernel, Tensor& tkernel) const {
    checkConfiguration<OUT_TILE, K, IN_TILE>();
    QEL_ASSERT(kernel.size().rows == (size_t) _k, 0x00000000);
    QEL_ASSERT(kernel.size().cols == (size_t) _k, 0x00000000);
    // The raw transform gets bare pointers and no output size, so the target has to be sized
    // first; the input and output transforms follow the same order.
    tkernel.resize({kernel.size().channels, IN_TILE, IN_TILE});
    detail::transformKernelRaw(*_config, kernel.size().channels, kernel.data(), tkernel.data());
}

template <int OUT_TILE, int K, int IN_TILE>
void MFAConvolution::transformInputFor(Workspace* workspace, const Tensor& data, Tensor& tdata) const {
    checkConfiguration<OUT_TILE, K, IN_TILE>();
    // Only the rows are compared here; forward has already compared the columns and channels.
    QEL_CNN_ASSERT_AS(data.size().rows == std::uint64_t(_input_n), "data.size().rows == _input_n", 0x00000000);
    tdata.resize({data.size().channels, std::uint64_t(_tn), std::uint64_t(_tn)}, workspace);
    detail::transformInputRaw(bestSimdLevel(), geometry(), data.data(), tdata.data());
}

template <int OUT_TILE, int K, int IN_TILE>
void MFAConvolution::transformOutputFor(Workspace* workspace, const Tensor& tdata, Tensor& output) const {
    checkConfiguration<OUT_TILE, K, IN_TILE>();
    QEL_CNN_ASSERT_AS(tdata.size().rows == std::uint64_t(_tn), "tdata.size().rows == _tn", 0x00000000);
    QEL_CNN_ASSERT_AS(tdata.size().cols == std::uint64_t(_tn), "tdata.size().cols == _tn", 0x00000000);
    // The output has the layer's true side, not _tiles * m: for a side of 30 and m = 4 the tiles
    // span 32, and the last two rows and columns have no place in it.
    output.resize({tdata.size().channels, std::uint64_t(_output_n), std::uint64_t(_output_n)}, workspace);
    // The bias enters only at this stage; the products are formed without it.
    detail::transformOutputRaw(bestSimdLevel(), geometry(), tdata.data(), _kernels_bias.data(), output.data());
}

void MFAConvolution::forward(Workspace* workspace, const Tensor& input, Tensor& output) const {
    QEL_ASSERT(input.size().channels == (size_t) _input_channels, 0x00000000);
    QEL_ASSERT(input.size().rows == (size_t) _input_n, 0x00000000);
    QEL_ASSERT(input.size().cols == (size_t) _input_n, 0x00000000);
    // The intermediate tensors are locals, so concurrent calls share nothing but the read-only
    // members.
    Tensor tinput;
    transformInput(workspace, input, tinput);
    QEL_ASSERT(tinput.size().channels == (size_t) _input_channels, 0x00000000);
    QEL_ASSERT(tinput.size().rows == (size_t) _tn, 0x00000000);
    QEL_ASSERT(tinput.size().cols == (size_t) _tn, 0x00000000);
    Tensor product;
    // The channel count changes here: the product has one plane per output channel, each with the
    // same side _tn as the transformed input.
    product.resize({std::uint64_t(_output_channels), std::uint64_t(_tn), std::uint64_t(_tn)}, workspace);
    detail::productsRaw(bestSimdLevel(), geometry(), tinput.data(), _tkernel_data.data(), product.data());
    transformOutput(workspace, product, output);
    QEL_ASSERT(output.size().rows == (size_t) _output_n, 0x00000000);
    QEL_ASSERT(output.size().cols == (size_t) _output_n, 0x00000000);
    QEL_ASSERT(output.size().channels == (size_t) _output_channels, 0x00000000);
}

}  // namespace qel::cnn::meat_simd128
