#pragma once
// Tensor values: element sizes, checked element counts, and the float blobs OpenCV runs on.
#include "onnx_runtime/objects.h"

#include <opencv2/core/mat.hpp>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ort_runtime {

// Bytes of one element; fails with ORT_NOT_SUPPORTED for a type the runtime does not handle.
std::size_t elementSize(OrtElementType type);

// Product of the dimensions; fails on a negative dimension or when the bytes would overflow.
std::size_t elementCount(const std::vector<std::int64_t>& dims, std::size_t element_size);

// A float blob with the value's shape: float values wrapped in place, others converted.
cv::Mat toFloatBlob(const OrtValue& value);

// A new owned value of the given type and shape holding the blob's elements.
OrtValue* fromFloatBlob(const cv::Mat& blob, OrtElementType type, const std::vector<std::int64_t>& dims);

}  // namespace ort_runtime
