/*
 * Loads in-place layers from a network stream and applies them to a tensor's own storage. Each
 * constructor sets _inplace, reads the sizes, then any further fields in stream order, and checks
 * weight shapes before storing the values. The run methods change only the tensor passed in,
 * through a kernel or a loop here; layers with per-channel weights treat it as rows * cols pixels
 * of adjacent channels.
 */
#include "cnn/layers/elementwise.h"

#include "cnn/checks.h"
#include "cnn/layers/kernels/elementwise_kernels.h"
#include "cnn/records.h"
#include "utils/binaryio/binaryio.h"
#include "utils/rassert/error.h"

#include <algorithm>
#include <cmath>

namespace qel::cnn::meat_simd128 {

namespace {

// Reads a per-channel weight record of `channels` values into `target` {channels, 1, 1}.
// Returns the record's check value.
int readChannelWeights(utils::binaryio::bifstream& stream, std::uint64_t channels, Tensor& target) {
    std::vector<std::int64_t> weights_sizes;
    std::vector<float> weights;
    const int check_value = loadTorchTensor(stream, weights_sizes, weights);
    QEL_ASSERT(weights_sizes.size() == 1, 0x00000000);
    // The kernels index one weight per channel, so a record of another length must stop here.
    QEL_CNN_ASSERT_AS(std::uint64_t(weights_sizes[0]) == channels, "weights_sizes[0] == _channels", 0x00000000);
    target.resize({channels, 1, 1});
    std::copy(weights.begin(), weights.end(), target.data());
    return check_value;
}

}  // namespace

Copy::Copy(utils::binaryio::bifstream& stream) {
    _inplace = true;
    read_sizes(stream);
}

// The input already is the result, so nothing is touched.
void Copy::inplace_forward_impl(Tensor&) const {}

ReLU::ReLU(utils::binaryio::bifstream& stream) {
    _inplace = true;
    read_sizes(stream);
}

void ReLU::inplace_forward_impl(Tensor& input_output) const {
    kernels::relu(input_output.data(), input_output.size().total());
}

Sigmoid::Sigmoid(utils::binaryio::bifstream& stream) {
    _inplace = true;
    read_sizes(stream);
}

void Sigmoid::inplace_forward_impl(Tensor& input_output) const {
    float* values = input_output.data();
    const std::uint64_t count = input_output.size().total();
    // For very negative x the exponential overflows to infinity and the quotient becomes 0, the
    // right limit; x = 0 gives 1 / (1 + 1) = 0.5.
    for (std::uint64_t i = 0; i < count; ++i) values[i] = 1.f / (expf(-values[i]) + 1.f);
}

Tanh::Tanh(utils::binaryio::bifstream& stream) {
    _inplace = true;
    read_sizes(stream);
}

void Tanh::inplace_forward_impl(Tensor& input_output) const {
    float* values = input_output.data();
    const std::uint64_t count = input_output.size().total();
    for (std::uint64_t i = 0; i < count; ++i) {
        const float x = values[i];
        const float up = expf(x);
        const float down = expf(-x);
        // At x = 100 expf(x) is infinite and the quotient would be inf / inf, a NaN, so the sign
        // of x supplies 1 or -1. A NaN input fails both isinf tests and stays NaN.
        values[i] = std::isinf(up) || std::isinf(down) ? std::copysign(1.f, x) : (up - down) / (up + down);
    }
}

MulConstant::MulConstant(utils::binaryio::bifstream& stream) {
    _inplace = true;
    read_sizes(stream);
    std::vector<std::int64_t> w_sizes;
    std::vector<float> weights;
    loadTorchTensor(stream, w_sizes, weights);
    QEL_ASSERT(w_sizes.size() == 1, 0x00000000);
    QEL_ASSERT(w_sizes[0] == 1, 0x00000000);
    _constant = weights[0];
}

void MulConstant::inplace_forward_impl(Tensor& input_output) const {
    kernels::mulConstant(input_output.data(), input_output.size().total(), _constant);
}

PReLU::PReLU(utils::binaryio::bifstream& stream) {
    _inplace = true;
    read_sizes(stream);
    // Taken after read_sizes, since the weight record is checked against this count.
    _channels = _input_size.channels;
    mix_hash(readChannelWeights(stream, _channels, _weights));
}

void PReLU::inplace_forward_impl(Tensor& input_output) const {
    // Checked on each run, not on loading: a layer with 6 channels can be constructed but fails
    // here.
    QEL_ASSERT(_channels % 4 == 0, 0x00000000);
    const Size& size = input_output.size();
    kernels::prelu(input_output.data(), size.rows * size.cols, _channels, _weights.data());
}

SpatialBatchNormalization::SpatialBatchNormalization(utils::binaryio::bifstream& stream) {
    _inplace = true;
    read_sizes(stream);
    _channels = _input_size.channels;
    std::vector<std::int64_t> weights_sizes;
    std::vector<std::int64_t> bias_sizes;
    std::vector<float> weights;
    std::vector<float> bias;
    // The stream holds the scales first, then the shifts. Swapped reads would pass the size
    // checks, as both records have _channels values.
    const int weights_check = loadTorchTensor(stream, weights_sizes, weights);
    const int bias_check = loadTorchTensor(stream, bias_sizes, bias);
    QEL_ASSERT(weights_sizes.size() == 1, 0x00000000);
    QEL_CNN_ASSERT_AS(std::uint64_t(weights_sizes[0]) == _channels, "weights_sizes[0] == _channels", 0x00000000);
    QEL_ASSERT(bias_sizes.size() == 1, 0x00000000);
    QEL_CNN_ASSERT_AS(std::uint64_t(bias_sizes[0]) == _channels, "bias_sizes[0] == _channels", 0x00000000);
    _weights.resize({_channels, 1, 1});
    _bias.resize({_channels, 1, 1});
    std::copy(weights.begin(), weights.end(), _weights.data());
    std::copy(bias.begin(), bias.end(), _bias.data());
    mix_hash(weights_check);
    mix_hash(bias_check);
}

void SpatialBatchNormalization::inplace_forward_impl(Tensor& input_output) const {
    QEL_ASSERT(_channels % 4 == 0, 0x00000000);
    const Size& size = input_output.size();
    kernels::batchNormalization(input_output.data(), size.rows * size.cols, _channels, _weights.data(),
                                _bias.data());
}

L2Normalize::L2Normalize(utils::binaryio::bifstream& stream, bool groups) {
    _inplace = true;
    read_sizes(stream);
    // One pixel only, so the values form a single run of channels that the groups divide.
    QEL_ASSERT(input_size().rows == 1, 0x00000000);
    QEL_ASSERT(input_size().cols == 1, 0x00000000);
    const std::int64_t n = groups ? std::int64_t(utils::binaryio::loadIntBin(stream))
                                  : std::int64_t(input_size().channels);
    // Comes before the unsigned conversion, which would turn -1 into a huge length.
    QEL_ASSERT(n >= 0, 0x1f6a93c2);
    _n = std::uint64_t(n);
    // The zero test comes first and guards the modulo. 256 channels with _n = 64 make four groups;
    // a remainder would send the last group past the end of the tensor.
    QEL_CNN_ASSERT_AS(_n != 0 && input_size().channels % _n == 0, "input_size().channels % _n == 0", 0x00000000);
}

void L2Normalize::inplace_forward_impl(Tensor& input_output) const {
    float* values = input_output.data();
    const std::uint64_t channels = input_output.size().channels;
    for (std::uint64_t start = 0; start < channels; start += _n) {
        float* group = values + start;
        float s = 0.f;
        for (std::uint64_t i = 0; i < _n; ++i) s = std::fma(group[i], group[i], s);
        // Skips a group whose squares sum to zero, which would mean dividing by zero, and a NaN
        // sum, which fails the comparison too; both keep their values.
        if (!(s > 0.f)) continue;
        // A group {3, 4} gives s = 25 and r = 0.2, so it becomes {0.6, 0.8}.
        const float r = 1.f / std::sqrt(s);
        for (std::uint64_t i = 0; i < _n; ++i) group[i] *= r;
    }
}

}  // namespace qel::cnn::meat_simd128
