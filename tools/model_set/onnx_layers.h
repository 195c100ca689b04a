#pragma once
// Nodes the model set's ONNX copies of converted networks share (tests' references).
#include <cstdint>
#include <string>
#include <vector>

#include <onnx/onnx_pb.h>

namespace qel::tools::model_set {

// The window attributes of a convolution or pooling node: "pads" (rows and columns before,
// then after), "strides", "kernel_shape".
void setWindow(onnx::NodeProto& node, const std::vector<std::int64_t>& pads, int stride, int kernel);
// The mean over rows and columns, (1, C, H, W) to (1, C).
void addSpatialMean(onnx::GraphProto& graph, const std::string& input, const std::string& output);

}  // namespace qel::tools::model_set
