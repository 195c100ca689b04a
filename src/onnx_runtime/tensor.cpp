/*
 * Moves tensor values into and out of the CV_32F blobs that OpenCV computes on. toFloatBlob is the
 * way in and fromFloatBlob the way out; both first get a checked element count from elementSize
 * and elementCount, and the copying loops trust that count without further bounds checks. Since
 * everything passes through float, wide integers and doubles can lose precision on the way.
 */
#include "onnx_runtime/tensor.h"

#include "onnx_runtime/status.h"

#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <type_traits>

namespace ort_runtime {
namespace {

// A float has 24 significant bits, so larger integers may be rounded: 16777217 becomes 16777216.
template <class T>
void castInto(const void* source, float* target, std::size_t count) {
    const T* values = static_cast<const T*>(source);
    for (std::size_t i = 0; i < count; ++i) target[i] = static_cast<float>(values[i]);
}

// Booleans are read as bytes: caller memory may hold any byte value.
void castBoolsInto(const void* source, float* target, std::size_t count) {
    const auto* bytes = static_cast<const std::uint8_t*>(source);
    for (std::size_t i = 0; i < count; ++i) target[i] = bytes[i] ? 1.0f : 0.0f;
}

// Float to the target type, saturating at its limits (NaN gives 0) so no cast is undefined.
template <class T>
T saturated(float v) {
    if constexpr (std::is_floating_point_v<T>) {
        return static_cast<T>(v);
    } else if constexpr (std::is_same_v<T, bool>) {
        return v != 0.0f;
    } else {
        // NaN has to be caught first: every ordered comparison with it is false, so it would slip
        // past both limits to the cast.
        if (std::isnan(v)) return 0;
        // The limits are compared in long double because float cannot hold some of them: INT32_MAX
        // would round up to 2147483648. For uint8, 300 gives 255, -5 gives 0, and 3.9 is truncated
        // to 3.
        const long double x = v;
        if (x <= static_cast<long double>(std::numeric_limits<T>::lowest())) return std::numeric_limits<T>::lowest();
        if (x >= static_cast<long double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
        return static_cast<T>(v);
    }
}

template <class T>
void castFrom(const float* source, void* target, std::size_t count) {
    T* values = static_cast<T*>(target);
    for (std::size_t i = 0; i < count; ++i) values[i] = saturated<T>(source[i]);
}

// OpenCV sizes are int: every dimension and the element count must fit.
std::vector<int> blobSizes(const std::vector<std::int64_t>& dims) {
    std::vector<int> sizes;
    for (std::int64_t d : dims) {
        // Only the upper bound is tested, as toFloatBlob has already had negative dimensions
        // refused by elementCount.
        if (d > INT_MAX) throw Failure(ORT_NOT_SUPPORTED, "tensor dimension too large");
        sizes.push_back(static_cast<int>(d));
    }
    // A value without dimensions is a scalar; it becomes a blob of one element, in line with the
    // count of 1 from elementCount.
    if (sizes.empty()) sizes.push_back(1);
    return sizes;
}

}  // namespace

// Both conversions call this before they allocate, so an unsupported type is refused here and not
// in their own switches.
std::size_t elementSize(OrtElementType type) {
    switch (type) {
        case ORT_ELEMENT_FLOAT: return sizeof(float);
        case ORT_ELEMENT_UINT8: return sizeof(std::uint8_t);
        case ORT_ELEMENT_INT8: return sizeof(std::int8_t);
        case ORT_ELEMENT_INT32: return sizeof(std::int32_t);
        case ORT_ELEMENT_INT64: return sizeof(std::int64_t);
        case ORT_ELEMENT_BOOL: return sizeof(bool);
        case ORT_ELEMENT_DOUBLE: return sizeof(double);
        default: throw Failure(ORT_NOT_SUPPORTED, "unsupported tensor element type " + std::to_string(type));
    }
}

std::size_t elementCount(const std::vector<std::int64_t>& dims, std::size_t element_size) {
    // The limit is in elements, so a count within it can be multiplied by element_size without
    // overflow. element_size must not be 0.
    const std::size_t limit = std::numeric_limits<std::size_t>::max() / element_size;
    std::size_t count = 1;
    for (std::int64_t d : dims) {
        if (d < 0) throw Failure(ORT_INVALID_ARGUMENT, "negative tensor dimension");
        // Dividing the limit avoids computing a product that might itself wrap. A zero dimension
        // skips the division and makes the count 0, after which later non-negative dimensions
        // pass.
        if (d != 0 && count > limit / static_cast<std::size_t>(d))
            throw Failure(ORT_INVALID_ARGUMENT, "tensor size overflows");
        count *= static_cast<std::size_t>(d);
    }
    return count;
}

cv::Mat toFloatBlob(const OrtValue& value) {
    const std::size_t count = elementCount(value.info.dims, elementSize(value.info.type));
    // Dimensions that each fit an int can still have too large a product: 65536 by 65536 is
    // 4294967296 elements.
    if (count > static_cast<std::size_t>(INT_MAX)) throw Failure(ORT_NOT_SUPPORTED, "tensor too large");
    const std::vector<int> sizes = blobSizes(value.info.dims);
    const int rank = static_cast<int>(sizes.size());
    // Float values are wrapped, not copied: the value outlives the run that reads the blob.
    if (value.info.type == ORT_ELEMENT_FLOAT && count) return cv::Mat(rank, sizes.data(), CV_32F, value.data);
    // Reached by the types that need converting and by empty float values, which is why the FLOAT
    // case below has nothing to copy.
    cv::Mat blob(rank, sizes.data(), CV_32F);
    float* target = blob.ptr<float>();
    switch (value.info.type) {
        case ORT_ELEMENT_FLOAT: break;
        case ORT_ELEMENT_UINT8: castInto<std::uint8_t>(value.data, target, count); break;
        case ORT_ELEMENT_INT8: castInto<std::int8_t>(value.data, target, count); break;
        case ORT_ELEMENT_INT32: castInto<std::int32_t>(value.data, target, count); break;
        case ORT_ELEMENT_INT64: castInto<std::int64_t>(value.data, target, count); break;
        case ORT_ELEMENT_BOOL: castBoolsInto(value.data, target, count); break;
        case ORT_ELEMENT_DOUBLE: castInto<double>(value.data, target, count); break;
        default: throw Failure(ORT_NOT_SUPPORTED, "unsupported tensor element type");
    }
    return blob;
}

OrtValue* fromFloatBlob(const cv::Mat& blob, OrtElementType type, const std::vector<std::int64_t>& dims) {
    const std::size_t count = elementCount(dims, elementSize(type));
    // The copies below read the blob as one flat run of floats, so it must be float, continuous
    // and of the exact count. Only totals are compared: a 1x6 blob can fill dims {2, 3}.
    if (blob.type() != CV_32F || !blob.isContinuous() || blob.total() != count)
        throw Failure(ORT_RUNTIME_ERROR, "model output does not match its shape");
    auto value = std::make_unique<OrtValue>();
    value->info = {type, dims};
    value->owned.resize(count * elementSize(type));
    // data points into the buffer of owned, so owned must not be resized after this.
    value->data = value->owned.data();
    const float* source = blob.ptr<float>();
    switch (type) {
        // memcpy must not be given a null pointer even for zero bytes, and an empty vector may
        // return one.
        case ORT_ELEMENT_FLOAT: if (count) std::memcpy(value->data, source, count * sizeof(float)); break;
        case ORT_ELEMENT_UINT8: castFrom<std::uint8_t>(source, value->data, count); break;
        case ORT_ELEMENT_INT8: castFrom<std::int8_t>(source, value->data, count); break;
        case ORT_ELEMENT_INT32: castFrom<std::int32_t>(source, value->data, count); break;
        case ORT_ELEMENT_INT64: castFrom<std::int64_t>(source, value->data, count); break;
        case ORT_ELEMENT_BOOL: castFrom<bool>(source, value->data, count); break;
        case ORT_ELEMENT_DOUBLE: castFrom<double>(source, value->data, count); break;
        default: throw Failure(ORT_NOT_SUPPORTED, "unsupported tensor element type");
    }
    // Until this point the unique_ptr frees the value if anything throws; from here the caller
    // owns it.
    return value.release();
}

}  // namespace ort_runtime
