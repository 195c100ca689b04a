#pragma once
// The bulk of the face quality model's quadratic forms d^T M d, M symmetric and given by its
// lower triangle packed row after row (row i holds m_i0 .. m_ii): for several rows d at once,
// the sums below the diagonal, below[j] += m_ij d_i for every i > j, and the diagonal terms,
// diagonal += d_i d_i m_ii, each gathered row by row (i ascending). The scalar kernel is the
// reference (every matrix row serves all the data rows while it is in the cache); the vector
// kernel gives the same floats for every input.
#include <cstddef>

namespace qel::quality {

// For `count` rows of n values each (`ds`, one row after another): adds to the n sums of
// `belows` and to the one sum of `diagonals` of each row.
using GatherRows = void (*)(const float* lower, std::size_t n, const float* ds, std::size_t count, float* belows,
                            float* diagonals);

void gatherRowsScalar(const float* lower, std::size_t n, const float* ds, std::size_t count, float* belows,
                      float* diagonals);
// Only where the processor runs AVX-512 (F, BW, DQ and VL).
void gatherRowsAvx512(const float* lower, std::size_t n, const float* ds, std::size_t count, float* belows,
                      float* diagonals);
// The widest kernel the processor runs.
GatherRows fastestGatherRows();

}  // namespace qel::quality
