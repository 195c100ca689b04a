// The module factory builds the ONNX adapter from its tag inside a network and from a file
// that consists of the adapter's record alone.
#include "cnn/labels.h"
#include "cnn/network/module_factory.h"
#include "cnn/onnx/onnx_test_models.h"
#include "utils/binaryio/binaryio.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

using qel::cnn::labels::adapter_onnx;

// Labels are unsigned while the stream helper writes signed integers, so the conversion is
// gathered here.
std::string int32(std::uint32_t value) {
    std::ostringstream out;
    onnx_test::putInt(out, static_cast<std::int32_t>(value));
    return out.str();
}

// Writes the label, the count and then the values, so longStorage({1, 2, 2}) yields five integers.
std::string longStorage(const std::vector<std::int32_t>& values) {
    std::string bytes = int32(qel::cnn::labels::torch_long_storage) + int32(std::uint32_t(values.size()));
    for (const std::int32_t v : values) bytes += int32(std::uint32_t(v));
    return bytes;
}

// Runs the loaded module on -1.5, 0, 1.5, ... and returns its output values.
std::vector<float> runLoaded(const std::string& file) {
    std::istringstream in(file);
    qel::utils::binaryio::bifstream stream(in);
    const cv::Ptr<qel::cnn::Module> module = qel::cnn::readNetwork(stream, {});
    qel::cnn::Tensor input, output;
    input.resize(module->input_size());
    // The module's own input size sets the number of values. For 2 x 2 they are -1.5, 0, 1.5 and
    // 3, giving Relu a negative value, a zero and two positive ones.
    for (std::uint64_t i = 0; i < input.size().total(); ++i) input.data()[i] = 1.5f * float(i) - 1.5f;
    module->forward(input, output);
    return {output.data(), output.data() + output.size().total()};
}

}  // namespace

TEST(ModuleFactoryOnnx, BuildsTheAdapterInANetworkAndAsAWholeFile) {
    // The record does not contain the adapter's tag, so both uses below put the tag in front of
    // it.
    const std::string record =
        onnx_test::adapterRecord({1, 2, 2}, {1, 2, 2}, onnx_test::singleNodeModel("Relu", {1, 1, 2, 2}, {1, 1, 2, 2}));
    const std::vector<float> expected = {0.0f, 0.0f, 1.5f, 3.0f};

    // The sequential module stores its input size, its output size and the number 1 before its
    // single child. The end label closes the network.
    const std::string network = int32(qel::cnn::labels::network_start) + int32(qel::cnn::labels::sequential) +
                                longStorage({1, 2, 2}) + longStorage({1, 2, 2}) + int32(1) + int32(adapter_onnx) +
                                record + int32(qel::cnn::labels::network_end);
    EXPECT_EQ(runLoaded(network), expected);
    // Without the start and end labels the same bytes must load as a module of their own and give
    // the same output.
    EXPECT_EQ(runLoaded(int32(adapter_onnx) + record), expected);
}
