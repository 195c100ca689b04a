#pragma once
// Building a kernel plan (kernel_plan.h): the graph's values as interpreter tensors, with the
// layout each is stored in, and the steps that compute them. Operators are translated in
// plan_operators.cpp.
#include "cnn/tflite/interpreter/interpreter.h"
#include "cnn/tflite/interpreter/kernels/kernel.h"
#include "cnn/tflite/interpreter/tensor.h"

#include <onnx/onnx_pb.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace ort_runtime::plan {

using qel::tflite::Tensor;
using qel::tflite::TensorType;

// A graph form the plan does not run; the message names the operator.
class NotPlanned : public std::runtime_error {
public:
    explicit NotPlanned(const std::string& message) : std::runtime_error(message) {}
};

// A value of the graph. A channels-last value holds a 4-D tensor whose ONNX shape is
// [N, C, H, W] as [N, H, W, C]; every other value is stored in the ONNX order.
struct Value {
    int tensor = -1;
    bool channels_last = false;
};

class Builder {
public:
    Builder(const onnx::ModelProto& model);

    // Translates every node; throws NotPlanned or ModelError.
    void translate();

    std::vector<Tensor>& tensors() { return tensors_; }
    std::vector<qel::tflite::Interpreter::Step>& steps() { return steps_; }
    std::vector<int>& inputs() { return inputs_; }
    std::vector<int>& outputs() { return outputs_; }

    // --- used by the operator translations ---
    const onnx::NodeProto& node() const { return *node_; }
    std::int64_t opset() const { return opset_; }
    [[noreturn]] void notPlanned(const std::string& what) const;

    bool hasInput(int i) const;
    Value input(int i) const;
    Tensor& tensor(int index) { return tensors_[static_cast<std::size_t>(index)]; }
    Tensor& tensor(const Value& v) { return tensor(v.tensor); }
    bool isConstant(const Value& v) { return tensor(v).is_constant; }
    // The ONNX shape of a value.
    std::vector<int> shape(const Value& v);
    // The value in ONNX order or channels-last (a step converts it where needed).
    Value plain(const Value& v);
    Value channelsLast(const Value& v);
    // Integer or float contents of a constant input; notPlanned when the input is not constant.
    std::vector<std::int64_t> constantInts(int i);
    std::vector<float> constantFloats(const Value& v);

    // A stored ONNX tensor (float, int64 or int32) as a constant.
    int addStored(const onnx::TensorProto& t);
    int addConstant(TensorType type, const std::vector<int>& dims, const void* data, const std::string& name);
    int addFloats(const std::vector<int>& dims, const std::vector<float>& values, const std::string& name);
    int addInts(const std::vector<int>& values, const std::string& name);
    // Adds a step computing a new tensor from `inputs` (-1: absent); when every input is a
    // constant, computes it now and adds a constant instead. Returns the output tensor.
    int emit(std::unique_ptr<qel::tflite::kernels::Kernel> kernel, const std::vector<int>& inputs, TensorType type,
             int builtin_code = -1, const std::string& suffix = "");
    // Binds the node's output `i` (or any name) to a value.
    void define(int i, Value v);
    void defineName(const std::string& name, Value v) { values_[name] = v; }
    // The value of a name; null when it has none.
    const Value* find(const std::string& name) const;
    // The one node that reads the node's output `i`, when no other node and no graph output does.
    const onnx::NodeProto* soleReader(int i) const;
    void skipNode(const onnx::NodeProto* node);

private:
    void readInitializers();
    void readInputs();
    void translateNode();

    const onnx::ModelProto& model_;
    std::int64_t opset_ = 0;
    const onnx::NodeProto* node_ = nullptr;
    std::vector<Tensor> tensors_;
    std::vector<qel::tflite::Interpreter::Step> steps_;
    std::vector<int> inputs_, outputs_;
    std::map<std::string, Value> values_;
    std::map<int, int> plain_of_, channels_last_of_;
    std::map<std::string, std::vector<const onnx::NodeProto*>> readers_;
    std::vector<const onnx::NodeProto*> skipped_;
};

// The translation of one node; false when the operator has none.
bool translateOperator(Builder& b);

}  // namespace ort_runtime::plan
