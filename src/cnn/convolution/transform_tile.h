#pragma once
// Reference tile transform of the tiled convolution: outputs(u, v) = init (or zeros), then for
// every present tap (s, t) in `order`, lane by lane, fma(L[u][s] * L[v][t], tap(s, t), output),
// the coefficient rounded to float first. Absent taps and outputs are null and skipped.
#include <cstddef>

namespace qel::cnn::meat_simd128::detail {

// L is r_out x r_in; taps has r_in * r_in entries, outputs r_out * r_out, order r_in * r_in
// tap indices; every pixel vector holds `count` floats.
void transformTile(std::size_t count, const float* L, int r_out, int r_in, const float* const* taps,
                   float* const* outputs, const float* init, const int* order);

}  // namespace qel::cnn::meat_simd128::detail
