#pragma once
// Run-time choice of the AVX-512 and AVX2/FMA kernels; the scalar kernels are the reference.

namespace qel::cnn {

// True when the processor runs AVX2 and FMA code (checked once).
bool hasAvx2Fma();

// True when the processor runs AVX-512 F, BW, DQ and VL code (checked once).
bool hasAvx512();

}  // namespace qel::cnn
