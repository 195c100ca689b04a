/*
 * Builds pieces of ONNX graphs on the helpers of onnx_edit.h.
 */
#include "model_set/onnx_layers.h"

#include "model_set/onnx_edit.h"

namespace qel::tools::model_set {

void setWindow(onnx::NodeProto& node, const std::vector<std::int64_t>& pads, int stride, int kernel) {
    setInts(node, "pads", pads);
    setInts(node, "strides", {stride, stride});
    setInts(node, "kernel_shape", {kernel, kernel});
}

// Flatten's default axis turns the pooled (1, C, 1, 1) into (1, C). The name `output` + "_pooled"
// must be free in the graph.
void addSpatialMean(onnx::GraphProto& graph, const std::string& input, const std::string& output) {
    addNode(graph, "GlobalAveragePool", {input}, output + "_pooled");
    addNode(graph, "Flatten", {output + "_pooled"}, output);
}

}  // namespace qel::tools::model_set
