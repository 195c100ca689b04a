/*
 * Decides whether the first subgraph of a model can be run: its tensors must be of supported kinds
 * with data that fits their shapes, its operators known to the resolver, and its values computed
 * before they are read. checkModel goes through tensors, model inputs, operators and model outputs
 * in that order, tracking which tensors hold a value so far, and the first problem ends it with an
 * error. The lookups for codes, types and constant data presume that the flatbuffer structure was
 * verified beforehand.
 */
#include "cnn/tflite/interpreter/model_checks.h"

#include "cnn/tflite/interpreter/builtin_codes.h"
#include "cnn/tflite/interpreter/model_error.h"

#include <algorithm>
#include <climits>
#include <vector>

namespace qel::tflite {

std::string OperatorInfo::displayName() const {
    return builtin_code == kCustom ? "custom operator '" + custom_name + "'" : builtinName(builtin_code);
}

// The index must be below the number of operator codes; checkModel tests that before calling.
OperatorInfo operatorInfo(const format::Model& model, std::uint32_t opcode_index) {
    const format::OperatorCode* code = model.operator_codes()->Get(opcode_index);
    OperatorInfo info;
    // Codes that fit the old narrow field may be stored there alone, with builtin_code left at 0,
    // while larger codes leave a placeholder of 127 in it. The larger value is right in both
    // cases: 0 and 3 give 3, 150 and 127 give 150.
    info.builtin_code = std::max<int>(code->builtin_code(), code->deprecated_builtin_code());
    if (code->custom_code()) info.custom_name = code->custom_code()->str();
    info.version = code->version();
    return info;
}

TensorType tensorType(format::TensorType type) {
    switch (type) {
    case format::TensorType::FLOAT32: return TensorType::kFloat32;
    case format::TensorType::FLOAT16: return TensorType::kFloat16;
    case format::TensorType::INT32: return TensorType::kInt32;
    case format::TensorType::UINT8: return TensorType::kUInt8;
    case format::TensorType::INT64: return TensorType::kInt64;
    case format::TensorType::INT16: return TensorType::kInt16;
    case format::TensorType::INT8: return TensorType::kInt8;
    // Types the interpreter does not handle become kNoType, which checkTensor turns into an error.
    default: return TensorType::kNoType;
    }
}

// Null means the tensor is not a constant: its buffer does not exist or holds no bytes. Such a
// tensor has to get its value as a model input or from an operator.
const flatbuffers::Vector<std::uint8_t>* constantData(const format::Model& model, const format::Tensor& tensor) {
    if (!model.buffers() || tensor.buffer() >= model.buffers()->size()) return nullptr;
    const auto* data = model.buffers()->Get(tensor.buffer())->data();
    return data && data->size() > 0 ? data : nullptr;
}

namespace {

std::string tensorLabel(const format::Tensor& tensor, std::size_t index) {
    return "tensor " + std::to_string(index) + (tensor.name() ? " '" + tensor.name()->str() + "'" : std::string());
}

// A missing shape reads as an empty one, the same as a scalar's.
std::vector<int> shapeOf(const format::Tensor& tensor) {
    return tensor.shape() ? std::vector<int>(tensor.shape()->begin(), tensor.shape()->end()) : std::vector<int>();
}

// Returns whether the tensor is a constant.
bool checkTensor(const format::Model& model, const format::Tensor& tensor, std::size_t index) {
    const std::string label = tensorLabel(tensor, index);
    const TensorType type = tensorType(tensor.type());
    if (type == TensorType::kNoType)
        fail(label + " has an unsupported type (" + std::to_string(static_cast<int>(tensor.type())) + ")");
    if (tensor.is_variable()) fail(label + " is a variable tensor, which is not supported");
    if (tensor.sparsity()) fail(label + " is sparse, which is not supported");
    std::size_t count = 0;
    // Caught and raised again just to put the tensor's label in front of the message.
    try {
        count = checkedElementCount(shapeOf(tensor), elementSize(type));
    } catch (const ModelError& e) {
        fail(label + ": " + e.what());
    }
    if (const auto* q = tensor.quantization()) {
        // A tensor has room for one scale and one zero point, so lists of up to one entry pass and
        // longer ones are refused.
        if ((q->scale() && q->scale()->size() > 1) || (q->zero_point() && q->zero_point()->size() > 1))
            fail(label + " has per-channel quantization, which is not supported");
        if (q->zero_point() && q->zero_point()->size() == 1) {
            // Stored as 64 bits in the model, so the range is tested before it is used as a 32-bit
            // value.
            const std::int64_t zero = q->zero_point()->Get(0);
            if (zero < INT32_MIN || zero > INT32_MAX) fail(label + " has a zero point out of range");
        }
    }
    const std::uint32_t buffer = tensor.buffer();
    const std::size_t buffers = model.buffers() ? model.buffers()->size() : 0;
    // Buffer 0 is the customary empty buffer and is accepted even when the model has no buffer
    // list.
    if (buffer != 0 && buffer >= buffers) fail(label + " refers to buffer " + std::to_string(buffer) + " of " + std::to_string(buffers));
    if (buffer < buffers) {
        const format::Buffer* b = model.buffers()->Get(buffer);
        if (b->offset() > 1 || b->size() > 0) fail(label + " keeps its data outside the flatbuffer, which is not supported");
    }
    const auto* data = constantData(model, tensor);
    // The size must match exactly: a float32 constant of shape [2,3] needs 24 bytes. Tensors
    // without data skip this test.
    if (data && data->size() != count * elementSize(type))
        fail(label + " of shape " + shapeText(shapeOf(tensor)) + " has " + std::to_string(data->size()) +
             " bytes of data, expected " + std::to_string(count * elementSize(type)));
    return data != nullptr;
}

// An index of -1 stands for an omitted input and passes only where `optional` is set, which is for
// operator inputs.
void checkIndex(int index, std::size_t tensors, bool optional, const std::string& what) {
    if ((optional && index == -1) || (index >= 0 && static_cast<std::size_t>(index) < tensors)) return;
    fail(what + " refers to tensor " + std::to_string(index) + " of " + std::to_string(tensors));
}

}  // namespace

void checkModel(const format::Model& model, const BuiltinOpResolver& resolver) {
    if (!model.subgraphs() || model.subgraphs()->size() == 0) fail("the model has no subgraph");
    const format::SubGraph& graph = *model.subgraphs()->Get(0);
    const std::size_t tensor_count = graph.tensors() ? graph.tensors()->size() : 0;

    // `available` marks tensors that hold a value at the current point of the walk; the other two
    // record where a value came from, so that no operator overwrites it.
    std::vector<bool> constant(tensor_count), available(tensor_count), model_input(tensor_count);
    // Constants have their value from the start, so they count as available before the first
    // operator.
    for (std::size_t i = 0; i < tensor_count; ++i) constant[i] = available[i] = checkTensor(model, *graph.tensors()->Get(i), i);
    if (graph.inputs())
        for (int index : *graph.inputs()) {
            checkIndex(index, tensor_count, false, "a model input");
            if (constant[static_cast<std::size_t>(index)]) fail("model input " + std::to_string(index) + " is a constant");
            available[static_cast<std::size_t>(index)] = model_input[static_cast<std::size_t>(index)] = true;
        }

    const std::size_t code_count = model.operator_codes() ? model.operator_codes()->size() : 0;
    const std::size_t op_count = graph.operators() ? graph.operators()->size() : 0;
    // One pass in stored order is enough: if operator 0 writes tensor 5 and operator 1 reads it,
    // the graph passes; swapped, the reader comes first and fails.
    for (std::size_t k = 0; k < op_count; ++k) {
        const format::Operator& op = *graph.operators()->Get(k);
        const std::string where = "operator " + std::to_string(k);
        // Guards the lookup in operatorInfo, also when the model has no operator codes, as the
        // count is then 0.
        if (op.opcode_index() >= code_count) fail(where + " has operator code " + std::to_string(op.opcode_index()) + " of " + std::to_string(code_count));
        const OperatorInfo info = operatorInfo(model, op.opcode_index());
        // Custom operators are looked up by name and version, builtin ones by code alone.
        if (info.builtin_code == kCustom) {
            if (!resolver.FindCustom(info.custom_name, info.version))
                fail("Unsupported " + info.displayName() + " version " + std::to_string(info.version) + " (" + where + ")");
        } else if (!resolver.HasBuiltin(info.builtin_code)) {
            fail("Unsupported operator " + info.displayName() + " (builtin code " + std::to_string(info.builtin_code) + ", " + where + ")");
        }
        const std::string label = where + " (" + info.displayName() + ")";
        if (op.inputs())
            for (int index : *op.inputs()) {
                checkIndex(index, tensor_count, true, label);
                // Inputs are tested before this operator's outputs are marked, so an operator
                // reading its own output is refused. An omitted input has no entry to look up.
                if (index >= 0 && !available[static_cast<std::size_t>(index)])
                    fail(label + " reads tensor " + std::to_string(index) + " before it is computed");
            }
        if (!op.outputs() || op.outputs()->size() == 0) fail(label + " has no output");
        for (int index : *op.outputs()) {
            checkIndex(index, tensor_count, false, label);
            const auto i = static_cast<std::size_t>(index);
            // Gives each tensor a single source. Since the mark is set at once below, a tensor
            // listed twice among one operator's outputs is refused too.
            if (constant[i] || model_input[i] || available[i])
                fail(label + " writes tensor " + std::to_string(index) + ", which is a constant, a model input or computed before");
            available[i] = true;
        }
    }
    if (graph.outputs())
        for (int index : *graph.outputs()) {
            checkIndex(index, tensor_count, false, "a model output");
            // A constant or a model input may also be a model output, as both are already
            // available.
            if (!available[static_cast<std::size_t>(index)]) fail("model output " + std::to_string(index) + " is never computed");
        }
}

}  // namespace qel::tflite
