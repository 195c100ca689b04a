#pragma once
// Model files of the inference server, written in the tests: an engine network (a ReLU of a
// given size) or a one-record ONNX network, optionally framed as the label, the model's size,
// the model and extra bytes, enciphered whole under a key.
#include <onnx/onnx_pb.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "cnn/labels.h"
#include "network_writer/network_writer.h"
#include "support/temp_path.h"
#include "utils/binaryio/rc4.h"

namespace test_support {

namespace block_models_details {
inline void setDims(onnx::ValueInfoProto& value, const std::vector<std::int64_t>& dims) {
    auto* tensor = value.mutable_type()->mutable_tensor_type();
    tensor->set_elem_type(onnx::TensorProto::FLOAT);
    for (const std::int64_t d : dims) {
        auto* dim = tensor->mutable_shape()->add_dim();
        if (d < 0)
            dim->set_dim_param("n");
        else
            dim->set_dim_value(d);
    }
}
// Adds the float value `name` of `dims` to `values` (a graph's inputs or outputs).
inline void addValue(google::protobuf::RepeatedPtrField<onnx::ValueInfoProto>& values, const char* name,
                     const std::vector<std::int64_t>& dims) {
    auto* value = values.Add();
    value->set_name(name);
    setDims(*value, dims);
}
}  // namespace block_models_details

// The plain bytes of a network: one ReLU over {channels, rows, cols}.
inline std::string reluNetwork(const std::vector<std::int32_t>& size) {
    namespace nw = qel::tools::network_writer;
    nw::ModuleRecord relu;
    relu.tag = qel::cnn::labels::relu;
    relu.input_size = relu.output_size = size;
    nw::ModuleRecord root;
    root.tag = qel::cnn::labels::sequential;
    root.input_size = root.output_size = size;
    root.children = {relu};
    return nw::networkBytes(root);
}

// The plain bytes of a network over {channels, rows, cols} whose `values.size()` outputs are
// always `values`: a whole-image average pooling and a linear layer of zero weights.
inline std::string constantNetwork(const std::vector<std::int32_t>& input, const std::vector<float>& values) {
    namespace nw = qel::tools::network_writer;
    namespace labels = qel::cnn::labels;
    const std::int32_t c = input[0], n = std::int32_t(values.size());
    const nw::ModuleRecord pool{labels::spatial_average_pooling, input, {c, 1, 1}, {input[2], input[1], input[2], input[1]}, {}, {}, {}};
    const nw::ModuleRecord linear{labels::linear, {c, 1, 1}, {n, 1, 1}, {c, n},
                                  {{{n, c}, std::vector<float>(std::size_t(n * c), 0.f)}, {{n}, values}}, {}, {}};
    return nw::networkBytes({labels::sequential, input, {n, 1, 1}, {}, {}, {pool, linear}, {}});
}

// The plain bytes of a network that is one ONNX record: a Relu from "x" of `dims` (-1 a
// variable batch) to "y"; `inputs` 2 adds an unused second input, `outputs` 2 a second output
// "f", "x" flattened to [1, its values]. The record's sizes are the dimensions after the first
// times the first when it is fixed.
inline std::string onnxReluNetwork(const std::vector<std::int64_t>& dims, int inputs = 1, int outputs = 1) {
    namespace nw = qel::tools::network_writer;
    onnx::ModelProto model;
    model.set_ir_version(7);
    model.add_opset_import()->set_version(13);
    auto* graph = model.mutable_graph();
    graph->set_name("block_test");
    auto* node = graph->add_node();
    node->set_op_type("Relu");
    node->add_input("x");
    node->add_output("y");
    block_models_details::addValue(*graph->mutable_input(), "x", dims);
    if (inputs == 2) block_models_details::addValue(*graph->mutable_input(), "z", dims);
    block_models_details::addValue(*graph->mutable_output(), "y", dims);
    if (outputs == 2) {
        auto* flatten = graph->add_node();
        flatten->set_op_type("Flatten");
        flatten->add_input("x");
        flatten->add_output("f");
        block_models_details::addValue(*graph->mutable_output(), "f", {1, dims[1] * dims[2] * dims[3]});
    }
    nw::ModuleRecord record;
    record.tag = qel::cnn::labels::adapter_onnx;
    const std::int32_t batch = dims[0] > 0 ? std::int32_t(dims[0]) : 1;
    record.input_size = record.output_size = {std::int32_t(dims[1]) * batch, std::int32_t(dims[2]),
                                              std::int32_t(dims[3])};
    const std::string bytes = model.SerializeAsString();
    record.model.assign(bytes.begin(), bytes.end());
    return nw::networkBytes(record);
}

// The plain bytes of a network that is one ONNX record whose output "y" of `out_dims` holds
// `values` whatever its input "x" of `in_dims` (fixed dimensions) holds: y = values + 0 x max(x).
inline std::string onnxConstantNetwork(const std::vector<std::int64_t>& in_dims, const std::vector<std::int64_t>& out_dims,
                                       const std::vector<float>& values) {
    namespace nw = qel::tools::network_writer;
    onnx::ModelProto model;
    model.set_ir_version(7);
    model.add_opset_import()->set_version(13);
    auto* graph = model.mutable_graph();
    graph->set_name("block_test_constant");
    const auto node = [graph](const char* type, std::vector<std::string> inputs, const char* output) {
        auto* made = graph->add_node();
        made->set_op_type(type);
        for (const std::string& input : inputs) made->add_input(input);
        made->add_output(output);
        return made;
    };
    auto* keepdims = node("ReduceMax", {"x"}, "peak")->add_attribute();
    keepdims->set_name("keepdims");
    keepdims->set_type(onnx::AttributeProto::INT);
    keepdims->set_i(0);
    node("Mul", {"peak", "zero"}, "nothing");
    node("Add", {"values", "nothing"}, "y");
    auto* zero = graph->add_initializer();
    zero->set_name("zero");
    zero->set_data_type(onnx::TensorProto::FLOAT);
    zero->add_float_data(0);
    auto* constant = graph->add_initializer();
    constant->set_name("values");
    constant->set_data_type(onnx::TensorProto::FLOAT);
    for (const std::int64_t d : out_dims) constant->add_dims(d);
    for (const float v : values) constant->add_float_data(v);
    block_models_details::addValue(*graph->mutable_input(), "x", in_dims);
    block_models_details::addValue(*graph->mutable_output(), "y", out_dims);
    nw::ModuleRecord record;
    record.tag = qel::cnn::labels::adapter_onnx;
    record.input_size = {std::int32_t(in_dims[1]), std::int32_t(in_dims[2]), std::int32_t(in_dims[3])};
    std::int64_t total = 1;
    for (std::size_t i = 1; i < out_dims.size(); ++i) total *= out_dims[i];
    record.output_size = {std::int32_t(total), 1, 1};
    const std::string bytes = model.SerializeAsString();
    record.model.assign(bytes.begin(), bytes.end());
    return nw::networkBytes(record);
}

// The plain bytes of a network that is one ONNX record: "x" of `in_dims` (fixed, 4-D) flattened
// and multiplied by each head's weights (rows of the flattened size) into its output of [1, rows]:
// "y" for the first head, "y1", "y2", ... for the others, the graph's outputs in that order.
inline std::string onnxLinearHeadsNetwork(const std::vector<std::int64_t>& in_dims,
                                          const std::vector<std::pair<std::int64_t, std::vector<float>>>& heads) {
    namespace nw = qel::tools::network_writer;
    onnx::ModelProto model;
    model.set_ir_version(7);
    model.add_opset_import()->set_version(13);
    auto* graph = model.mutable_graph();
    graph->set_name("block_test_linear");
    auto* flatten = graph->add_node();
    flatten->set_op_type("Flatten");
    flatten->add_input("x");
    flatten->add_output("flat");
    block_models_details::addValue(*graph->mutable_input(), "x", in_dims);
    for (std::size_t h = 0; h < heads.size(); ++h) {
        const auto& [outputs, weights] = heads[h];
        const std::string suffix = h == 0 ? "" : std::to_string(h);
        auto* gemm = graph->add_node();
        gemm->set_op_type("Gemm");
        gemm->add_input("flat");
        gemm->add_input("w" + suffix);
        gemm->add_output("y" + suffix);
        auto* transposed = gemm->add_attribute();
        transposed->set_name("transB");
        transposed->set_type(onnx::AttributeProto::INT);
        transposed->set_i(1);
        auto* w = graph->add_initializer();
        w->set_name("w" + suffix);
        w->set_data_type(onnx::TensorProto::FLOAT);
        w->add_dims(outputs);
        w->add_dims(static_cast<std::int64_t>(weights.size()) / outputs);
        for (const float v : weights) w->add_float_data(v);
        block_models_details::addValue(*graph->mutable_output(), ("y" + suffix).c_str(), {1, outputs});
    }
    nw::ModuleRecord record;
    record.tag = qel::cnn::labels::adapter_onnx;
    record.input_size = {std::int32_t(in_dims[1]), std::int32_t(in_dims[2]), std::int32_t(in_dims[3])};
    record.output_size = {std::int32_t(heads.front().first), 1, 1};
    const std::string bytes = model.SerializeAsString();
    record.model.assign(bytes.begin(), bytes.end());
    return nw::networkBytes(record);
}

// One head: "x" of `in_dims` flattened and multiplied by `weights` into "y" of [1, outputs].
inline std::string onnxLinearNetwork(const std::vector<std::int64_t>& in_dims, std::int64_t outputs,
                                     const std::vector<float>& weights) {
    return onnxLinearHeadsNetwork(in_dims, {{outputs, weights}});
}

// The label, the model's size (`declared`, the model's own when negative), the model, `extra`.
inline std::string framedModel(const std::string& model, const std::string& extra, long long declared = -1) {
    std::string framed(8, '\0');
    const std::uint32_t label = 0x8034dbe2;
    const auto size = static_cast<std::uint32_t>(declared < 0 ? model.size() : std::size_t(declared));
    std::memcpy(&framed[0], &label, 4);
    std::memcpy(&framed[4], &size, 4);
    return framed + model + extra;
}

inline std::string enciphered(const std::string& plain, const std::string& key) {
    std::string out(plain.size(), '\0');
    qel::utils::binaryio::Rc4Cipher cipher(key.size(), reinterpret_cast<const unsigned char*>(key.data()));
    cipher.apply(reinterpret_cast<const unsigned char*>(plain.data()), reinterpret_cast<unsigned char*>(&out[0]),
                 plain.size());
    return out;
}

// Writes `bytes` at `path` (a new temporary path when empty); returns the path.
inline std::string writeModelFile(const std::string& bytes, std::string path = "") {
    if (path.empty()) path = uniqueTempPath("model.enc");
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

}  // namespace test_support
