// The AVX2 tile transforms of configuration 6003 (F(6x6, 3x3)): winograd_transforms_avx2.h.
#pragma GCC push_options
#pragma GCC target("avx2,fma")

#include "cnn/convolution/winograd_transforms_avx2.h"

namespace qel::cnn::meat_simd128::detail::winograd_avx2 {

template void transformInputFor<6003>(const WinogradGeometry&, const float*, float*);
template void transformOutputFor<6003>(const WinogradGeometry&, const float*, const float*, float*);

}  // namespace qel::cnn::meat_simd128::detail::winograd_avx2

#pragma GCC pop_options
