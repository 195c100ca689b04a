/*
 * Loads a convolution layer from a stream and runs it by one of two routes. The constructor reads
 * sizes, paddings, strides, weights and bias in record order, validates them, reorders the weights
 * and asks chooseTileSize whether to build the tiled engine. If it does, the reordered weights are
 * dropped and forward_impl hands its work to the engine; otherwise forward_impl checks the
 * expected output size and calls the direct routine with the kept weights.
 */
#include "cnn/convolution/spatial_convolution.h"

#include <algorithm>

#include "cnn/checks.h"
#include "cnn/convolution/direct_convolution.h"
#include "cnn/convolution/tile_choice.h"
#include "cnn/records.h"
#include "utils/binaryio/binaryio.h"
#include "utils/rassert/error.h"

namespace qel::cnn::meat_simd128 {

namespace {

// Paddings beyond this cannot come from a real network; it keeps the size arithmetic small.
constexpr std::int64_t kMaxPadding = std::int64_t{1} << 24;

// Output side of the direct routine; the padded side must hold the kernel.
std::uint64_t directSide(std::uint64_t input, std::uint64_t padding, std::uint64_t kernel, std::uint64_t stride) {
    // For an input of 224, padding 1, kernel 3 and stride 2 this is (224 + 2 - 3) / 2 + 1 = 112.
    // The arithmetic is unsigned, so a kernel larger than the padded input would wrap.
    return (input + 2 * padding - kernel) / stride + 1;
}

}  // namespace

using utils::binaryio::loadIntBin;

SpatialConvolution::SpatialConvolution(utils::binaryio::bifstream& stream, RuntimeSettings settings,
                                       bool one_padding) {
    read_sizes(stream);
    _input_channels = _input_size.channels;
    _output_channels = _output_size.channels;
    const std::int64_t rows_padding = loadIntBin(stream);
    // The second value is read only when the record has it; reading it regardless would shift
    // every later field of the stream.
    const std::int64_t cols_padding = one_padding ? rows_padding : std::int64_t(loadIntBin(stream));
    const std::int64_t d_row = loadIntBin(stream);
    const std::int64_t d_col = loadIntBin(stream);
    // A negative value turns into a huge one here, but the signed locals are range-checked below
    // before the members are used.
    _rows_padding = std::size_t(rows_padding);
    _cols_padding = std::size_t(cols_padding);
    _d_row = std::size_t(d_row);
    _d_col = std::size_t(d_col);

    std::vector<std::int64_t> kernels_sizes;
    std::vector<std::int64_t> bias_sizes;
    std::vector<float> kernels;
    const int kernels_check = loadTorchTensor(stream, kernels_sizes, kernels);
    const int bias_check = loadTorchTensor(stream, bias_sizes, _kernels_bias);

    QEL_CNN_ASSERT_AS(d_row > 0, "_d_row > 0", 0x00000000);
    QEL_CNN_ASSERT_AS(d_col > 0, "_d_col > 0", 0x00000000);
    QEL_ASSERT(kernels_sizes.size() == 4, 0x00000000);
    QEL_CNN_ASSERT_AS(std::uint64_t(kernels_sizes[0]) == _output_channels, "kernels_sizes[0] == _output_channels",
                      0x00000000);
    QEL_CNN_ASSERT_AS(std::uint64_t(kernels_sizes[1]) == _input_channels, "kernels_sizes[1] == _input_channels",
                      0x00000000);
    _kernel_rows = std::size_t(kernels_sizes[2]);
    _kernel_cols = std::size_t(kernels_sizes[3]);
    QEL_ASSERT(bias_sizes.size() == 1, 0x00000000);
    QEL_CNN_ASSERT_AS(std::uint64_t(bias_sizes[0]) == _output_channels, "bias_sizes[0] == _output_channels",
                      0x00000000);
    QEL_ASSERT(rows_padding >= 0 && rows_padding <= kMaxPadding, 0x2b74e95a);
    QEL_ASSERT(cols_padding >= 0 && cols_padding <= kMaxPadding, 0x91d0c6b8);

    mix_hash(kernels_check);
    mix_hash(bias_check);

    // [C_out][C_in][kh][kw] -> [kh][kw][C_out][C_in]
    const std::size_t ci = _input_channels, co = _output_channels, kh = _kernel_rows, kw = _kernel_cols;
    // Puts the input channels innermost, so that a dot product over them reads contiguous weights.
    // With co = 16, ci = 8 and a 3 x 3 kernel, the weight o = 2, i = 3, r = 1, c = 2 moves from
    // index 176 to ((1 * 3 + 2) * 16 + 2) * 8 + 3 = 659.
    std::vector<float> reordered(kernels.size());
    for (std::size_t o = 0; o < co; ++o)
        for (std::size_t i = 0; i < ci; ++i)
            for (std::size_t r = 0; r < kh; ++r)
                for (std::size_t c = 0; c < kw; ++c)
                    reordered[((r * kw + c) * co + o) * ci + i] = kernels[((o * ci + i) * kh + r) * kw + c];
    const Size _kernels_buffer_size{ci * co, kh, kw};
    _kernels_buffer.resize(_kernels_buffer_size);
    QEL_ASSERT(kernels.size() == _kernels_buffer_size.total(), 0x00000000);
    std::copy(reordered.begin(), reordered.end(), _kernels_buffer.data());

    const ConvolutionShape shape{ci, _input_size.rows, _input_size.cols, _output_size.rows, _output_size.cols,
                                 _rows_padding, _cols_padding, kh, kw, _d_row, _d_col};
    // A tile size of 0 leaves _mfa empty, which is what selects the direct routine later. Passing
    // the row padding alone is enough, because a nonzero size is returned only for equal paddings.
    if (const int tile = chooseTileSize(shape, settings.full_memory)) {
        _mfa = cv::makePtr<MFAConvolution>(tile, _input_size, _output_size, std::int64_t(_rows_padding),
                                           _kernels_buffer, _kernels_bias);
        // Must come after the engine is built, since its constructor reads these weights to make
        // its transformed copies. The bias stays in both objects.
        _kernels_buffer = Tensor();
    }
}

void SpatialConvolution::forward_impl(const Tensor& input, Tensor& output, Workspace* workspace) const {
    // Holds for both routes; the engine also compares the rows and columns with the sizes it was
    // built for.
    QEL_ASSERT(input.size().channels == _input_channels, 0x00000000);
    if (_mfa) {
        _mfa->forward(workspace, input, output);
        return;
    }
    // A declared output size the routine cannot produce fails as the module's output check would,
    // but before the routine allocates for the computed size; the routine's channel checks come first.
    const Size& in = input.size();
    // The first two conditions keep the subtraction in directSide from wrapping. If the padded
    // input is smaller than the kernel, the comparison is skipped and the call goes on to
    // directConvolution.
    if (in.rows + 2 * _rows_padding >= _kernel_rows && in.cols + 2 * _cols_padding >= _kernel_cols &&
        Size{_output_channels, directSide(in.rows, _rows_padding, _kernel_rows, _d_row),
             directSide(in.cols, _cols_padding, _kernel_cols, _d_col)} != _output_size) {
        checkDirectChannels(_input_channels, _output_channels);
        utils::rassert::failAssertion("output.size() == _output_size", 0x00000000);
    }
    directConvolution(workspace, _input_channels, _output_channels, input, _rows_padding, _cols_padding,
                      _kernel_rows, _kernel_cols, _d_row, _d_col, _kernels_buffer.data(), _kernels_bias, output);
}

}  // namespace qel::cnn::meat_simd128
