#pragma once
// ONNX graphs of .tflite models: the operators of the model's first subgraph with their own
// weights, so that ONNX runtimes can be run on the networks that exist only as .tflite models.
// Values of rank 4 are held channels-first in the graph (filters, paddings, broadcast
// constants and axes turned to match); a .tflite SAME window becomes the explicit pads the
// .tflite kernels place. Operators written: CONV_2D, DEPTHWISE_CONV_2D, ADD, PRELU,
// MAX_POOL_2D, PAD, RESHAPE and RESIZE_BILINEAR, with fused RELU or RELU6; a model with any
// other operator, with a weight that is not float32 or with other than one input is refused.
#include <cstdint>
#include <string>
#include <vector>

#include <onnx/onnx_pb.h>

namespace qel::tools::model_set {

// A value of the graph (channels-first when of rank 4) and its dimensions in the .tflite model
// (channels-last).
struct TfliteValue {
    std::string name;
    std::vector<std::int64_t> dims;
};

// An empty model of the operator set the writer uses, its graph named `name`.
onnx::ModelProto tfliteOnnxModel(const std::string& name);

// Appends `output`: `input`, a channels-last value of rank 4, held channels-first.
void appendChannelsFirst(onnx::GraphProto& graph, const std::string& input, const std::string& output);

// Appends the model's operators to `graph`, reading `input` (a value of the model's input
// dimensions) for its input; the names of the values it adds start with `prefix`. Returns
// the model's outputs.
std::vector<TfliteValue> appendTfliteOperators(onnx::GraphProto& graph, const std::vector<char>& tflite_model,
                                               const TfliteValue& input, const std::string& prefix);

// Appends `output`, [batch, N]: the values one after the other, each flattened in
// channels-last order (as the engine's .tflite adapter hands a model's outputs on).
void appendJoinedValues(onnx::GraphProto& graph, const std::vector<TfliteValue>& values, const std::string& output);

// The model as an ONNX model: input "input" of the model's input dimensions, channels-last;
// output "values", the model's outputs joined as above.
std::string tfliteOnnx(const std::vector<char>& tflite_model, const std::string& name);

}  // namespace qel::tools::model_set
