#pragma once
// The steps of the tiled (Winograd) convolution on raw buffers. Planes use the tensor layout
// (channels innermost); the transformed input {C_in, tn, tn} and the product {C_out, tn, tn}
// hold tile (ti, tj) at rows ti * in_tile .. and columns tj * in_tile ... The scalar functions
// are the reference; the AVX2 ones give the same bits for finite data (they skip terms that
// can only add a zero: zero coefficients and the zero padding). With an infinite or NaN value
// both give non-finite results, not always at the same positions.
#include <cstddef>

#include "cnn/convolution/simd_level.h"
#include "cnn/convolution/winograd_matrices.h"

namespace qel::cnn::meat_simd128::detail {

struct WinogradGeometry {
    const winograd::Config* config;
    std::size_t in_channels;   // multiple of 8
    std::size_t out_channels;  // multiple of 8
    int input_n, output_n, padding;
    int tiles;  // tiles per side
    int tn;     // side of the transformed planes
};

WinogradGeometry makeWinogradGeometry(const winograd::Config& config, std::size_t in_channels,
                                      std::size_t out_channels, int input_n, int output_n, int padding);

// G g G^T per channel: kernel r x r pixels of `channels` floats into in_tile x in_tile pixels.
void transformKernelRaw(const winograd::Config& config, std::size_t channels, const float* kernel,
                        float* transformed);

void transformInputScalar(const WinogradGeometry& g, const float* input, float* tinput);
void productsScalar(const WinogradGeometry& g, const float* tinput, const float* const* tkernels,
                    float* product);
void transformOutputScalar(const WinogradGeometry& g, const float* product, const float* bias,
                           float* output);

void transformInputAvx2(const WinogradGeometry& g, const float* input, float* tinput);
void productsAvx2(const WinogradGeometry& g, const float* tinput, const float* const* tkernels,
                  float* product);
void transformOutputAvx2(const WinogradGeometry& g, const float* product, const float* bias,
                         float* output);

inline void transformInputRaw(SimdLevel level, const WinogradGeometry& g, const float* input, float* tinput) {
    level == SimdLevel::Avx2Fma ? transformInputAvx2(g, input, tinput) : transformInputScalar(g, input, tinput);
}
inline void productsRaw(SimdLevel level, const WinogradGeometry& g, const float* tinput,
                        const float* const* tkernels, float* product) {
    level == SimdLevel::Avx2Fma ? productsAvx2(g, tinput, tkernels, product)
                                : productsScalar(g, tinput, tkernels, product);
}
inline void transformOutputRaw(SimdLevel level, const WinogradGeometry& g, const float* product,
                               const float* bias, float* output) {
    level == SimdLevel::Avx2Fma ? transformOutputAvx2(g, product, bias, output)
                                : transformOutputScalar(g, product, bias, output);
}

}  // namespace qel::cnn::meat_simd128::detail
