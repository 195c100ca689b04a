#include "onnx_runtime/graph_rules.h"

#include "onnx_runtime/status.h"

#include <climits>
#include <map>
#include <set>
#include <string>

namespace ort_runtime {

const onnx::AttributeProto* findAttribute(const onnx::NodeProto& node, const char* name) {
    for (const auto& a : node.attribute())
        if (a.name() == name) return &a;
    return nullptr;
}

namespace {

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
    const auto* auto_pad = findAttribute(node, "auto_pad");
    if (auto_pad && auto_pad->s() == "SAME_LOWER") refuse(node, "with auto_pad SAME_LOWER");
    if (node.op_type() == "MaxPool") {
        if (node.output_size() > 1) refuse(node, "with indices output");
        if (const auto* dilations = findAttribute(node, "dilations"))
            for (auto d : dilations->ints())
                if (d != 1) refuse(node, "with dilations");
    }
    if (node.op_type() == "AveragePool") {
        const auto* include = findAttribute(node, "count_include_pad");
        const auto* pads = findAttribute(node, "pads");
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
    const auto* kernel = findAttribute(node, "kernel_shape");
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
// have the data's rank (at least 3), and weights fed as a graph input a fixed channel count.
void checkConvolutionWeights(const onnx::NodeProto& node, const std::map<std::string, int>& declared_ranks,
                             const onnx::GraphProto& graph) {
    if (node.input_size() < 2) return;
    const auto weights = declared_ranks.find(node.input(1));
    if (weights == declared_ranks.end()) return;
    const auto data = declared_ranks.find(node.input(0));
    if (weights->second < 3 || (data != declared_ranks.end() && data->second != weights->second))
        refuse(node, "with weights whose rank does not match the data");
    for (const auto& input : graph.input()) {
        if (input.name() != node.input(1)) continue;
        const auto& shape = input.type().tensor_type().shape();
        if (shape.dim_size() > 1 && !shape.dim(1).has_dim_value())
            refuse(node, "with weights fed without a fixed channel count");
    }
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
    const auto* value = findAttribute(node, "value");
    if (!value || !value->has_t()) refuse(node, "without a value tensor");
}

// Shapes of the graph's tensors as inference left them in `inferred`, where known.
std::map<std::string, const onnx::TensorShapeProto*> tensorShapes(const onnx::GraphProto& inferred) {
    std::map<std::string, const onnx::TensorShapeProto*> shapes;
    auto note = [&](const onnx::ValueInfoProto& v) {
        if (v.type().has_tensor_type() && v.type().tensor_type().has_shape())
            shapes[v.name()] = &v.type().tensor_type().shape();
    };
    for (const auto& v : inferred.input()) note(v);
    for (const auto& v : inferred.value_info()) note(v);
    for (const auto& v : inferred.output()) note(v);
    return shapes;
}

// Elements a tensor of this shape holds, or -1 when a dimension is not fixed.
std::int64_t fixedElements(const onnx::TensorShapeProto& shape) {
    std::int64_t count = 1;
    for (const auto& dim : shape.dim())
        if (!dim.has_dim_value() || dim.dim_value() < 0 || __builtin_mul_overflow(count, dim.dim_value(), &count))
            return -1;
    return count;
}

// The importer copies one scale, bias, mean and variance value per channel without checking how
// many it was given: the data's channel count must be fixed at load, and each parameter must hold
// exactly that many values.
void checkBatchNormalization(const onnx::NodeProto& node, const std::map<std::string, const onnx::TensorShapeProto*>& shapes,
                             const std::map<std::string, std::int64_t>& stored_elements) {
    if (node.input_size() < 5) return;
    const auto data = shapes.find(node.input(0));
    if (data == shapes.end() || data->second->dim_size() < 2 || !data->second->dim(1).has_dim_value())
        refuse(node, "with a channel count that is not fixed at load");
    const std::int64_t channels = data->second->dim(1).dim_value();
    for (int i = 1; i < 5; ++i) {
        std::int64_t count = -1;
        if (const auto stored = stored_elements.find(node.input(i)); stored != stored_elements.end())
            count = stored->second;
        else if (const auto shape = shapes.find(node.input(i)); shape != shapes.end())
            count = fixedElements(*shape->second);
        if (count >= 0 && count != channels)
            throw Failure(ORT_INVALID_MODEL, "inconsistent ONNX model: " + node.op_type() + " parameter '" +
                                                 node.input(i) + "' does not hold one value per channel");
    }
}

// Elements of the initializers and of the Constant nodes' value tensors.
std::map<std::string, std::int64_t> storedElements(const onnx::GraphProto& graph) {
    std::map<std::string, std::int64_t> elements;
    auto note = [&](const std::string& name, const onnx::TensorProto& t) {
        std::int64_t count = 1;
        for (std::int64_t d : t.dims()) count *= d;  // bounded by the stored data: checkStoredTensors ran
        elements[name] = count;
    };
    for (const auto& t : graph.initializer()) note(t.name(), t);
    for (const auto& node : graph.node())
        if (const auto* value = findAttribute(node, "value"); node.op_type() == "Constant" && value && node.output_size())
            note(node.output(0), value->t());
    return elements;
}

}  // namespace

bool adaptForExecution(onnx::ModelProto& model, const onnx::GraphProto& inferred) {
    const std::int64_t opset = opsetVersion(model);
    bool changed = false;
    bool negative_concat = false;
    const std::map<std::string, int> declared_ranks = declaredRanks(model.graph());
    const std::set<std::string> stored = storedTensors(model.graph());
    const auto shapes = tensorShapes(inferred);
    const auto stored_elements = storedElements(model.graph());
    for (auto& node : *model.mutable_graph()->mutable_node()) {
        checkKernel(node, declared_ranks);
        if (node.op_type() == "CumSum") checkCumSumAxis(node, stored);
        if (node.op_type() == "Conv" || node.op_type() == "ConvTranspose") checkConvolutionWeights(node, declared_ranks, model.graph());
        if (node.op_type() == "MaxPool" || node.op_type() == "AveragePool") checkPooling(node);
        if (node.op_type() == "Constant") checkConstant(node);
        if (node.op_type() == "BatchNormalization") checkBatchNormalization(node, shapes, stored_elements);
        if (node.op_type() == "Softmax" && opset >= 13 && !findAttribute(node, "axis")) {
            // From opset 13 the default axis is the last one; OpenCV assumes 1.
            auto* axis = node.add_attribute();
            axis->set_name("axis");
            axis->set_type(onnx::AttributeProto::INT);
            axis->set_i(-1);
            changed = true;
        }
        const auto* axis = findAttribute(node, "axis");
        if (node.op_type() == "Concat" && axis && axis->i() < 0) negative_concat = true;
    }
    if (!negative_concat) return changed;

    // OpenCV counts a negative axis from its own blob rank, which differs for 1-D tensors.
    for (auto& node : *model.mutable_graph()->mutable_node()) {
        if (node.op_type() != "Concat" || node.input_size() == 0) continue;
        for (auto& a : *node.mutable_attribute()) {
            if (a.name() != "axis" || a.i() >= 0) continue;
            int rank = -1;
            if (const auto shape = shapes.find(node.input(0)); shape != shapes.end()) rank = shape->second->dim_size();
            else if (const auto declared = declared_ranks.find(node.input(0)); declared != declared_ranks.end())
                rank = declared->second;
            if (rank < 0) refuse(node, "with a negative axis over a tensor of unknown rank");
            a.set_i(a.i() + rank);
            changed = true;
        }
    }
    return changed;
}

}  // namespace ort_runtime
