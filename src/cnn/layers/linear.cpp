/*
 * Loads a fully connected layer from a model stream and applies it one channel group at a time.
 * The constructor consumes the stream in a fixed order: sizes, the two per-group counts, the
 * weight tensor, then the bias tensor. Each item is checked against those read before it, because
 * the forward pass hands bare pointers to the kernel and relies on these counts matching. Both
 * tensor check values end up in the module hash.
 */
#include "cnn/layers/linear.h"

#include "cnn/checks.h"
#include "cnn/records.h"
#include "utils/binaryio/binaryio.h"
#include "utils/rassert/error.h"

#include <algorithm>

namespace qel::cnn::meat_simd128 {

using utils::binaryio::loadIntBin;

Linear::Linear(utils::binaryio::bifstream& stream, bool grouped) {
    read_sizes(stream);
    QEL_ASSERT(input_size().rows == 1, 0x00000000);
    QEL_ASSERT(input_size().cols == 1, 0x00000000);
    QEL_ASSERT(output_size().rows == 1, 0x00000000);
    QEL_ASSERT(output_size().cols == 1, 0x00000000);
    _input_n = loadIntBin(stream);
    _output_n = loadIntBin(stream);
    // Must come before the unsigned casts below, where -1 would turn into a huge count.
    QEL_ASSERT(_input_n >= 0 && _output_n >= 0, 0x0e4b7d92);
    const std::uint64_t input_n = std::uint64_t(_input_n);
    const std::uint64_t output_n = std::uint64_t(_output_n);
    // Both sides must split into the same number of groups. With 512 input channels and _input_n
    // 128 there are 4 groups, so 256 output channels need _output_n 64. The zero tests come first
    // because they guard the remainder and the divisions.
    if (grouped) {
        QEL_CNN_ASSERT_AS(input_n != 0 && input_size().channels % input_n == 0,
                          "input_size().channels % _input_n == 0", 0x00000000);
        QEL_CNN_ASSERT_AS(output_n != 0 && output_size().channels % output_n == 0,
                          "output_size().channels % _output_n == 0", 0x00000000);
        QEL_CNN_ASSERT_AS(output_size().channels / output_n == input_size().channels / input_n,
                          "output_size().channels / _output_n == input_size().channels / _input_n", 0x00000000);
    } else {
        QEL_CNN_ASSERT_AS(input_size().channels == input_n, "input_size().channels == _input_n", 0x00000000);
        QEL_CNN_ASSERT_AS(output_size().channels == output_n, "output_size().channels == _output_n", 0x00000000);
    }
    std::vector<std::int64_t> weights_sizes;
    std::vector<std::int64_t> bias_sizes;
    std::vector<float> weights;
    const int weights_check = loadTorchTensor(stream, weights_sizes, weights);
    const int bias_check = loadTorchTensor(stream, bias_sizes, _bias);
    QEL_ASSERT(weights_sizes.size() == 2, 0x00000000);
    // Weights are stored as one row per output and one column per input, so the output count comes
    // first.
    QEL_ASSERT(weights_sizes[0] == _output_n, 0x00000000);
    QEL_ASSERT(weights_sizes[1] == _input_n, 0x00000000);
    QEL_ASSERT(bias_sizes.size() == 1, 0x00000000);
    QEL_ASSERT(bias_sizes[0] == _output_n, 0x00000000);
    _weights = kernels::LinearWeights(weights.data(), input_n, output_n);
    mix_hash(weights_check);
    mix_hash(bias_check);
}

void Linear::forward_impl(const Tensor& input, Tensor& output, Workspace* workspace) const {
    output.resize(_output_size, workspace);
    const std::uint64_t input_n = std::uint64_t(_input_n);
    const std::uint64_t output_n = std::uint64_t(_output_n);
    // Every group reuses the same weights and bias. With 256 output channels, _output_n 64 and
    // _input_n 128, g runs from 0 to 3 and the input offsets are 0, 128, 256 and 384. An ungrouped
    // layer has _output_n equal to the channel count and makes one pass.
    for (std::uint64_t g = 0; g * output_n < _output_size.channels; ++g)
        kernels::linear(_weights, _bias.data(), input.data() + g * input_n, output.data() + g * output_n);
}

}  // namespace qel::cnn::meat_simd128
