#pragma once
// Strict shape inference over a checked model.
#include <onnx/onnx_pb.h>

namespace ort_runtime {

// The model's graph with every tensor shape that inference finds. A node whose inputs contradict
// its operator's rules (an axis beyond the rank, mismatched dimensions) fails with ORT_INVALID_MODEL.
onnx::GraphProto inferShapes(const onnx::ModelProto& model);

}  // namespace ort_runtime
