#pragma once
// Adapts a checked model to what OpenCV's importer executes as ONNX defines it: rewrites the
// attributes it reads differently, and refuses (ORT_NOT_SUPPORTED) node forms it would run wrongly
// and (ORT_INVALID_MODEL) parameters inconsistent with the data they apply to.
#include <onnx/onnx_pb.h>

namespace ort_runtime {

// The node's attribute of that name, or null.
const onnx::AttributeProto* findAttribute(const onnx::NodeProto& node, const char* name);

// `inferred` is the model's graph after shape inference. Returns true when the model was changed.
bool adaptForExecution(onnx::ModelProto& model, const onnx::GraphProto& inferred);

}  // namespace ort_runtime
