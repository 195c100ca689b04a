// Whole synthetic networks against the same networks as ONNX graphs run by OpenCV's dnn
// module: the external reference for the layer semantics (within float tolerance).
#include "inference/network/load_network.h"
#include "cnn/cnn_test_helpers.h"
#include "network_writer/description.h"

#include <gtest/gtest.h>
#include <opencv2/dnn.hpp>

#include <cstdlib>
#include <fstream>

using namespace cnn_test;
using nlohmann::json;
using qel::cnn::Size;
using qel::cnn::Tensor;
namespace nw = qel::tools::network_writer;

namespace {

// Lists are vectors: a one-element braced list of json is a copy, not an array, for some compilers.
json layer(const std::string& type, std::vector<int> in, std::vector<int> out, std::vector<int> fields = {},
           std::vector<json> tensors = {}) {
    // Both lists are written even when empty, so each layer has the same keys.
    return {{"type", type}, {"input", in}, {"output", out}, {"fields", fields}, {"tensors", tensors}};
}

// The value count is the product of the sizes, so {10, 32} gets 320 values. The seed fixes them,
// and each tensor of a network uses a different one so that swapped tensors show up.
json tensor(std::vector<int> sizes, unsigned seed) {
    std::size_t count = 1;
    for (int s : sizes) count *= std::size_t(s);
    return {{"sizes", sizes}, {"data", randomValues(count, seed)}};
}

// A container is a layer with empty fields and tensors plus its children, which may be containers
// themselves.
json container(const std::string& type, std::vector<int> in, std::vector<int> out, std::vector<json> children) {
    json c = layer(type, in, out);
    c["children"] = children;
    return c;
}

// A path without a slash comes back whole, because the search then yields npos and substr takes
// everything.
std::string folderOf(const std::string& path) { return path.substr(0, path.find_last_of('/')); }

// Runs `description` through our loader and through OpenCV's dnn on its ONNX form.
void expectAgreement(const json& description, const std::string& name) {
    // The name becomes part of the file names, so each caller needs its own.
    const std::string base = std::string(VULTEX_BINARY_DIR) + "/cnn_onnx_reference_" + name;
    // The temporary stream closes the file here, before the script opens it.
    std::ofstream(base + ".json") << description.dump();
    const std::string command = "/usr/bin/python3 " + folderOf(__FILE__) + "/onnx_from_description.py " + base +
                                ".json " + base + ".onnx";
    // A fatal assertion leaves only this function, not the calling test, so the call should stay
    // the last statement there. The files are then kept, since their removal comes at the very
    // end.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;

    // Our side is built from the same description in memory, so both networks share the exact
    // weights.
    std::istringstream bytes(nw::networkBytes(nw::moduleFromDescription(description, ".")));
    const auto network = qel::cnn::loadNetwork(bytes, qel::cnn::RuntimeSettings());
    const Size in = network->input_size();
    const Tensor input = randomTensor(in, 77);
    Tensor output;
    network->forward(input, output);

    // The engine stores the channels of a pixel side by side, while the blob holds one whole
    // channel after another. For {8, 9, 9}, channel 1 of pixel 2 moves from index 2 * 8 + 1 = 17
    // to 1 * 81 + 2 = 83.
    const int shape[] = {1, int(in.channels), int(in.rows), int(in.cols)};
    cv::Mat blob(4, shape, CV_32F);
    for (std::uint64_t c = 0; c < in.channels; ++c)
        for (std::uint64_t p = 0; p < in.rows * in.cols; ++p)
            blob.ptr<float>()[c * in.rows * in.cols + p] = input.data()[p * in.channels + c];
    cv::dnn::Net reference = cv::dnn::readNetFromONNX(base + ".onnx");
    reference.setInput(blob);
    const cv::Mat expected = reference.forward();
    const Size& out = output.size();
    // Only the totals are compared, so the two sides may shape the same values differently. The
    // check also keeps the loop below inside the reference's data.
    ASSERT_EQ(expected.total(), out.total());
    for (std::uint64_t c = 0; c < out.channels; ++c)
        for (std::uint64_t p = 0; p < out.rows * out.cols; ++p) {
            // The tolerance is about 1e-4 near zero and grows with the reference value: for 100 it
            // is 0.0101.
            const float theirs = expected.ptr<float>()[c * out.rows * out.cols + p];
            EXPECT_NEAR(output.data()[p * out.channels + c], theirs, 1e-4f * (1.f + std::abs(theirs)))
                << name << " channel " << c << " pixel " << p;
        }
    std::remove((base + ".json").c_str());
    std::remove((base + ".onnx").c_str());
}

}  // namespace

// The declared sizes must follow from the layers. Padding 1, window 3 and step 2 turn a side of 9
// into (9 + 2 - 3) / 2 + 1 = 5; average pooling with window and step 2 then gives 2 and drops the
// odd last row and column. View leaves 8 * 2 * 2 = 32 values for Linear, whose weights are stored
// as outputs by inputs, {10, 32}.
TEST(CnnNetworkOnnxReference, ElementwisePoolingAndLinearChain) {
    const json network = container(
        "Sequential", {8, 9, 9}, {10, 1, 1},
        {layer("SpatialBatchNormalization", {8, 9, 9}, {8, 9, 9}, {}, {tensor({8}, 1), tensor({8}, 2)}),
         layer("PReLU", {8, 9, 9}, {8, 9, 9}, {}, {tensor({8}, 3)}),
         layer("SpatialMaxPoolingPadded", {8, 9, 9}, {8, 5, 5}, {1, 1, 3, 3, 2, 2}),
         layer("SpatialAveragePooling", {8, 5, 5}, {8, 2, 2}, {2, 2, 2, 2}),
         layer("ReLU", {8, 2, 2}, {8, 2, 2}),
         layer("View", {8, 2, 2}, {32, 1, 1}),
         layer("Linear", {32, 1, 1}, {10, 1, 1}, {32, 10}, {tensor({10, 32}, 4), tensor({10}, 5)}),
         layer("Sigmoid", {10, 1, 1}, {10, 1, 1})});
    expectAgreement(network, "chain");
}

// Follows the channel count through the layers: two branches of 8 are joined to 16, DepthSum folds
// them to 8, and Narrow keeps 4. Because View flattens several channels and pixels ahead of a
// Linear with random weights, a flattening order that differs from the reference changes the
// result.
TEST(CnnNetworkOnnxReference, ChannelStructure) {
    const json network = container(
        "Sequential", {8, 4, 4}, {6, 1, 1},
        {container("DepthConcat", {8, 4, 4}, {16, 4, 4},
                   {layer("Tanh", {8, 4, 4}, {8, 4, 4}),
                    container("Sequential", {8, 4, 4}, {8, 4, 4},
                              {layer("MulConstant", {8, 4, 4}, {8, 4, 4}, {}, {tensor({1}, 6)}),
                               layer("ReLU", {8, 4, 4}, {8, 4, 4})})}),
         layer("DepthSum", {16, 4, 4}, {8, 4, 4}, {2}),
         layer("Narrow", {8, 4, 4}, {4, 4, 4}, {4, 4}),
         layer("SpatialMaxPooling", {4, 4, 4}, {4, 2, 2}, {2, 2, 2, 2}),
         layer("View", {4, 2, 2}, {16, 1, 1}),
         layer("Linear", {16, 1, 1}, {6, 1, 1}, {16, 6}, {tensor({6, 16}, 7), tensor({6}, 8)}),
         layer("Tanh", {6, 1, 1}, {6, 1, 1})});
    expectAgreement(network, "structure");
}
