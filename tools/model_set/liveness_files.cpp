/*
 * Checks the public liveness graphs and packs them as ONNX adapter records, in two forms. For the
 * liveness file, each graph is first edited to take an interleaved crop, and both are then written
 * through one keyed writer. For a block part, the checked graph is kept as it is and written as a
 * single record without a key.
 */
#include "model_set/liveness_files.h"

#include <sstream>
#include <stdexcept>

#include "cnn/labels.h"
#include "model_set/onnx_edit.h"
#include "network_writer/network_writer.h"

namespace qel::tools::model_set {
namespace {

// A symbolic dimension has no dim_value and reads as 0, so a graph with a dynamic batch size fails
// the shape check.
std::vector<std::int64_t> dimsOf(const onnx::ValueInfoProto& value) {
    std::vector<std::int64_t> dims;
    for (const auto& d : value.type().tensor_type().shape().dim()) dims.push_back(d.dim_value());
    return dims;
}

// The public graph, checked: input "input" [1, 3, 80, 80], output "output" [1, 3].
onnx::ModelProto checkedLivenessGraph(const std::vector<char>& bytes) {
    onnx::ModelProto model = parseOnnxModel(bytes, "liveness");
    const onnx::GraphProto& graph = model.graph();
    // More inputs than one are accepted, since ONNX graphs may list their initializers as inputs
    // too; only the first is checked.
    if (graph.input_size() < 1 || graph.input(0).name() != "input" ||
        dimsOf(graph.input(0)) != std::vector<std::int64_t>{1, 3, 80, 80})
        throw std::runtime_error("the liveness graph has no input 'input' of 1 x 3 x 80 x 80");
    if (graph.output_size() != 1 || graph.output(0).name() != "output" ||
        dimsOf(graph.output(0)) != std::vector<std::int64_t>{1, 3})
        throw std::runtime_error("the liveness graph has no output 'output' of 1 x 3");
    return model;
}

}  // namespace

std::string liveness2DNetworkModel(const std::vector<char>& bytes) {
    onnx::ModelProto model = checkedLivenessGraph(bytes);
    onnx::GraphProto& graph = *model.mutable_graph();
    // The new node's output takes the old input's name, so the nodes reading "input" need no edit.
    // The order 0, 3, 1, 2 turns [1, 80, 80, 3] into [1, 3, 80, 80].
    onnx::NodeProto& transpose = addNode(graph, "Transpose", {"crop_bgr"}, "input");
    setInts(transpose, "perm", {0, 3, 1, 2});
    // ONNX wants nodes in topological order, so the transpose has to stand before the nodes that
    // read it.
    moveToFront(graph, 1);
    pruneTo(graph, "output");
    setInputAndOutput(graph, "crop_bgr", {1, 80, 80, 3}, "output", {1, 3});
    return deterministicBytes(model);
}

std::string liveness2DFileBytes(const std::string& inner_model, const std::string& outer_model,
                                const std::vector<unsigned char>& key) {
    if (key.empty()) throw std::invalid_argument("model files are enciphered");
    std::ostringstream out;
    network_writer::RecordWriter writer(out, key);
    // One writer serves both records, so the key stream runs on from the first into the second and
    // they have to be read in this order.
    for (const std::string* model : {&inner_model, &outer_model})
        writer.network({cnn::labels::adapter_onnx, {3, 80, 80}, {3, 1, 1}, {}, {}, {}, {model->begin(), model->end()}});
    return out.str();
}

std::string liveness2DBlockPart(const std::vector<char>& bytes) {
    const std::string model = deterministicBytes(checkedLivenessGraph(bytes));
    network_writer::ModuleRecord record{cnn::labels::adapter_onnx, {3, 80, 80}, {3, 1, 1}, {}, {}, {},
                                        {model.begin(), model.end()}};
    return network_writer::networkBytes(record);
}

}  // namespace qel::tools::model_set
