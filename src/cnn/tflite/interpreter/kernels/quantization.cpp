// DEQUANTIZE (float16, uint8, int8, int16 to float) and QUANTIZE (float to uint8 or int8).
#include "cnn/tflite/interpreter/kernels/quantization.h"

#include "cnn/tflite/interpreter/kernels/kernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace qel::tflite::kernels {

// Widens an IEEE half (1 sign, 5 exponent and 10 mantissa bits) by building the bits of the equal
// float. Every half fits a float exactly, so nothing is rounded.
float halfToFloat(std::uint16_t half) {
    const std::uint32_t sign = static_cast<std::uint32_t>(half & 0x8000u) << 16;
    const std::uint32_t exponent = (half >> 10) & 0x1fu;
    std::uint32_t mantissa = half & 0x3ffu;
    std::uint32_t bits;
    if (exponent == 0x1f) {
        // An exponent of all ones is infinity or NaN. Keeping the mantissa keeps the two apart:
        // 0x7c00 becomes 0x7f800000, infinity.
        bits = sign | 0x7f800000u | (mantissa << 13);
    } else if (exponent != 0) {
        // The exponent biases are 15 and 127, hence the 112. For 0x3c00 the exponent 15 becomes
        // 127, which is 1.0.
        bits = sign | ((exponent + 112) << 23) | (mantissa << 13);
    } else if (mantissa == 0) {
        // Zero keeps its sign.
        bits = sign;
    } else {
        // Subnormal: shift the mantissa up until its leading one becomes the implicit bit.
        std::uint32_t e = 113;
        // Ends because the mantissa is not zero here. The smallest half, 0x0001, takes ten shifts,
        // leaving e at 103 and the value 2^-24.
        while (!(mantissa & 0x400u)) {
            mantissa <<= 1;
            --e;
        }
        bits = sign | (e << 23) | ((mantissa & 0x3ffu) << 13);
    }
    float value;
    // Copying the bytes reinterprets the bits without breaking the aliasing rules.
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

namespace {

// With scale 0.5 and zero point 128, a stored 130 becomes 0.5 * (130 - 128) = 1.
template <class T>
void affine(const Tensor& input, float* output) {
    const T* in = input.dataAs<T>();
    const float scale = input.params.scale;
    const float zero = static_cast<float>(input.params.zero_point);
    for (std::size_t i = 0, n = input.elementCount(); i < n; ++i) output[i] = scale * (static_cast<float>(in[i]) - zero);
}

// The inverse of affine, with the scale and zero point of the output tensor: at scale 0.5 and zero
// point 128, 1.0 is stored as 2 + 128 = 130, while 100.0 reaches 328 and saturates at 255 for
// uint8.
template <class T>
void quantize(const Tensor& input, const Tensor& output) {
    const float* in = input.dataAs<float>();
    T* out = output.dataAs<T>();
    const float scale = output.params.scale;
    const int zero = output.params.zero_point;
    constexpr float lo = static_cast<float>(std::numeric_limits<T>::min());
    constexpr float hi = static_cast<float>(std::numeric_limits<T>::max());
    for (std::size_t i = 0, n = input.elementCount(); i < n; ++i) {
        // std::round takes halves away from zero. The zero point is added as a float, so a huge
        // quotient cannot overflow an int.
        const float v = std::round(in[i] / scale) + static_cast<float>(zero);
        // The clamp has to precede the cast, since converting an out-of-range float to an integer
        // is undefined. NaN would pass through both comparisons, so it is mapped to the lowest
        // value first.
        out[i] = static_cast<T>(std::isnan(v) ? lo : std::min(std::max(v, lo), hi));
    }
}

class Dequantize : public Kernel {
public:
    void prepare(const NodeTensors& io) override {
        expectInputs(io, 1, 1);
        const TensorType type = io.input(0).type;
        // The types accepted here are the ones dequantize handles, so a wrong type fails in
        // prepare and not during a run.
        if (type != TensorType::kFloat16 && type != TensorType::kUInt8 && type != TensorType::kInt8 && type != TensorType::kInt16)
            fail("input '" + io.input(0).name + "' of type " + typeName(type) + " cannot be dequantized");
        expectType(io.output(0), TensorType::kFloat32, "output");
        io.output(0).dims = io.input(0).dims;
    }
    void invoke(const NodeTensors& io) override { dequantize(io.input(0), io.output(0).dataAs<float>()); }
};

class Quantize : public Kernel {
public:
    void prepare(const NodeTensors& io) override {
        expectInputs(io, 1, 1);
        expectType(io.input(0), TensorType::kFloat32, "input");
        const Tensor& output = io.output(0);
        if (output.type != TensorType::kUInt8 && output.type != TensorType::kInt8)
            fail("output '" + output.name + "' must be UINT8 or INT8");
        // Written as a negated comparison so that a NaN scale is rejected as well. quantize
        // divides by this value.
        if (!(output.params.scale > 0.0f) || !std::isfinite(output.params.scale))
            fail("output '" + output.name + "' needs a positive scale");
        io.output(0).dims = io.input(0).dims;
    }
    void invoke(const NodeTensors& io) override {
        // prepare admits just two output types, so the other branch is int8.
        if (io.output(0).type == TensorType::kUInt8)
            quantize<std::uint8_t>(io.input(0), io.output(0));
        else
            quantize<std::int8_t>(io.input(0), io.output(0));
    }
};

}  // namespace

// Shared by the Dequantize kernel and direct callers. The caller provides room for elementCount()
// floats; float16 ignores the scale and zero point.
void dequantize(const Tensor& input, float* output) {
    switch (input.type) {
    case TensorType::kFloat16: {
        const auto* in = input.dataAs<std::uint16_t>();
        for (std::size_t i = 0, n = input.elementCount(); i < n; ++i) output[i] = halfToFloat(in[i]);
        return;
    }
    case TensorType::kUInt8: affine<std::uint8_t>(input, output); return;
    case TensorType::kInt8: affine<std::int8_t>(input, output); return;
    case TensorType::kInt16: affine<std::int16_t>(input, output); return;
    default: break;
    }
    fail(std::string("tensor '") + input.name + "' of type " + typeName(input.type) + " cannot be dequantized");
}

std::unique_ptr<Kernel> makeDequantize(const format::Operator&) { return std::make_unique<Dequantize>(); }
std::unique_ptr<Kernel> makeQuantize(const format::Operator&) { return std::make_unique<Quantize>(); }

}  // namespace qel::tflite::kernels
