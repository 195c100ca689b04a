// The module factory builds the model adapters from their tags: the ONNX adapter inside a
// network and from a file that consists of its record alone, the TensorFlow Lite adapter
// inside a network.
#include "cnn/labels.h"
#include "inference/network/module_factory.h"
#include "inference/onnx_adapter/onnx_test_models.h"
#include "cnn/tflite/adapter_record.h"
#include "cnn/tflite/adapter_tflite.h"
#include "cnn/tflite/interpreter/builtin_codes.h"
#include "support/tflite_model_writer.h"
#include "utils/binaryio/binaryio.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

using qel::cnn::labels::adapter_onnx;

std::string int32(std::uint32_t value) {
    std::ostringstream out;
    onnx_test::putInt(out, static_cast<std::int32_t>(value));
    return out.str();
}

std::string longStorage(const std::vector<std::int32_t>& values) {
    std::string bytes = int32(qel::cnn::labels::torch_long_storage) + int32(std::uint32_t(values.size()));
    for (const std::int32_t v : values) bytes += int32(std::uint32_t(v));
    return bytes;
}

// A network file whose root holds the one module record `module` of sizes {1, 2, 2}.
std::string networkOf(const std::string& module) {
    return int32(qel::cnn::labels::network_start) + int32(qel::cnn::labels::sequential) + longStorage({1, 2, 2}) +
           longStorage({1, 2, 2}) + int32(1) + module + int32(qel::cnn::labels::network_end);
}

// Runs the loaded module on -1.5, 0, 1.5, ... and returns its output values.
std::vector<float> runLoaded(const std::string& file) {
    std::istringstream in(file);
    qel::utils::binaryio::bifstream stream(in);
    const cv::Ptr<qel::cnn::Module> module = qel::cnn::readNetwork(stream, {});
    qel::cnn::Tensor input, output;
    input.resize(module->input_size());
    for (std::uint64_t i = 0; i < input.size().total(); ++i) input.data()[i] = 1.5f * float(i) - 1.5f;
    module->forward(input, output);
    return {output.data(), output.data() + output.size().total()};
}

}  // namespace

TEST(ModuleFactoryOnnx, BuildsTheAdapterInANetworkAndAsAWholeFile) {
    const std::string record =
        onnx_test::adapterRecord({1, 2, 2}, {1, 2, 2}, onnx_test::singleNodeModel("Relu", {1, 1, 2, 2}, {1, 1, 2, 2}));
    const std::vector<float> expected = {0.0f, 0.0f, 1.5f, 3.0f};

    EXPECT_EQ(runLoaded(networkOf(int32(adapter_onnx) + record)), expected);
    EXPECT_EQ(runLoaded(int32(adapter_onnx) + record), expected);
}

TEST(ModuleFactoryTflite, BuildsTheAdapterFromItsTagAndReadsItsWholeRecord) {
    using qel::cnn::labels::adapter_tflite;
    qel::tflite::testing::ModelWriter writer;
    const int in = writer.floatTensor("in", {1, 2, 2, 1}), out = writer.floatTensor("out", {1, 2, 2, 1});
    writer.op(qel::tflite::kRelu, {in}, {out});
    const std::vector<char> model = writer.finish({in}, {out});
    const std::string record = tflite_test::adapterRecord({1, 2, 2}, {1, 2, 2}, model);

    // Inside a network: the end label follows the adapter's check values.
    EXPECT_EQ(runLoaded(networkOf(int32(adapter_tflite) + record)), (std::vector<float>{0.0f, 0.0f, 1.5f, 3.0f}));

    // One record through readModule: the adapter, and nothing read past its check values.
    std::istringstream bytes(int32(adapter_tflite) + record + int32(0x5eed));
    qel::utils::binaryio::bifstream stream(bytes);
    const cv::Ptr<qel::cnn::Module> module = qel::cnn::readModule(stream, {});
    EXPECT_NE(dynamic_cast<const qel::cnn::AdapterTFLite*>(module.get()), nullptr);
    EXPECT_EQ(qel::utils::binaryio::loadIntBin(stream), 0x5eed);

    // A root with the adapter as its one child follows a new input size: the child's shapes, and
    // the multi-output size {values + outputs, 1, 1}.
    std::istringstream whole(networkOf(int32(adapter_tflite) + record));
    qel::utils::binaryio::bifstream network_stream(whole);
    const cv::Ptr<qel::cnn::Module> root = qel::cnn::readNetwork(network_stream, {});
    std::vector<std::vector<int>> shapes;
    root->resize_input({1, 3, 4}, shapes, nullptr);
    EXPECT_EQ(shapes, (std::vector<std::vector<int>>{{1, 3, 4, 1}}));
    EXPECT_EQ(root->input_size(), (qel::cnn::Size{1, 3, 4}));
    EXPECT_EQ(root->output_size(), (qel::cnn::Size{13, 1, 1}));

    // A wrong check value fails the whole network with the code of its position.
    const std::string tampered =
        tflite_test::adapterRecord({1, 2, 2}, {1, 2, 2}, model, [](auto& checks) { checks[3] ^= 1; });
    EXPECT_EQ(onnx_test::errorOf([&] { runLoaded(networkOf(int32(adapter_tflite) + tampered)); }),
              "Assertion failed, error code: 0x8c529849.");
}
