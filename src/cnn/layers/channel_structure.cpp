/*
 * Loads three weightless layers from a network stream and runs them on tensors whose channels lie
 * together for each pixel. Each constructor reads the sizes first, then the layer's own integers
 * if it has them, and checks them against each other; the forward methods rely on those checks.
 * DepthSum hands its loop to a kernel, while Narrow and View move the floats themselves.
 */
#include "cnn/layers/channel_structure.h"

#include "cnn/checks.h"
#include "cnn/layers/kernels/channel_kernels.h"
#include "utils/binaryio/binaryio.h"
#include "utils/rassert/error.h"

#include <algorithm>

namespace qel::cnn::meat_simd128 {

using utils::binaryio::loadIntBin;

DepthSum::DepthSum(utils::binaryio::bifstream& stream, int version) {
    read_sizes(stream);
    _k = loadIntBin(stream);
    QEL_ASSERT(_k >= 2, 0x00000000);
    if (version == 2) {
        _sum_l = loadIntBin(stream);
        _copy_l = loadIntBin(stream);
        QEL_ASSERT(_sum_l > 0, 0x00000000);
        QEL_ASSERT(_copy_l >= 0, 0x00000000);
    } else {
        // With 16 output channels and _k = 3, the checks below demand 48 input channels.
        _sum_l = std::int64_t(output_size().channels);
        _copy_l = 0;
    }
    // The AVX2 kernel finishes each group in steps of four floats, so another length would make it
    // run past the group's end.
    QEL_ASSERT(_sum_l % 4 == 0, 0x00000000);
    QEL_ASSERT(_copy_l % 4 == 0, 0x00000000);
    QEL_ASSERT(input_size().rows == output_size().rows, 0x00000000);
    QEL_ASSERT(input_size().cols == output_size().cols, 0x00000000);
    // 64-bit fields: the products of int32 values from the file cannot overflow.
    QEL_ASSERT(input_size().channels == size_t(_sum_l * _k + _copy_l), 0x00000000);
    QEL_ASSERT(output_size().channels == size_t(_sum_l + _copy_l), 0x00000000);
}

void DepthSum::forward_impl(const Tensor& input, Tensor& output, Workspace* workspace) const {
    output.resize(_output_size, workspace);
    kernels::depthSum(input.data(), output.data(), input.size().rows * input.size().cols, std::size_t(_k),
                      std::size_t(_sum_l), std::size_t(_copy_l));
}

Narrow::Narrow(utils::binaryio::bifstream& stream) {
    read_sizes(stream);
    _offset = loadIntBin(stream);
    _length = loadIntBin(stream);
    // Negative values must be stopped here, as the casts to std::uint64_t below would turn them
    // into huge counts.
    QEL_ASSERT(_offset >= 0 && _length >= 0, 0x4d1e8a37);
    QEL_ASSERT(input_size().rows == output_size().cols && input_size().cols == output_size().rows, 0x83be4309);
    QEL_CNN_ASSERT_AS(output_size().channels == std::uint64_t(_length), "output_size().channels == _length",
                      0xa90b4603);
    QEL_CNN_ASSERT_AS(input_size().channels >= std::uint64_t(_length + _offset),
                      "input_size().channels >= _length + _offset", 0x65d6f242);
    QEL_ASSERT(_offset % 4 == 0, 0xb1733925);
    QEL_ASSERT(_length % 4 == 0, 0x8c9d0e9f);
    QEL_ASSERT(input_size().channels % 4 == 0, 0xc1644476);
}

void Narrow::forward_impl(const Tensor& input, Tensor& output, Workspace* workspace) const {
    output.resize(_output_size, workspace);
    const std::uint64_t pixels = input.size().rows * input.size().cols;
    const std::uint64_t channels = input.size().channels;
    // Points at the first wanted channel of pixel 0; stepping by the full input channel count
    // keeps that offset in each pixel. With 8 channels, _offset 4 and _length 4, floats 4 to 7, 12
    // to 15 and so on are copied.
    const float* source = input.data() + _offset;
    float* target = output.data();
    for (std::uint64_t p = 0; p < pixels; ++p, source += channels, target += _length)
        std::copy_n(source, _length, target);
}

View::View(utils::binaryio::bifstream& stream) {
    read_sizes(stream);
    QEL_ASSERT(input_size().total() == output_size().total(), 0x00000000);
}

void View::forward_impl(const Tensor& input, Tensor& output, Workspace* workspace) const {
    output.resize(_output_size, workspace);
    const Size& in = input.size();
    if (in == _output_size) {
        std::copy_n(input.data(), in.total(), output.data());
        return;
    }
    // Totals are bounded far below 2^31 when sizes are read, so 32-bit indices hold.
    const std::int32_t c_out = std::int32_t(_output_size.channels);
    const std::int32_t r_out = std::int32_t(_output_size.rows);
    const std::int32_t k_out = std::int32_t(_output_size.cols);
    const std::int32_t c_in = std::int32_t(in.channels);
    const std::int32_t r_in = std::int32_t(in.rows);
    const std::int32_t k_in = std::int32_t(in.cols);
    const float* source = input.data();
    float* target = output.data();
    // The loops follow the output's memory order, channels innermost, so target just advances.
    // Both totals are equal, so whenever the body runs the input sizes it divides by are not zero.
    for (std::int32_t r = 0; r < r_out; ++r) {
        for (std::int32_t k = 0; k < k_out; ++k) {
            for (std::int32_t c = 0; c < c_out; ++c) {
                // l is the element's planar index, counted by channel, then row, then column; the
                // next three lines split it by the input's shape. From 2 channels of 1 x 3 to 6
                // channels of 1 x 1, output channel 4 has l = 4, giving ci = 1, ri = 0, ki = 1 and
                // source index 3.
                const std::int32_t l = c * (r_out * k_out) + r * k_out + k;
                const std::int32_t ci = l / (k_in * r_in);
                const std::int32_t ri = (l / k_in) % r_in;
                const std::int32_t ki = l % k_in;
                *target++ = source[(ri * k_in + ki) * c_in + ci];
            }
        }
    }
}

}  // namespace qel::cnn::meat_simd128
