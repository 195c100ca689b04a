#pragma once
// What a model declares about its graph: the inputs a caller feeds and the outputs it gets.
#include "onnx_runtime/objects.h"

#include <onnx/onnx_pb.h>

#include <cstddef>
#include <string>
#include <vector>

namespace ort_runtime {

struct TensorDescription {
    std::string name;
    OrtTypeInfo type;
};

struct ModelDescription {
    std::vector<TensorDescription> inputs;   // graph inputs that no initializer supplies
    std::vector<TensorDescription> outputs;
};

struct ReadModel {
    ModelDescription description;
    std::string adapted_bytes;  // the model as OpenCV should read it; empty when the original serves
    onnx::ModelProto model;     // the checked model, adapted as OpenCV reads it (the same meaning)
};

// Parses and checks the model bytes with the ONNX library (a malformed model fails with
// ORT_INVALID_MODEL) and adapts the graph for execution (graph_rules.h).
ReadModel readModel(const void* bytes, std::size_t length);

}  // namespace ort_runtime
