/*
 * Refuses a graph when a stored tensor holds more or fewer elements than its dimensions multiply
 * to. The walk covers the initializers and then the attributes of each node; an attribute holding
 * a graph leads back into the same walk, so recursion is as deep as the subgraphs are nested. Each
 * tensor is judged on its own by comparing two counts, and the first bad one ends the walk with an
 * exception.
 */
#include "onnx_runtime/stored_tensors.h"

#include "onnx_runtime/status.h"

#include <cstdint>
#include <string>

namespace ort_runtime {
namespace {

using onnx::TensorProto;

// Bytes of one element in raw data; 0 for types without a fixed size.
std::uint64_t rawElementSize(int type) {
    switch (type) {
        case TensorProto::UINT8: case TensorProto::INT8: case TensorProto::BOOL: return 1;
        case TensorProto::UINT16: case TensorProto::INT16: case TensorProto::FLOAT16: case TensorProto::BFLOAT16: return 2;
        case TensorProto::FLOAT: case TensorProto::INT32: case TensorProto::UINT32: return 4;
        case TensorProto::INT64: case TensorProto::UINT64: case TensorProto::DOUBLE: case TensorProto::COMPLEX64: return 8;
        case TensorProto::COMPLEX128: return 16;
        default: return 0;
    }
}

// Elements held in the typed field the type is stored in, or nothing for unknown types.
bool typedElementCount(const TensorProto& t, std::uint64_t& count) {
    // Narrow integers, booleans and the 16-bit floats share int32_data, one entry per element. A
    // complex element takes two neighbouring entries, so 6 floats are 3 COMPLEX64 elements, and an
    // odd number returns false, which the caller refuses.
    switch (t.data_type()) {
        case TensorProto::FLOAT: count = t.float_data_size(); return true;
        case TensorProto::COMPLEX64: count = t.float_data_size() / 2; return t.float_data_size() % 2 == 0;
        case TensorProto::UINT8: case TensorProto::INT8: case TensorProto::BOOL: case TensorProto::UINT16:
        case TensorProto::INT16: case TensorProto::INT32: case TensorProto::FLOAT16: case TensorProto::BFLOAT16:
            count = t.int32_data_size(); return true;
        case TensorProto::INT64: count = t.int64_data_size(); return true;
        case TensorProto::UINT32: case TensorProto::UINT64: count = t.uint64_data_size(); return true;
        case TensorProto::DOUBLE: count = t.double_data_size(); return true;
        case TensorProto::COMPLEX128: count = t.double_data_size() / 2; return t.double_data_size() % 2 == 0;
        case TensorProto::STRING: count = t.string_data_size(); return true;
        default: return false;
    }
}

void checkTensor(const TensorProto& t) {
    const auto refuse = [&t](const std::string& what) {
        throw Failure(ORT_INVALID_MODEL, "stored tensor '" + t.name() + "' " + what);
    };
    // Starting at 1 makes a tensor without dimensions count as one element; a zero dimension
    // brings the count to 0, so such a tensor must store nothing.
    std::uint64_t elements = 1;
    for (std::int64_t d : t.dims()) {
        if (d < 0) refuse("has a negative dimension");
        // The cast to unsigned relies on the sign check just above.
        if (__builtin_mul_overflow(elements, static_cast<std::uint64_t>(d), &elements)) refuse("is too large");
    }
    std::uint64_t stored = 0;
    if (t.has_raw_data()) {
        const std::uint64_t size = rawElementSize(t.data_type());
        // This must come before the remainder and division below, which would otherwise divide by
        // zero.
        if (size == 0) refuse("has raw data of a type without a fixed size");
        if (t.raw_data().size() % size != 0) refuse("has raw data that is not a whole number of elements");
        stored = t.raw_data().size() / size;
    } else if (!typedElementCount(t, stored)) {
        refuse("has an unknown data type");
    }
    // For example, a FLOAT tensor of shape {2, 3} with 20 raw bytes stores 5 elements against 6
    // declared and is refused.
    if (stored != elements)
        refuse("holds " + std::to_string(stored) + " elements where its shape declares " + std::to_string(elements));
}

void checkAttribute(const onnx::AttributeProto& a) {
    // Fields are checked by presence, whatever type the attribute declares for itself.
    if (a.has_t()) checkTensor(a.t());
    for (const auto& t : a.tensors()) checkTensor(t);
    if (a.has_g()) checkStoredTensors(a.g());
    for (const auto& g : a.graphs()) checkStoredTensors(g);
}

}  // namespace

void checkStoredTensors(const onnx::GraphProto& graph) {
    for (const auto& t : graph.initializer()) checkTensor(t);
    for (const auto& node : graph.node())
        for (const auto& a : node.attribute()) checkAttribute(a);
}

}  // namespace ort_runtime
