/*
 * Turns model bytes into a checked, adapted model and a description of its inputs and outputs. The
 * steps run from parsing through the ONNX checker and the stored-tensor check to the description,
 * and only then to shape inference and adaptation, since each relies on what the earlier ones
 * established. Failures leave as Failure with a status code.
 */
#include "onnx_runtime/model_description.h"

#include "onnx_runtime/graph_rules.h"
#include "onnx_runtime/shape_inference.h"
#include "onnx_runtime/status.h"
#include "onnx_runtime/stored_tensors.h"

#include <onnx/checker.h>
#include <onnx/onnx_pb.h>

#include <climits>
#include <set>

namespace ort_runtime {
namespace {

// A value that is not a tensor keeps the defaults: is_tensor false and an undefined element type.
OrtTypeInfo typeOf(const onnx::ValueInfoProto& value) {
    OrtTypeInfo info;
    if (!value.type().has_tensor_type()) return info;
    const auto& tensor = value.type().tensor_type();
    info.is_tensor = true;
    info.tensor.type = static_cast<OrtElementType>(tensor.elem_type());
    // Symbolic, unset and negative dimensions become -1: a shape of (N, 3, 224) reads as -1, 3,
    // 224.
    for (const auto& dim : tensor.shape().dim())
        info.tensor.dims.push_back(dim.has_dim_value() && dim.dim_value() >= 0 ? dim.dim_value() : -1);
    return info;
}

}  // namespace

ReadModel readModel(const void* bytes, std::size_t length) {
    // ParseFromArray takes an int, so a greater length would not survive the cast.
    if (length > static_cast<std::size_t>(INT_MAX)) throw Failure(ORT_INVALID_MODEL, "model too large");
    onnx::ModelProto model;
    if (!model.ParseFromArray(bytes, static_cast<int>(length)))
        throw Failure(ORT_INVALID_MODEL, "model bytes are not a valid ONNX model");
    try {
        onnx::checker::check_model(model);
    } catch (const std::exception& e) {
        throw Failure(ORT_INVALID_MODEL, std::string("invalid ONNX model: ") + e.what());
    }
    // Must come before adaptForExecution(), which multiplies the stored dimensions without an
    // overflow check.
    checkStoredTensors(model.graph());

    const auto& graph = model.graph();
    std::set<std::string> initialized;
    for (const auto& tensor : graph.initializer()) initialized.insert(tensor.name());

    ReadModel read;
    ModelDescription& description = read.description;
    for (const auto& input : graph.input()) {
        // An initializer may also be listed as a graph input; it already has a value, so callers
        // are not asked for it.
        if (initialized.count(input.name())) continue;
        // The executor crashes on inputs declared as scalars or with an empty dimension.
        const auto& tensor = input.type().tensor_type();
        // A missing shape means an unknown rank and is let through; a shape present with no
        // dimensions is a scalar.
        bool empty = tensor.has_shape() && tensor.shape().dim_size() == 0;
        for (const auto& dim : tensor.shape().dim()) empty = empty || (dim.has_dim_value() && dim.dim_value() == 0);
        if (empty) throw Failure(ORT_NOT_SUPPORTED, "input '" + input.name() + "' is declared as a scalar or empty");
        description.inputs.push_back({input.name(), typeOf(input)});
    }
    for (const auto& output : graph.output()) description.outputs.push_back({output.name(), typeOf(output)});
    if (description.inputs.empty() || description.outputs.empty())
        throw Failure(ORT_INVALID_MODEL, "the model has no inputs or no outputs");
    // Serialized only when a node was rewritten, and before the move below empties the model.
    if (adaptForExecution(model, inferShapes(model))) read.adapted_bytes = model.SerializeAsString();
    // `graph` refers into `model` and must not be used after this move.
    read.model = std::move(model);
    return read;
}

}  // namespace ort_runtime
