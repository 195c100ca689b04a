#pragma once
// The normalised pixel difference (a - b) / (a + b) of every pair of byte values, 0 where
// a == b, in single precision: the LBF trees' node test as one lookup. Built once per process.
#include <array>

namespace qel::lbf {

using NpdTable = std::array<std::array<float, 256>, 256>;

const NpdTable& npdTable();

}  // namespace qel::lbf
