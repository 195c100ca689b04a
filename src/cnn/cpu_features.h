#pragma once
// Run-time choice of the AVX-512 and AVX2/FMA kernels; the scalar kernels are the reference.
// The size of a core's second-level cache, for kernels that block their work to fit it.
#include <cstddef>

namespace qel::cnn {

// True when the processor runs AVX2 and FMA code (checked once).
bool hasAvx2Fma();

// True when the processor runs AVX-512 F, BW, DQ and VL code (checked once).
bool hasAvx512();

// Bytes of the core's second-level cache (512 KiB where the system does not say; read once).
std::size_t secondLevelCacheBytes();

}  // namespace qel::cnn
