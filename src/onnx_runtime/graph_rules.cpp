#include "onnx_runtime/graph_rules.h"

#include "onnx_runtime/status.h"

#include <onnx/shape_inference/implementation.h>

#include <climits>
#include <map>
#include <set>
#include <string>

namespace ort_runtime {
namespace {

const onnx::AttributeProto* attribute(const onnx::NodeProto& node, const char* name) {
    for (const auto& a : node.attribute())
        if (a.name() == name) return &a;
    return nullptr;
}

std::int64_t opsetVersion(const onnx::ModelProto& model) {
    for (const auto& opset : model.opset_import())
        if (opset.domain().empty() || opset.domain() == "ai.onnx") return opset.version();
    return 0;
}

[[noreturn]] void refuse(const onnx::NodeProto& node, const std::string& what) {
    throw Failure(ORT_NOT_SUPPORTED, "not supported by this runtime: " + node.op_type() + " " + what);
}

// Pooling forms that OpenCV's importer accepts but computes differently.
void checkPooling(const onnx::NodeProto& node) {
    const auto* auto_pad = attribute(node, "auto_pad");
    if (auto_pad && auto_pad->s() == "SAME_LOWER") refuse(node, "with auto_pad SAME_LOWER");
    if (node.op_type() == "MaxPool") {
        if (node.output_size() > 1) refuse(node, "with indices output");
        if (const auto* dilations = attribute(node, "dilations"))
            for (auto d : dilations->ints())
                if (d != 1) refuse(node, "with dilations");
    }
    if (node.op_type() == "AveragePool") {
        const auto* include = attribute(node, "count_include_pad");
        const auto* pads = attribute(node, "pads");
        bool padded = auto_pad && auto_pad->s() != "NOTSET" && auto_pad->s() != "VALID";
        if (pads)
            for (auto p : pads->ints()) padded = padded || p != 0;
        if (include && include->i() != 0 && padded) refuse(node, "counting padding");
    }
}

// Window sizes the importer's pooling and convolution code handles: every extent at least 1, as
// many extents as the input has spatial axes (where its rank is declared), and an area that fits
// an int (a wrapped area crashes it).
void checkKernel(const onnx::NodeProto& node, const std::map<std::string, int>& declared_ranks) {
    const auto* kernel = attribute(node, "kernel_shape");
    if (!kernel) return;
    const auto rank = node.input_size() ? declared_ranks.find(node.input(0)) : declared_ranks.end();
    if (rank != declared_ranks.end() && kernel->ints_size() != rank->second - 2)
        refuse(node, "with a kernel_shape that does not match the input rank");
    std::int64_t area = 1;
    for (auto extent : kernel->ints())
        if (extent < 1 || __builtin_mul_overflow(area, extent, &area) || area > INT_MAX)
            refuse(node, "with a kernel_shape outside 1 to 2147483647 elements");
}

// The importer divides by the weights' channel count: convolution weights of a declared rank must
// have the data's rank (at least 3).
void checkConvolutionWeights(const onnx::NodeProto& node, const std::map<std::string, int>& declared_ranks) {
    if (node.input_size() < 2) return;
    const auto weights = declared_ranks.find(node.input(1));
    if (weights == declared_ranks.end()) return;
    const auto data = declared_ranks.find(node.input(0));
    if (weights->second < 3 || (data != declared_ranks.end() && data->second != weights->second))
        refuse(node, "with weights whose rank does not match the data");
}

// The importer reads a CumSum axis fed at run time as int from the float blob this runtime feeds,
// and crashes on the value it gets: the axis must be stored in the model.
void checkCumSumAxis(const onnx::NodeProto& node, const std::set<std::string>& stored) {
    if (node.input_size() > 1 && !stored.count(node.input(1))) refuse(node, "with an axis that is not stored in the model");
}

// Names of the initializers and of the Constant nodes' outputs.
std::set<std::string> storedTensors(const onnx::GraphProto& graph) {
    std::set<std::string> names;
    for (const auto& t : graph.initializer()) names.insert(t.name());
    for (const auto& node : graph.node())
        if (node.op_type() == "Constant")
            for (const auto& output : node.output()) names.insert(output);
    return names;
}

// Ranks that the graph declares for its inputs and initializers.
std::map<std::string, int> declaredRanks(const onnx::GraphProto& graph) {
    std::map<std::string, int> ranks;
    for (const auto& v : graph.input())
        if (v.type().has_tensor_type() && v.type().tensor_type().has_shape())
            ranks[v.name()] = v.type().tensor_type().shape().dim_size();
    for (const auto& t : graph.initializer()) ranks[t.name()] = t.dims_size();
    return ranks;
}

// The importer reads a Constant only from a `value` tensor; any other form crashes it.
void checkConstant(const onnx::NodeProto& node) {
    const auto* value = attribute(node, "value");
    if (!value || !value->has_t()) refuse(node, "without a value tensor");
}

// Ranks of the graph's tensors after shape inference, where known.
std::map<std::string, int> tensorRanks(onnx::ModelProto& model) {
    try {
        onnx::shape_inference::InferShapes(model);
    } catch (const std::exception&) {
        // Ranks stay unknown where inference cannot tell.
    }
    std::map<std::string, int> ranks;
    auto note = [&](const onnx::ValueInfoProto& v) {
        if (v.type().has_tensor_type() && v.type().tensor_type().has_shape())
            ranks[v.name()] = v.type().tensor_type().shape().dim_size();
    };
    for (const auto& v : model.graph().input()) note(v);
    for (const auto& v : model.graph().value_info()) note(v);
    for (const auto& v : model.graph().output()) note(v);
    for (const auto& t : model.graph().initializer()) ranks[t.name()] = t.dims_size();
    return ranks;
}

}  // namespace

bool adaptForExecution(onnx::ModelProto& model) {
    const std::int64_t opset = opsetVersion(model);
    bool changed = false;
    bool negative_concat = false;
    const std::map<std::string, int> declared_ranks = declaredRanks(model.graph());
    const std::set<std::string> stored = storedTensors(model.graph());
    for (auto& node : *model.mutable_graph()->mutable_node()) {
        checkKernel(node, declared_ranks);
        if (node.op_type() == "CumSum") checkCumSumAxis(node, stored);
        if (node.op_type() == "Conv" || node.op_type() == "ConvTranspose") checkConvolutionWeights(node, declared_ranks);
        if (node.op_type() == "MaxPool" || node.op_type() == "AveragePool") checkPooling(node);
        if (node.op_type() == "Constant") checkConstant(node);
        if (node.op_type() == "Softmax" && opset >= 13 && !attribute(node, "axis")) {
            // From opset 13 the default axis is the last one; OpenCV assumes 1.
            auto* axis = node.add_attribute();
            axis->set_name("axis");
            axis->set_type(onnx::AttributeProto::INT);
            axis->set_i(-1);
            changed = true;
        }
        const auto* axis = attribute(node, "axis");
        if (node.op_type() == "Concat" && axis && axis->i() < 0) negative_concat = true;
    }
    if (!negative_concat) return changed;

    // OpenCV counts a negative axis from its own blob rank, which differs for 1-D tensors.
    const std::map<std::string, int> ranks = tensorRanks(model);
    for (auto& node : *model.mutable_graph()->mutable_node()) {
        if (node.op_type() != "Concat" || node.input_size() == 0) continue;
        for (auto& a : *node.mutable_attribute()) {
            if (a.name() != "axis" || a.i() >= 0) continue;
            const auto rank = ranks.find(node.input(0));
            if (rank == ranks.end()) refuse(node, "with a negative axis over a tensor of unknown rank");
            a.set_i(a.i() + rank->second);
            changed = true;
        }
    }
    return changed;
}

}  // namespace ort_runtime
