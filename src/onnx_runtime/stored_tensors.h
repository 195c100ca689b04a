#pragma once
// Stored tensors (initializers and tensor attributes, in subgraphs too) must hold exactly the
// elements their dimensions declare: the executor copies that many from the stored data.
#include <onnx/onnx_pb.h>

namespace ort_runtime {

// Fails with ORT_INVALID_MODEL naming the first tensor whose data does not match its shape.
void checkStoredTensors(const onnx::GraphProto& graph);

}  // namespace ort_runtime
