/*
 * Sizes and names element types, owns aligned storage and turns shapes into element counts. The
 * checked count bounds a shape before its size is relied on, and puts the shape's text in its
 * failure messages; the plain count on a tensor only multiplies.
 */
#include "cnn/tflite/interpreter/tensor.h"

#include "cnn/large_blocks.h"
#include "cnn/tflite/interpreter/model_error.h"

namespace qel::tflite {

std::size_t elementSize(TensorType type) {
    switch (type) {
    case TensorType::kFloat32: case TensorType::kInt32: return 4;
    case TensorType::kInt64: return 8;
    case TensorType::kInt16: case TensorType::kFloat16: return 2;
    case TensorType::kUInt8: case TensorType::kInt8: return 1;
    case TensorType::kNoType: break;
    }
    return 0;
}

const char* typeName(TensorType type) {
    switch (type) {
    case TensorType::kFloat32: return "FLOAT32";
    case TensorType::kInt32: return "INT32";
    case TensorType::kInt64: return "INT64";
    case TensorType::kInt16: return "INT16";
    case TensorType::kFloat16: return "FLOAT16";
    case TensorType::kUInt8: return "UINT8";
    case TensorType::kInt8: return "INT8";
    case TensorType::kNoType: break;
    }
    return "NOTYPE";
}

AlignedBytes::AlignedBytes(std::size_t bytes) : data_(cnn::allocateBlock(bytes)), size_(bytes) {}

void AlignedBytes::Free::operator()(void* p) const { cnn::freeBlock(p); }

std::size_t Tensor::elementCount() const {
    std::size_t count = 1;
    // No check here: a negative dimension would convert to a huge factor, so dims must already be
    // valid.
    for (int d : dims) count *= static_cast<std::size_t>(d);
    return count;
}

std::size_t checkedElementCount(const std::vector<int>& dims, std::size_t element_size) {
    const std::size_t limit = kMaxTensorBytes / (element_size == 0 ? 1 : element_size);
    std::size_t count = 1;
    for (int d : dims) {
        if (d < 0) fail("negative dimension in shape " + shapeText(dims));
        // Dividing the limit keeps the product from overflowing. With 4-byte elements the limit is
        // 67108864: at count 65536, a dimension of 1024 passes (65536), 1025 fails (65472). A zero
        // dimension skips the division and makes the count 0.
        if (d != 0 && count > limit / static_cast<std::size_t>(d))
            fail("tensor of shape " + shapeText(dims) + " is too large");
        count *= static_cast<std::size_t>(d);
    }
    return count;
}

std::string shapeText(const std::vector<int>& dims) {
    std::string text = "[";
    for (std::size_t i = 0; i < dims.size(); ++i) {
        if (i) text += ", ";
        text += std::to_string(dims[i]);
    }
    return text + "]";
}

}  // namespace qel::tflite
