/*
 * Carries a tiled convolution through plain loops and tables of pixel pointers. The geometry fixes
 * the tile count and the plane side; the input step spreads overlapping input tiles over the
 * transformed planes, the product step takes one dot product per position and output channel, and
 * the output step folds each tile back and adds the bias. Each step reads what the one before it
 * wrote, so all three need the same geometry.
 */
#include <array>

#include "cnn/convolution/lane_dot.h"
#include "cnn/convolution/transform_tile.h"
#include "cnn/convolution/winograd_kernels.h"

namespace qel::cnn::meat_simd128::detail {
namespace {

// Pixel pointers of one tile transform (at most 8 x 8).
using ConstPixels = std::array<const float*, 64>;
using Pixels = std::array<float*, 64>;

}  // namespace

WinogradGeometry makeWinogradGeometry(const winograd::Config& config, std::size_t in_channels,
                                      std::size_t out_channels, int input_n, int output_n, int padding) {
    // Rounds up so that a partial tile still covers the edge: output_n 10 with m 4 gives 13 / 4 =
    // 3 tiles, and tn 18 for in_tile 6.
    const int tiles = (config.m - 1 + output_n) / config.m;
    // Only the address of the configuration is kept, so it must outlive the geometry.
    return {&config, in_channels, out_channels, input_n, output_n, padding, tiles, tiles * config.in_tile};
}

void transformKernelRaw(const winograd::Config& config, std::size_t channels, const float* kernel,
                        float* transformed) {
    const int r = config.r, in = config.in_tile;
    ConstPixels taps{};
    Pixels outputs{};
    for (int k = 0; k < r * r; ++k) taps[std::size_t(k)] = kernel + std::size_t(k) * channels;
    for (int k = 0; k < in * in; ++k) outputs[std::size_t(k)] = transformed + std::size_t(k) * channels;
    transformTile(channels, config.g, in, r, taps.data(), outputs.data(), nullptr, config.kernel_order);
}

void transformInputScalar(const WinogradGeometry& g, const float* input, float* tinput) {
    const int in = g.config->in_tile, m = g.config->m, n = g.input_n;
    const std::size_t c = g.in_channels;
    ConstPixels taps{};
    Pixels outputs{};
    for (int ti = 0; ti < g.tiles; ++ti)
        for (int tj = 0; tj < g.tiles; ++tj) {
            for (int s = 0; s < in; ++s)
                for (int t = 0; t < in; ++t) {
                    // Tiles start m apart but span in_tile pixels, so neighbours share in_tile - m
                    // rows. With padding 1, tile 0 starts at row -1, whose taps become null and
                    // are skipped.
                    const int row = ti * m - g.padding + s, col = tj * m - g.padding + t;
                    const bool inside = row >= 0 && row < n && col >= 0 && col < n;
                    taps[std::size_t(s * in + t)] = inside ? input + std::size_t(row * n + col) * c : nullptr;
                    outputs[std::size_t(s * in + t)] =
                        tinput + std::size_t((ti * in + s) * g.tn + tj * in + t) * c;
                }
            transformTile(c, g.config->bt, in, in, taps.data(), outputs.data(), nullptr, g.config->tile_order);
        }
}

void productsScalar(const WinogradGeometry& g, const float* tinput, const float* const* tkernels,
                    float* product) {
    const int in = g.config->in_tile;
    const std::size_t ci = g.in_channels, co = g.out_channels;
    for (int row = 0; row < g.tn; ++row)
        for (int col = 0; col < g.tn; ++col) {
            const std::size_t pos = std::size_t(row * g.tn + col);
            // The kernel offset depends only on the position inside the tile: for in_tile 6, row 8
            // and column 13 give (2 * 6 + 1) * ci.
            const std::size_t at = std::size_t((row % in) * in + col % in) * ci;
            for (std::size_t o = 0; o < co; ++o)
                product[pos * co + o] = laneDot(tkernels[o] + at, tinput + pos * ci, ci);
        }
}

void transformOutputScalar(const WinogradGeometry& g, const float* product, const float* bias,
                           float* output) {
    const int in = g.config->in_tile, m = g.config->m, n = g.output_n;
    const std::size_t c = g.out_channels;
    ConstPixels taps{};
    Pixels outputs{};
    for (int ti = 0; ti < g.tiles; ++ti)
        for (int tj = 0; tj < g.tiles; ++tj) {
            for (int s = 0; s < in; ++s)
                for (int t = 0; t < in; ++t)
                    taps[std::size_t(s * in + t)] = product + std::size_t((ti * in + s) * g.tn + tj * in + t) * c;
            for (int u = 0; u < m; ++u)
                for (int v = 0; v < m; ++v) {
                    const int row = ti * m + u, col = tj * m + v;
                    // Pixels past the plane get no output pointer: with n 10 and m 4, the third
                    // tile drops rows 10 and 11.
                    outputs[std::size_t(u * m + v)] =
                        row < n && col < n ? output + std::size_t(row * n + col) * c : nullptr;
                }
            // The bias starts each sum instead of being added at the end, which would round
            // differently.
            transformTile(c, g.config->at, m, in, taps.data(), outputs.data(), bias, g.config->tile_order);
        }
}

}  // namespace qel::cnn::meat_simd128::detail
