#pragma once
// Checks of a flatbuffer-verified model's graph, shared by verification and the builder:
// indices, shapes, types, constant data sizes, data flow and operator availability.
#include "cnn/tflite/interpreter/op_resolver.h"
#include "cnn/tflite/interpreter/tensor.h"
#include "model_format_generated.h"

#include <string>

namespace qel::tflite {

struct OperatorInfo {
    int builtin_code = 0;
    std::string custom_name;
    int version = 1;
    std::string displayName() const;
};

// The operator code at `opcode_index`; the index was checked by checkModel.
OperatorInfo operatorInfo(const format::Model& model, std::uint32_t opcode_index);

// kNoType for a type the interpreter does not hold.
TensorType tensorType(format::TensorType type);

// Constant data of a tensor (null when it has none). Checked by checkModel.
const flatbuffers::Vector<std::uint8_t>* constantData(const format::Model& model, const format::Tensor& tensor);

// Throws ModelError naming the first problem. Only the first subgraph is run.
void checkModel(const format::Model& model, const BuiltinOpResolver& resolver);

}  // namespace qel::tflite
