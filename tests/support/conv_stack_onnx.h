/*
 * Builds an ONNX graph from a ConvStack and returns it serialized. Small lambdas append tensors,
 * weights and nodes to the one graph, and the nodes are joined only by the names of their inputs
 * and outputs. The layer loop carries the name of the latest output along with the map size and
 * depth, so each convolution reads the RELU before it. Weights are drawn from one seeded generator
 * in the order they are added, so reordering layers changes their values.
 */
#pragma once
// The benchmark network of conv_stack_network.h's shape as an ONNX graph, for runs of the same
// weights in the engine and in OpenCV's dnn: input "input" [1, channels, rows, cols]; 3 x 3
// convolutions (padding 1) with RELU, stride 2 while the map is wider than 8 pixels, channels
// doubling from `first_width` up to `max_width`; the global mean; a fully connected layer to
// "output" [1, outputs]. Seeded weights.
#include <onnx/onnx_pb.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "support/conv_stack_network.h"

namespace test_support {

inline std::string convStackOnnx(const ConvStack& s) {
    std::mt19937 rng(s.seed);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    onnx::ModelProto model;
    model.set_ir_version(7);
    model.add_opset_import()->set_version(13);
    onnx::GraphProto& graph = *model.mutable_graph();
    graph.set_name("conv_stack");
    // Describes a graph input or output in place; tensors between nodes need no such entry, their
    // names are enough.
    const auto value = [&](onnx::ValueInfoProto& v, const std::string& name, const std::vector<std::int64_t>& dims) {
        v.set_name(name);
        auto* tensor = v.mutable_type()->mutable_tensor_type();
        tensor->set_elem_type(onnx::TensorProto::FLOAT);
        for (const std::int64_t d : dims) tensor->mutable_shape()->add_dim()->set_dim_value(d);
    };
    // Stores a constant under the name by which nodes take it as an input. The value count is the
    // product of the dimensions, so data and shape agree: {16, 3, 3, 3} gives 432 values.
    const auto weights = [&](const std::string& name, const std::vector<std::int64_t>& dims, float scale) {
        onnx::TensorProto& t = *graph.add_initializer();
        t.set_name(name);
        t.set_data_type(onnx::TensorProto::FLOAT);
        std::int64_t count = 1;
        for (const std::int64_t d : dims) {
            t.add_dims(d);
            count *= d;
        }
        for (std::int64_t i = 0; i < count; ++i) t.add_float_data(normal(rng) * scale);
    };
    // ONNX wants nodes in an order where each input is already produced, so calls follow the data
    // flow. The returned pointer, used to add attributes, stays valid as nodes are added because
    // protobuf keeps repeated messages by pointer.
    const auto node = [&](const std::string& op, const std::vector<std::string>& inputs, const std::string& output) {
        onnx::NodeProto& n = *graph.add_node();
        n.set_op_type(op);
        for (const std::string& in : inputs) n.add_input(in);
        n.add_output(output);
        return &n;
    };
    const auto ints = [](onnx::NodeProto* n, const std::string& name, const std::vector<std::int64_t>& values) {
        onnx::AttributeProto& a = *n->add_attribute();
        a.set_name(name);
        a.set_type(onnx::AttributeProto::INTS);
        for (const std::int64_t v : values) a.add_ints(v);
    };

    value(*graph.add_input(), "input", {1, s.channels, s.rows, s.cols});
    std::string current = "input";
    int rows = s.rows, cols = s.cols, depth = s.channels, width = s.first_width;
    for (int i = 0; i < s.convolutions; ++i) {
        const int stride = std::min(rows, cols) > 8 ? 2 : 1;
        // Output size of a 3-wide kernel with padding 1, (n + 2 - 3) / stride + 1: both 15 and 16
        // become 8 at stride 2. Here it only serves to choose the next stride.
        rows = (rows - 1) / stride + 1;
        cols = (cols - 1) / stride + 1;
        const std::string n = "conv" + std::to_string(i);
        // ONNX filters are {outputs, inputs, rows, columns}, unlike the channels-last filters of
        // the TFLite model.
        weights(n + "_w", {width, depth, 3, 3}, 1.0f / float(3 * depth));
        weights(n + "_b", {width}, 0.01f);
        onnx::NodeProto* conv = node("Conv", {current, n + "_w", n + "_b"}, n);
        ints(conv, "kernel_shape", {3, 3});
        ints(conv, "pads", {1, 1, 1, 1});
        ints(conv, "strides", {stride, stride});
        node("Relu", {n}, n + "_relu");
        current = n + "_relu";
        depth = width;
        width = std::min(width * 2, s.max_width);
    }
    // Pooling leaves {1, depth, 1, 1}; Gemm takes matrices, so Flatten makes it {1, depth}.
    node("GlobalAveragePool", {current}, "pooled");
    node("Flatten", {"pooled"}, "flat");
    weights("head_w", {s.outputs, depth}, 0.1f);
    weights("head_b", {s.outputs}, 0.1f);
    onnx::NodeProto* gemm = node("Gemm", {"flat", "head_w", "head_b"}, "output");
    // The head's weights are {outputs, depth}. Gemm multiplies {1, depth} by its second input,
    // which therefore has to be transposed to {depth, outputs}.
    onnx::AttributeProto& trans_b = *gemm->add_attribute();
    trans_b.set_name("transB");
    trans_b.set_type(onnx::AttributeProto::INT);
    trans_b.set_i(1);
    value(*graph.add_output(), "output", {1, s.outputs});
    return model.SerializeAsString();
}

}  // namespace test_support
