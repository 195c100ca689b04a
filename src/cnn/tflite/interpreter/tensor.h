#pragma once
// Tensors of the .tflite interpreter: element type, shape, quantisation and storage.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qel::tflite {

enum Status { kOk = 0, kError = 1 };

// Element types, numbered as the interpreter's C-level type codes.
enum class TensorType : int {
    kNoType = 0,
    kFloat32 = 1,
    kInt32 = 2,
    kUInt8 = 3,
    kInt64 = 4,
    kInt16 = 7,
    kInt8 = 9,
    kFloat16 = 10,
};

// Bytes of one element; 0 for kNoType.
std::size_t elementSize(TensorType type);
const char* typeName(TensorType type);

// real value = scale * (stored value - zero_point)
struct QuantizationParams {
    float scale = 0.0f;
    std::int32_t zero_point = 0;
};

// A 64-byte aligned block of bytes, owned (`cnn::allocateBlock`: blocks of 2 MB and more, such
// as arenas and large weights, are backed by huge pages where the system allows).
class AlignedBytes {
public:
    AlignedBytes() = default;
    explicit AlignedBytes(std::size_t bytes);
    void* data() const { return data_.get(); }
    std::size_t size() const { return size_; }

private:
    struct Free { void operator()(void* p) const; };
    std::unique_ptr<void, Free> data_;
    std::size_t size_ = 0;
};

// Columns [begin, end) of a value of images with channels last ([n][row][col][channel]) across
// which every row of every image holds one pixel repeated, bit for bit: a letterbox's padding.
// Empty when end - begin < 2 (nothing to leave out).
struct UniformColumns {
    int begin = 0, end = 0;
    bool empty() const { return end - begin < 2; }
};

// One tensor of an interpreter. Constant tensors hold the model's weights (float16 and
// quantised weights that feed a DEQUANTIZE are already float32 after loading); the others
// get their storage from AllocateTensors. `data` is valid only after a successful allocation.
struct Tensor {
    TensorType type = TensorType::kNoType;
    std::vector<int> dims;
    std::string name;
    QuantizationParams params;
    bool is_constant = false;
    void* data = nullptr;
    std::size_t bytes = 0;
    AlignedBytes storage;
    // Set for one invoke by the operators that know them (row band chains, from the model input
    // they read on); none elsewhere.
    UniformColumns uniform_columns[2];

    template <class T> T* dataAs() const { return static_cast<T*>(data); }
    std::size_t elementCount() const;
};

// Product of the dimensions (1 for a scalar). Fails on a negative dimension or when the
// tensor would exceed kMaxTensorBytes with elements of `element_size` bytes.
std::size_t checkedElementCount(const std::vector<int>& dims, std::size_t element_size);
// Limits that keep a malformed model from asking for huge memory: one tensor, and all the
// computed tensors of one interpreter together.
constexpr std::size_t kMaxTensorBytes = std::size_t(256) << 20;
constexpr std::size_t kMaxComputedBytes = std::size_t(1) << 30;

std::string shapeText(const std::vector<int>& dims);

}  // namespace qel::tflite
