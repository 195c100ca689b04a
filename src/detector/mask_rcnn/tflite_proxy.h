#pragma once
// One TensorFlow Lite model of a Mask R-CNN stage on the engine's own interpreter: model,
// operator set (built-ins plus the stage's custom operators) and interpreter, its tensors
// indexed by name, and float access to float32 and quantised uint8 tensors. Not safe for
// concurrent use; the detector serialises its runs.
#include "cnn/tflite/interpreter/interpreter.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace qel::tflite {
class BuiltinOpResolver;
class FlatBufferModel;
struct Registration;
}  // namespace qel::tflite

namespace qel::processing::utils {

// The model's bytes (not copied: they must outlive every proxy built on them) or, when
// `data` is null, the path of a model file.
struct TFLiteModelSource {
    const char* data = nullptr;
    std::uint64_t size = 0;
    std::string path;
};

// A custom operator by name; the registration is static.
struct TFLiteCustomOp {
    std::string name;
    const qel::tflite::Registration* registration = nullptr;
};

// The stored byte of a uint8 tensor for a real value, with r = 1 / scale:
// floor(value * r + zero_point + 0.5) limited to 0..255 (NaN and -inf give 0, +inf 255).
std::uint8_t quantizeValue(float value, float r, std::int32_t zero_point);
// r as the writers of quantised tensors use it: 1 / scale in double, then float.
float inverseScale(float scale);

class TFLiteProxy {
public:
    template <class T>
    struct array_deleter {
        void operator()(T* p) const { delete[] p; }
    };

    TFLiteProxy();
    ~TFLiteProxy();
    TFLiteProxy(const TFLiteProxy&) = delete;
    TFLiteProxy& operator=(const TFLiteProxy&) = delete;

    // Builds model, operator set and interpreter and allocates its tensors; on any failure
    // throws std::runtime_error and keeps what the proxy held before.
    void loadModel(const TFLiteModelSource& source, const std::vector<TFLiteCustomOp>& customOps, int numThreads);
    // Indexes every named tensor; of several with one name the last index wins.
    void indexTensors();
    // Name -> index of the listed tensors; an index outside the table is a runtime error.
    std::map<std::string, int> mapTensorNames(const std::vector<int>& indices) const;

    // The tensor's values as floats: float32 in place, uint8 converted into a new array that
    // stays valid until the next conversion of that tensor. Unknown names, indices outside
    // the table and other types are runtime errors.
    float* getFloatData(const std::string& name);
    float* getFloatData(int index);
    // Writes `count` values into the tensor (uint8 tensors quantised); fewer values than the
    // tensor has elements is a runtime error.
    void fillTensor(const std::string& name, const float* values, std::size_t count);

    // Null when the model has no tensor of that name.
    const qel::tflite::Tensor* findTensor(const std::string& name) const;
    qel::tflite::Interpreter& interpreter() { return *_interpreter; }
    const qel::tflite::Interpreter& interpreter() const { return *_interpreter; }

private:
    float* floatData(const std::string& name, qel::tflite::Tensor& tensor);
    qel::tflite::Tensor& tensorNamed(const std::string& name) const;

    std::unique_ptr<qel::tflite::FlatBufferModel> _model;
    std::unique_ptr<qel::tflite::BuiltinOpResolver> _resolver;
    std::unique_ptr<qel::tflite::Interpreter> _interpreter;
    std::map<std::string, std::shared_ptr<float>> _dequantized;
    std::map<std::string, qel::tflite::Tensor*> _tensorsByName;
    std::map<std::string, int> _indicesByName;
};

}  // namespace qel::processing::utils
