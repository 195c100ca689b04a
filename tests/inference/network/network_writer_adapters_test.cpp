// The network writer's model adapter records read back through the network reader: a
// TensorFlow Lite adapter inside a Sequential, an ONNX adapter as a whole file, and a header
// written before a network through the one key stream; descriptions naming a model file.
#include "cnn/labels.h"
#include "inference/network/load_network.h"
#include "cnn/cnn_test_helpers.h"
#include "inference/onnx_adapter/onnx_test_models.h"
#include "cnn/tflite/adapter_tflite.h"
#include "cnn/tflite/interpreter/builtin_codes.h"
#include "network_writer/description.h"
#include "support/tflite_model_writer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

using namespace cnn_test;
namespace labels = qel::cnn::labels;
namespace nw = qel::tools::network_writer;

namespace {

// The writer and the reading stream must both get these bytes. One of them is zero, so the key is
// handed over with its length and not as a terminated string.
const std::vector<unsigned char> kKey = {7, 1, 200, 3, 99, 0, 42};

// The adapter sits in children[0] of a Sequential, and the tests below reach the model bytes
// through it. The sizes differ in form: the module's {1, 2, 2} puts the channel first, while the
// TensorFlow Lite tensors {1, 2, 2, 1} carry a batch in front and the channel last.
ModuleRecord reluTflite() {
    qel::tflite::testing::ModelWriter writer;
    const int in = writer.floatTensor("in", {1, 2, 2, 1}), out = writer.floatTensor("out", {1, 2, 2, 1});
    writer.op(qel::tflite::kRelu, {in}, {out});
    ModuleRecord adapter = record(labels::adapter_tflite, {1, 2, 2}, {1, 2, 2});
    adapter.model = writer.finish({in}, {out});
    ModuleRecord root = record(labels::sequential, {1, 2, 2}, {1, 2, 2});
    root.children = {adapter};
    return root;
}

// Here the adapter record is itself the root, without a container. Its model takes {1, 1, 2, 2},
// the module's size with a batch of one in front.
ModuleRecord reluOnnx() {
    ModuleRecord adapter = record(labels::adapter_onnx, {1, 2, 2}, {1, 2, 2});
    const std::string model = onnx_test::singleNodeModel("Relu", {1, 1, 2, 2}, {1, 1, 2, 2});
    adapter.model.assign(model.begin(), model.end());
    return adapter;
}

// The ramp starts below zero so that a Relu visibly changes it: four values give -1.5, 0, 1.5, 3,
// which come back as 0, 0, 1.5, 3.
std::vector<float> runOnRamp(const qel::cnn::Module& network) {
    qel::cnn::Tensor input, output;
    input.resize(network.input_size());
    for (std::uint64_t i = 0; i < input.size().total(); ++i) input.data()[i] = 1.5f * float(i) - 1.5f;
    network.forward(input, output);
    return valuesOf(output);
}

}  // namespace

// Each network is written twice through one writer. The second copy can only be read if the first
// load consumed exactly its own bytes and left the key at the right position.
TEST(NetworkWriterAdapters, RecordsReadBackUnderTheKeyAfterAHeader) {
    const std::vector<float> relu_of_ramp = {0.0f, 0.0f, 1.5f, 3.0f};
    for (const ModuleRecord& root : {reluTflite(), reluOnnx()}) {
        SCOPED_TRACE(root.tag);
        std::ostringstream out;
        nw::RecordWriter writer(out, kKey);
        writer.int32(0x5eed);
        writer.float32(0.25f);
        writer.network(root);
        writer.network(root);

        std::istringstream in(out.str());
        qel::utils::binaryio::bifstream stream(in, kKey.size(), kKey.data());
        EXPECT_EQ(qel::utils::binaryio::loadIntBin(stream), 0x5eed);
        EXPECT_EQ(qel::utils::binaryio::loadFloatBin(stream), 0.25f);
        for (int copy = 0; copy < 2; ++copy) EXPECT_EQ(runOnRamp(*qel::cnn::loadNetwork(stream, {})), relu_of_ramp);
        // A zero remainder shows that the loads left no trailing bytes behind.
        EXPECT_EQ(stream.remainingBytes(), 0u);
    }
}

// Damages one byte of a valid network at a time and expects the error code that belongs to that
// position. The check values lie directly behind the model, four bytes apart.
TEST(NetworkWriterAdapters, AFlippedModelOrCheckByteFailsWithItsPositionsCode) {
    const ModuleRecord root = reluTflite();
    const std::string good = nw::networkBytes(root);
    // The network is written without a key here, so the model's first 16 bytes can be found as
    // they stand.
    const std::size_t model_at = good.find(std::string(root.children[0].model.data(), 16));
    const std::size_t checks_at = model_at + root.children[0].model.size();
    ASSERT_NE(model_at, std::string::npos);
    // A damaged model byte and a damaged first check value end in the same code, since either one
    // breaks the same comparison. The three later check values each have a code of their own.
    const struct {
        std::size_t at;
        std::uint32_t code;
    } cases[] = {{model_at + 40, 0xe1526d2e}, {checks_at, 0xe1526d2e}, {checks_at + 4, 0xbacf1016},
                 {checks_at + 8, 0x3ab64359}, {checks_at + 12, 0x8c529849}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.at);
        // Each case starts from a fresh copy, so exactly one bit is wrong when the network is
        // loaded.
        std::string flipped = good;
        flipped[c.at] ^= 0x10;
        std::istringstream in(flipped);
        EXPECT_NE(errorOf([&] { qel::cnn::loadNetwork(in, {}); }).find(qel::utils::rassert::formatCode(c.code)),
                  std::string::npos);
    }
    // Only the model makes this record invalid: a plain layer may not carry one.
    ModuleRecord relu = record(labels::relu, {1, 2, 2}, {1, 2, 2});
    relu.model = {1};
    EXPECT_THROW(bodyBytes(relu), std::invalid_argument);
    // A single plain layer is refused as a whole network, unlike the adapter record below.
    EXPECT_THROW(nw::networkBytes(record(labels::relu, {1, 2, 2}, {1, 2, 2})), std::invalid_argument);
    // A TFLite record alone is a network: read back as the adapter itself.
    std::istringstream alone(nw::networkBytes(root.children[0]));
    // The temporary that owns the network lives until the end of the full expression, so the raw
    // pointer is still valid inside the cast.
    EXPECT_NE(dynamic_cast<const qel::cnn::AdapterTFLite*>(qel::cnn::loadNetwork(alone, {}).get()), nullptr);
}

// The description gives only a file name, which is resolved against the folder passed beside it.
// The result must serialize to the same bytes as the record built in memory.
TEST(NetworkWriterAdapters, DescriptionsTakeTheModelFromTheirModelFile) {
    const ModuleRecord relu = reluTflite();
    const std::filesystem::path folder = std::filesystem::temp_directory_path();
    // The process id keeps test runs that share the temporary folder from overwriting each other's
    // file.
    const std::string file_name = "vultex-writer-relu-" + std::to_string(::getpid()) + ".tflite";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the description is read.
    std::ofstream(folder / file_name, std::ios::binary)
        .write(relu.children[0].model.data(), std::streamsize(relu.children[0].model.size()));
    const auto description = nlohmann::json::parse(R"({"type": "Sequential", "input": [1, 2, 2], "output": [1, 2, 2],
        "children": [{"type": "AdapterTFLite", "input": [1, 2, 2], "output": [1, 2, 2], "model_file": ")" +
                                                   file_name + R"("}]})");
    const ModuleRecord read = nw::moduleFromDescription(description, folder.string());
    // Removed before the comparison, so the record must already hold the model bytes itself, and a
    // failed expectation leaves no file behind.
    std::filesystem::remove(folder / file_name);
    EXPECT_EQ(nw::networkBytes(read), nw::networkBytes(relu));
}
