#pragma once
// The ULD networks' input values of a row of 8-bit BGR pixels: (v - 127) / 128 per level, in
// red, green, blue order. The scalar kernel is the reference; the vector kernel gives the same
// floats for every input.
#include <cstdint>

namespace qel::detector {

// The 3 x `pixels` values of `pixels` BGR pixels into `values`.
using UldInputRow = void (*)(const std::uint8_t* bgr, int pixels, float* values);

void uldInputRowScalar(const std::uint8_t* bgr, int pixels, float* values);
// Only where the processor runs AVX-512 (F, BW, DQ and VL).
void uldInputRowAvx512(const std::uint8_t* bgr, int pixels, float* values);
// The widest kernel the processor runs.
UldInputRow fastestUldInputRow();

}  // namespace qel::detector
