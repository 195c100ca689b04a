#pragma once
// Squared Euclidean distances between two feature arrays of one recognition method: packed
// signed 4-bit values (two a byte, value 2k in the low nibble of byte k) and 32-bit floats.
// Both read only their inputs and may run on any number of threads at once.
#include <cstdint>

namespace qel::modules {

// Sum over the (count + 1) / 2 bytes of both arrays: an odd count still adds both nibbles of
// the last byte. At most 225 per value pair; a count of 0 or less reads nothing and gives 0.
std::int32_t int4SquaredL2Distance(const unsigned char* a, const unsigned char* b, std::int32_t count);

// sum = fma(d, d, sum) over the values in index order, d = a[i] - b[i] (one rounding per step).
float squaredL2Distance(const float* a, const float* b, std::int32_t count);

}  // namespace qel::modules
