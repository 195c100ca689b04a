/*
 * Wraps one model so that callers can read and write its tensors as floats whatever their stored
 * type. The order of use is loadModel, then indexTensors, then access by name; access by index
 * needs only the loaded model. Reading a uint8 tensor makes a float copy held by the proxy, and
 * writing one quantises in place. The name tables point into the interpreter, so they are dropped
 * whenever it is replaced.
 */
#include "detector/mask_rcnn/tflite_proxy.h"

#include "cnn/tflite/interpreter/interpreter_builder.h"
#include "cnn/tflite/interpreter/model.h"
#include "cnn/tflite/interpreter/op_resolver.h"

#include <cmath>
#include <iostream>
#include <stdexcept>

namespace qel::processing::utils {

using qel::tflite::Tensor;
using qel::tflite::TensorType;

// With scale 0.5 (r = 2) and zero point 10, the value 3.3 gives floor(6.6 + 10 + 0.5) = 17.
std::uint8_t quantizeValue(float value, float r, std::int32_t zero_point) {
    const float q = std::floor(value * r + static_cast<float>(zero_point) + 0.5f);
    // Both limits are tested before the cast, because converting a float outside the byte's range
    // is undefined. The negated form also catches NaN.
    if (!(q >= 0.0f)) return 0;
    if (q >= 256.0f) return 255;
    return static_cast<std::uint8_t>(q);
}

float inverseScale(float scale) { return static_cast<float>(1.0 / static_cast<double>(scale)); }

// Defined here because the header only forward-declares the model and resolver types, and
// unique_ptr needs them complete to destroy them. Members go in reverse order of declaration, so
// the interpreter is destroyed before the resolver and model it was built from.
TFLiteProxy::TFLiteProxy() = default;
TFLiteProxy::~TFLiteProxy() = default;

// Everything is built in locals and moved into the members only after the last step that reports
// failure, which is what leaves the old model usable after an error.
void TFLiteProxy::loadModel(const TFLiteModelSource& source, const std::vector<TFLiteCustomOp>& customOps, int numThreads) {
    auto resolver = std::make_unique<qel::tflite::BuiltinOpResolver>();
    for (const TFLiteCustomOp& op : customOps) resolver->AddCustom(op.name, op.registration, 1, 1);

    std::unique_ptr<qel::tflite::FlatBufferModel> model =
        source.data ? qel::tflite::FlatBufferModel::BuildFromBuffer(source.data, source.size)
                    : qel::tflite::FlatBufferModel::BuildFromFile(source.path);
    if (!model) {
        std::cerr << "Failed to mmap model " << source.path << std::endl;
        throw std::runtime_error("Failed to mmap model " + source.path);
    }
    std::unique_ptr<qel::tflite::Interpreter> interpreter;
    if (qel::tflite::InterpreterBuilder(*model, *resolver)(&interpreter) != qel::tflite::kOk || !interpreter) {
        std::cerr << "Failed to construct interpreter" << std::endl;
        throw std::runtime_error("Failed to construct interpreter");
    }
    interpreter->SetNumThreads(numThreads);
    if (interpreter->AllocateTensors() != qel::tflite::kOk) throw std::runtime_error("Failed to allocate tensors");

    // The tables go first, since they hold pointers into the old interpreter, and that interpreter
    // is replaced before the resolver and model beneath it. Names stay unknown until indexTensors
    // runs again.
    _dequantized.clear();
    _tensorsByName.clear();
    _indicesByName.clear();
    _interpreter = std::move(interpreter);
    _resolver = std::move(resolver);
    _model = std::move(model);
}

// Call this after each loadModel. The stored pointers belong to the current interpreter and are
// valid only as long as it is.
void TFLiteProxy::indexTensors() {
    _indicesByName.clear();
    _tensorsByName.clear();
    for (std::size_t i = 0; i < _interpreter->tensors_size(); ++i) {
        Tensor* tensor = _interpreter->tensor(static_cast<int>(i));
        if (tensor->name.empty()) continue;
        _indicesByName[tensor->name] = static_cast<int>(i);
        _tensorsByName[tensor->name] = tensor;
    }
}

// Asks the interpreter directly and so works before indexTensors. If listed tensors share a name,
// the later one in the list wins.
std::map<std::string, int> TFLiteProxy::mapTensorNames(const std::vector<int>& indices) const {
    std::map<std::string, int> names;
    for (int index : indices) {
        const Tensor* tensor = _interpreter->tensor(index);
        if (!tensor) throw std::runtime_error("Tensor index " + std::to_string(index) + " is outside the model's tensors");
        names[tensor->name] = index;
    }
    return names;
}

const Tensor* TFLiteProxy::findTensor(const std::string& name) const {
    const auto found = _tensorsByName.find(name);
    return found == _tensorsByName.end() ? nullptr : found->second;
}

Tensor& TFLiteProxy::tensorNamed(const std::string& name) const {
    const auto found = _tensorsByName.find(name);
    if (found == _tensorsByName.end()) throw std::runtime_error("The model has no tensor named " + name);
    return *found->second;
}

float* TFLiteProxy::getFloatData(const std::string& name) { return floatData(name, tensorNamed(name)); }

float* TFLiteProxy::getFloatData(int index) {
    Tensor* tensor = _interpreter->tensor(index);
    if (!tensor) throw std::runtime_error("Tensor index " + std::to_string(index) + " is outside the model's tensors");
    return floatData(tensor->name, *tensor);
}

// A float32 result is the live tensor, so writes through it reach the model; a uint8 result is a
// copy, and writes to it do not.
float* TFLiteProxy::floatData(const std::string& name, Tensor& tensor) {
    if (tensor.type == TensorType::kFloat32) return tensor.dataAs<float>();
    if (tensor.type != TensorType::kUInt8)
        throw std::runtime_error("Not supported tensor dtype(not uint8 or float32). Tensor name is " + name);
    // The size in bytes equals the element count, as each element is one byte. The custom deleter
    // is needed because shared_ptr<float> would otherwise use plain delete on an array.
    std::shared_ptr<float> values(new float[tensor.bytes], array_deleter<float>());
    const std::uint8_t* stored = tensor.dataAs<std::uint8_t>();
    // Inverse of quantizeValue up to rounding: with scale 0.5 and zero point 10, byte 17 gives 0.5
    // * 7 = 3.5.
    for (std::size_t i = 0; i < tensor.bytes; ++i)
        values.get()[i] = tensor.params.scale * (static_cast<float>(stored[i]) - static_cast<float>(tensor.params.zero_point));
    // The map entry owns the array and keeps the returned pointer alive; storing a new one under
    // the same name frees the previous.
    _dequantized[name] = values;
    return values.get();
}

// Type and count are checked before anything is written, so a rejected call leaves the tensor as
// it was. Values beyond the tensor's element count are ignored.
void TFLiteProxy::fillTensor(const std::string& name, const float* values, std::size_t count) {
    Tensor& tensor = tensorNamed(name);
    if (tensor.type != TensorType::kFloat32 && tensor.type != TensorType::kUInt8)
        throw std::runtime_error("Invalid tensor dtype in fillTensor. Neither float32 or uint8");
    const std::size_t elements = tensor.bytes / qel::tflite::elementSize(tensor.type);
    if (count < elements)
        throw std::runtime_error("Tensor " + name + " holds " + std::to_string(elements) + " values, " +
                                 std::to_string(count) + " given");
    if (tensor.type == TensorType::kFloat32) {
        std::copy(values, values + elements, tensor.dataAs<float>());
        return;
    }
    const float r = inverseScale(tensor.params.scale);
    std::uint8_t* stored = tensor.dataAs<std::uint8_t>();
    for (std::size_t i = 0; i < elements; ++i) stored[i] = quantizeValue(values[i], r, tensor.params.zero_point);
}

}  // namespace qel::processing::utils
