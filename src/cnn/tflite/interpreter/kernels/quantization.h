#pragma once
// Conversions between float and the stored forms: float16 and 8-bit quantised values.
#include "cnn/tflite/interpreter/tensor.h"

#include <cstdint>

namespace qel::tflite::kernels {

float halfToFloat(std::uint16_t half);

// The tensor's values as floats: float16 widened, uint8/int8/int16 as
// scale * (value - zero_point). Fails for other types.
void dequantize(const Tensor& input, float* output);

}  // namespace qel::tflite::kernels
