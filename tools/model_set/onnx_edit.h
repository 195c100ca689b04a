#pragma once
// Small edits of public ONNX graphs for the model set: shapes, nodes, pruning to an output,
// float initializers, and the deterministic bytes of the result.
#include <cstdint>
#include <string>
#include <vector>

#include <onnx/onnx_pb.h>

namespace qel::tools::model_set {

onnx::ModelProto parseOnnxModel(const std::vector<char>& bytes, const char* what);
void setShape(onnx::ValueInfoProto& value, const std::vector<std::int64_t>& dims);
onnx::AttributeProto* addAttribute(onnx::NodeProto& node, const char* name, onnx::AttributeProto::AttributeType type);
onnx::NodeProto& addNode(onnx::GraphProto& graph, const char* op, std::vector<std::string> inputs,
                         const std::string& output);
// Keeps the nodes that `output` needs, in their order, and the initializers they read.
void pruneTo(onnx::GraphProto& graph, const std::string& output);
// The node that writes `value`, or null.
onnx::NodeProto* producerOf(onnx::GraphProto& graph, const std::string& value);
// The initializer called `name` (throws when absent).
onnx::TensorProto& initializer(onnx::GraphProto& graph, const std::string& name);
bool hasInitializer(const onnx::GraphProto& graph, const std::string& name);
// A float initializer's values, and their replacement (stored as raw little-endian data).
std::vector<float> floatValues(const onnx::TensorProto& tensor);
void setFloatValues(onnx::TensorProto& tensor, const std::vector<float>& values);
std::string deterministicBytes(const onnx::ModelProto& model);

// INTS attribute `name` with `values`.
void setInts(onnx::NodeProto& node, const char* name, const std::vector<std::int64_t>& values);
// Moves the last `count` nodes to the front, in their order.
void moveToFront(onnx::GraphProto& graph, int count);
// Float values with new dimensions; new float and int64 initializers.
void setFloatTensor(onnx::TensorProto& tensor, const std::vector<std::int64_t>& dims, const std::vector<float>& values);
void addFloatInitializer(onnx::GraphProto& graph, const std::string& name, const std::vector<std::int64_t>& dims,
                         const std::vector<float>& values);
void addIntInitializer(onnx::GraphProto& graph, const std::string& name, const std::vector<std::int64_t>& values);
// The one node reading `value` (throws when none or several do).
onnx::NodeProto& onlyConsumer(onnx::GraphProto& graph, const std::string& value);
// Replaces the graph's inputs (initializers stay inputs) by one input in front, and its
// outputs by one output.
void setInputAndOutput(onnx::GraphProto& graph, const std::string& input, const std::vector<std::int64_t>& input_dims,
                       const std::string& output, const std::vector<std::int64_t>& output_dims);

}  // namespace qel::tools::model_set
