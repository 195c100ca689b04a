/*
 * Turns ONNX bytes into a model, edits its graph in place and turns the model back into bytes. The
 * editing functions share nothing but the graph passed to them, and nodes, initializers and values
 * are tied together by name alone, so a renamed or missing value shows up late. Cutting a network
 * out of a larger one takes pruneTo first, which drops the old data inputs, then
 * setInputAndOutput, which declares the new input and output. New nodes go to the end of the list,
 * so those that feed existing nodes need moveToFront to keep producers ahead of their readers.
 */
#include "model_set/onnx_edit.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <stdexcept>

namespace qel::tools::model_set {

onnx::ModelProto parseOnnxModel(const std::vector<char>& bytes, const char* what) {
    onnx::ModelProto model;
    if (!model.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())))
        throw std::runtime_error(std::string(what) + " is not an ONNX model");
    return model;
}

// Marks the value as float and replaces its dimensions. With empty `dims` the loop never creates a
// shape, so the value has an unknown shape, not that of a scalar.
void setShape(onnx::ValueInfoProto& value, const std::vector<std::int64_t>& dims) {
    auto* tensor = value.mutable_type()->mutable_tensor_type();
    tensor->set_elem_type(onnx::TensorProto::FLOAT);
    tensor->clear_shape();
    for (const std::int64_t d : dims) tensor->mutable_shape()->add_dim()->set_dim_value(d);
}

// The caller still has to fill in the value, in the field that matches `type`. An attribute of the
// same name is not looked for, so call this once per name on a node.
onnx::AttributeProto* addAttribute(onnx::NodeProto& node, const char* name, onnx::AttributeProto::AttributeType type) {
    auto* attribute = node.add_attribute();
    attribute->set_name(name);
    attribute->set_type(type);
    return attribute;
}

// The node is named after its output, so a distinct `output` gives a distinct node name too.
onnx::NodeProto& addNode(onnx::GraphProto& graph, const char* op, std::vector<std::string> inputs,
                         const std::string& output) {
    onnx::NodeProto& node = *graph.add_node();
    node.set_op_type(op);
    node.set_name(output);
    for (const std::string& input : inputs) node.add_input(input);
    node.add_output(output);
    return node;
}

// Walks the nodes from last to first, which relies on each producer standing before its readers.
// With A writing x, B turning x into y and C turning x into z, pruning to y skips C, keeps B, adds
// x to the needed names and so keeps A.
void pruneTo(onnx::GraphProto& graph, const std::string& output) {
    std::set<std::string> needed = {output};
    std::vector<bool> keep(static_cast<std::size_t>(graph.node_size()), false);
    for (int n = graph.node_size() - 1; n >= 0; --n) {
        const auto& node = graph.node(n);
        // One needed output is enough to keep a node that has several.
        const bool used = std::any_of(node.output().begin(), node.output().end(),
                                      [&](const std::string& name) { return needed.count(name) > 0; });
        if (!used) continue;
        keep[static_cast<std::size_t>(n)] = true;
        needed.insert(node.input().begin(), node.input().end());
    }
    google::protobuf::RepeatedPtrField<onnx::NodeProto> nodes;
    for (int n = 0; n < graph.node_size(); ++n)
        if (keep[static_cast<std::size_t>(n)]) *nodes.Add() = graph.node(n);
    // The kept nodes are copies, so references to nodes taken before the call no longer point into
    // the graph.
    graph.mutable_node()->Swap(&nodes);

    google::protobuf::RepeatedPtrField<onnx::TensorProto> initializers;
    for (const auto& initializer : graph.initializer())
        if (needed.count(initializer.name())) *initializers.Add() = initializer;
    graph.mutable_initializer()->Swap(&initializers);

    google::protobuf::RepeatedPtrField<onnx::ValueInfoProto> inputs;
    std::set<std::string> initializer_names;
    for (const auto& initializer : graph.initializer()) initializer_names.insert(initializer.name());
    for (const auto& input : graph.input())
        if (initializer_names.count(input.name())) *inputs.Add() = input;
    // Only inputs that repeat a kept initializer survive; the data input goes, even if a kept node
    // reads it, and has to be declared again.
    graph.mutable_input()->Swap(&inputs);
    // Recorded shapes of inner values may name removed nodes or contradict later edits.
    graph.clear_value_info();
}

// Null also for a graph input or an initializer, since no node writes those.
onnx::NodeProto* producerOf(onnx::GraphProto& graph, const std::string& value) {
    for (auto& node : *graph.mutable_node())
        if (std::find(node.output().begin(), node.output().end(), value) != node.output().end()) return &node;
    return nullptr;
}

onnx::TensorProto& initializer(onnx::GraphProto& graph, const std::string& name) {
    for (auto& tensor : *graph.mutable_initializer())
        if (tensor.name() == name) return tensor;
    throw std::runtime_error("the graph has no initializer '" + name + "'");
}

bool hasInitializer(const onnx::GraphProto& graph, const std::string& name) {
    return std::any_of(graph.initializer().begin(), graph.initializer().end(),
                       [&](const onnx::TensorProto& tensor) { return tensor.name() == name; });
}

// ONNX keeps float data either as raw bytes or in the typed list, so both are read. Raw data of 12
// bytes gives 3 values and 10 bytes throws; the count is not compared with the dimensions.
std::vector<float> floatValues(const onnx::TensorProto& tensor) {
    if (tensor.data_type() != onnx::TensorProto::FLOAT)
        throw std::runtime_error("initializer '" + tensor.name() + "' is not float");
    if (!tensor.has_raw_data()) return {tensor.float_data().begin(), tensor.float_data().end()};
    const std::string& raw = tensor.raw_data();
    if (raw.size() % sizeof(float) != 0) throw std::runtime_error("initializer '" + tensor.name() + "' is cut short");
    std::vector<float> values(raw.size() / sizeof(float));
    std::memcpy(values.data(), raw.data(), raw.size());
    return values;
}

// Clears the typed list because a tensor may hold its data in one form only. The dimensions stay
// as they are, so a different number of values calls for setFloatTensor.
void setFloatValues(onnx::TensorProto& tensor, const std::vector<float>& values) {
    tensor.clear_float_data();
    tensor.set_raw_data(std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(float)));
}

// The inner scope matters: the coded stream's destructor hands back the unused part of its buffer,
// and until then `bytes` may be longer than the model.
std::string deterministicBytes(const onnx::ModelProto& model) {
    std::string bytes;
    {
        google::protobuf::io::StringOutputStream stream(&bytes);
        google::protobuf::io::CodedOutputStream coded(&stream);
        coded.SetSerializationDeterministic(true);
        if (!model.SerializeToCodedStream(&coded)) throw std::runtime_error("cannot serialise an edited graph");
    }
    return bytes;
}

void setInts(onnx::NodeProto& node, const char* name, const std::vector<std::int64_t>& values) {
    auto* attribute = addAttribute(node, name, onnx::AttributeProto::INTS);
    for (const std::int64_t v : values) attribute->add_ints(v);
}

// For nodes a, b, c, d and a count of 2 the order becomes c, d, a, b. The rotation swaps contents
// between slots, so a node reference held across the call may show another node afterwards.
// `count` must lie between 0 and the number of nodes.
void moveToFront(onnx::GraphProto& graph, int count) {
    auto* nodes = graph.mutable_node();
    std::rotate(nodes->begin(), nodes->end() - count, nodes->end());
}

void setFloatTensor(onnx::TensorProto& tensor, const std::vector<std::int64_t>& dims, const std::vector<float>& values) {
    tensor.set_data_type(onnx::TensorProto::FLOAT);
    tensor.clear_dims();
    for (const std::int64_t d : dims) tensor.add_dims(d);
    setFloatValues(tensor, values);
}

void addFloatInitializer(onnx::GraphProto& graph, const std::string& name, const std::vector<std::int64_t>& dims,
                         const std::vector<float>& values) {
    onnx::TensorProto& tensor = *graph.add_initializer();
    tensor.set_name(name);
    setFloatTensor(tensor, dims, values);
}

// Always one-dimensional: {1, -1} is stored with dimensions [2].
void addIntInitializer(onnx::GraphProto& graph, const std::string& name, const std::vector<std::int64_t>& values) {
    onnx::TensorProto& tensor = *graph.add_initializer();
    tensor.set_name(name);
    tensor.set_data_type(onnx::TensorProto::INT64);
    tensor.add_dims(static_cast<std::int64_t>(values.size()));
    for (const std::int64_t v : values) tensor.add_int64_data(v);
}

// A node that reads the value twice, such as a product of x with itself, counts once. A graph
// output of that name is not counted as a reader.
onnx::NodeProto& onlyConsumer(onnx::GraphProto& graph, const std::string& value) {
    onnx::NodeProto* found = nullptr;
    for (auto& node : *graph.mutable_node()) {
        if (std::find(node.input().begin(), node.input().end(), value) == node.input().end()) continue;
        if (found) throw std::runtime_error("more than one node reads '" + value + "'");
        found = &node;
    }
    if (!found) throw std::runtime_error("no node reads '" + value + "'");
    return *found;
}

void setInputAndOutput(onnx::GraphProto& graph, const std::string& input, const std::vector<std::int64_t>& input_dims,
                       const std::string& output, const std::vector<std::int64_t>& output_dims) {
    onnx::ValueInfoProto value;
    value.set_name(input);
    setShape(value, input_dims);
    graph.mutable_input()->Add(std::move(value));
    // Rotating through reverse iterators by one brings the input just added at the end to the
    // front: a, b, new becomes new, a, b.
    std::rotate(graph.mutable_input()->rbegin(), graph.mutable_input()->rbegin() + 1, graph.mutable_input()->rend());
    graph.clear_output();
    onnx::ValueInfoProto& out = *graph.add_output();
    out.set_name(output);
    setShape(out, output_dims);
}

}  // namespace qel::tools::model_set
