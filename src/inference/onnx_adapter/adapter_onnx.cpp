#include "inference/onnx_adapter/adapter_onnx.h"

#include "utils/binaryio/binaryio.h"
#include "utils/rassert/error.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace qel::cnn {
namespace {

// Inputs of this many values go to the model in planar order.
constexpr std::uint64_t kPlanarInputTotal = 37632;

constexpr std::int64_t kModelHashMultiplier = 257;
constexpr std::int64_t kModelHashModulus = 2147483629;  // prime below 2^31

// Check value of the model bytes, each taken as a signed byte.
std::int32_t modelHash(const std::vector<char>& bytes) {
    std::int64_t value = 0;
    for (const char byte : bytes) {
        value = (static_cast<signed char>(byte) + value * kModelHashMultiplier) % kModelHashModulus;
        if (value < 0) value += kModelHashModulus;
    }
    return static_cast<std::int32_t>(value);
}

// Value (c, r, k) of an interleaved {channels, rows, cols} block to c * rows * cols + r * cols + k.
void toPlanar(const float* interleaved, const Size& size, float* planar) {
    const std::size_t pixels = static_cast<std::size_t>(size.rows * size.cols);
    if (size.channels == 3) {
        float* const planes[3] = {planar, planar + pixels, planar + 2 * pixels};
        for (std::size_t p = 0; p < pixels; ++p, interleaved += 3) {
            planes[0][p] = interleaved[0];
            planes[1][p] = interleaved[1];
            planes[2][p] = interleaved[2];
        }
        return;
    }
    const std::size_t channels = static_cast<std::size_t>(size.channels);
    for (std::size_t p = 0; p < pixels; ++p)
        for (std::size_t c = 0; c < channels; ++c) planar[c * pixels + p] = interleaved[p * channels + c];
}

}  // namespace

AdapterONNX::AdapterONNX(utils::binaryio::bifstream& stream, RuntimeSettings settings)
    : _run_lock(std::make_shared<std::mutex>()) {
    read_sizes(stream);
    const std::int32_t length = utils::binaryio::loadIntBin(stream);
    if (length < 0) throw std::length_error("vector");
    utils::binaryio::requireReadable(stream, std::uint64_t(length));
    std::vector<char> model(static_cast<std::size_t>(length), 0);
    stream.read(model.data(), model.size());
    QEL_ASSERT(stream.good(), 0x3d5f7e21);
    _hash = modelHash(model);
    _session = std::make_unique<onnx_adapter_details::ModelSession>(model.data(), model.size(), _input_size, settings);
}

AdapterONNX::~AdapterONNX() = default;

void AdapterONNX::forward_impl(const Tensor& input, Tensor& output, Workspace* workspace) const {
    QEL_ASSERT(input.size() == _input_size, 0xefa83cfb);
    std::lock_guard<std::mutex> lock(*_run_lock);
    // The runtime reads the input where it is, unless it goes in planar order.
    Tensor staged;
    const float* values = input.data();
    if (_input_size.total() == kPlanarInputTotal) {
        staged.resize(_input_size, workspace);
        toPlanar(input.data(), _input_size, staged.data());
        values = staged.data();
    }
    output.resize(_output_size, workspace);
    _session->run(values, output.data(), _output_size.total(), workspace ? workspace->run_threads : 0);
}

}  // namespace qel::cnn
