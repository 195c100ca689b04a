#pragma once
// Run-time choice of the AVX2/FMA kernels; the scalar kernels are the reference.

namespace qel::cnn {

// True when the processor runs AVX2 and FMA code (checked once).
bool hasAvx2Fma();

}  // namespace qel::cnn
