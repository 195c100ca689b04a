/*
 * Computes ordinary and depthwise convolutions on float arrays stored image, row, column, channel,
 * each as plain loops and as AVX2 code. Every entry point takes a range of output rows counted
 * through all images and writes only those rows, so separate ranges can go to separate threads.
 * The AVX2 convolution needs its weights rearranged in a PackedFilter first, while the others read
 * the filter as stored. The AVX2 functions may be called only where hasAvx2Fma is true. Each
 * result starts from the bias, gathers the window and is clamped last.
 */
#include "cnn/tflite/interpreter/kernels/conv_compute.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace qel::tflite::kernels {

namespace {

// The cast comes first so that the products are formed in std::size_t and not in int. With in_h 4,
// in_w 5 and in_c 3, pixel (1, 2, 3) starts at ((4 + 2) * 5 + 3) * 3 = 99.
std::size_t pixelOffset(const ConvGeometry& g, int n, int y, int x) {
    return ((static_cast<std::size_t>(n) * g.in_h + y) * g.in_w + x) * g.in_c;
}

std::size_t outputOffset(const ConvGeometry& g, int n, int y, int x) {
    return ((static_cast<std::size_t>(n) * g.out_h + y) * g.out_w + x) * g.out_c;
}

// Calls tap(input pixel offset, filter tap index) for every window tap of output pixel
// (oy, ox) that falls inside the input.
template <class Tap>
void forEachInsideTap(const ConvGeometry& g, int n, int oy, int ox, Tap tap) {
    // Skipping a tap outside the input equals reading zero there, which is how padding takes
    // effect. With pad_top 1, output row 0 has its first tap at row -1 and skips it.
    for (int ky = 0; ky < g.filter_h; ++ky) {
        const int iy = oy * g.stride_h - g.pad_top + ky * g.dilation_h;
        if (iy < 0 || iy >= g.in_h) continue;
        for (int kx = 0; kx < g.filter_w; ++kx) {
            const int ix = ox * g.stride_w - g.pad_left + kx * g.dilation_w;
            if (ix < 0 || ix >= g.in_w) continue;
            // The tap index counts skipped taps too, so each input pixel still meets its own
            // weight at the edges.
            tap(pixelOffset(g, n, iy, ix), static_cast<std::size_t>(ky) * g.filter_w + kx);
        }
    }
}

}  // namespace

// The CPU is asked once, on the first call; later calls return the stored answer.
bool hasAvx2Fma() {
    static const bool supported = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return supported;
}

void convolveReference(const ConvGeometry& g, const float* input, const float* filter, const float* bias, float* output,
                       std::size_t row_begin, std::size_t row_end) {
    // Weights of one output channel lie together, so channel co starts co strides into the filter.
    const std::size_t filter_stride = static_cast<std::size_t>(g.filter_h) * g.filter_w * g.in_c;
    for (std::size_t row = row_begin; row < row_end; ++row) {
        // With out_h 10, row 23 is row 3 of image 2.
        const int n = static_cast<int>(row / g.out_h), oy = static_cast<int>(row % g.out_h);
        for (int ox = 0; ox < g.out_w; ++ox) {
            float* out = output + outputOffset(g, n, oy, ox);
            for (int co = 0; co < g.out_c; ++co) {
                float acc = bias ? bias[co] : 0.0f;
                const float* w = filter + co * filter_stride;
                forEachInsideTap(g, n, oy, ox, [&](std::size_t pixel, std::size_t tap) {
                    for (int ci = 0; ci < g.in_c; ++ci) acc += input[pixel + ci] * w[tap * g.in_c + ci];
                });
                out[co] = g.activation.apply(acc);
            }
        }
    }
}

// Regroups the weights so that the values of kBlock output channels for the same tap and input
// channel lie side by side, ready to load as vectors. Blocks round up: with blocks of 16, 20
// channels take 2, the second with 12 unused lanes.
PackedFilter::PackedFilter(const ConvGeometry& g, const float* filter, const float* bias)
    : blocks_((g.out_c + kBlock - 1) / kBlock),
      depth_(static_cast<std::size_t>(g.filter_h) * g.filter_w * g.in_c),
      weights_(static_cast<std::size_t>(blocks_) * depth_ * kBlock * sizeof(float)),
      bias_(static_cast<std::size_t>(blocks_) * kBlock * sizeof(float)) {
    float* w = static_cast<float*>(weights_.data());
    float* b = static_cast<float*>(bias_.data());
    // The zeros fill the unused lanes of the last block, and they are the bias itself when none is
    // given.
    std::memset(w, 0, weights_.size());
    std::memset(b, 0, bias_.size());
    for (int co = 0; co < g.out_c; ++co) {
        const std::size_t block = static_cast<std::size_t>(co / kBlock);
        const int lane = co % kBlock;
        // With blocks of 16 and a depth of 27, weight 5 of channel 18 goes to block 1, lane 2: (27
        // + 5) * 16 + 2 = 514.
        for (std::size_t k = 0; k < depth_; ++k) w[(block * depth_ + k) * kBlock + lane] = filter[co * depth_ + k];
        if (bias) b[co] = bias[co];
    }
}

namespace {

// convTile has its four pixels written out by hand, so this cannot change without changing that
// function.
constexpr int kTilePixels = 4;

// Four output pixels by sixteen output channels, accumulated over the whole window.
__attribute__((target("avx2,fma"))) void convTile(const ConvGeometry& g, const float* const* sources_by_tap,
                                                  const float* weights, const float* bias, float* tile) {
    // All four pixels start from the same bias. The eight sums, two weight vectors and one input
    // value fit in the 16 AVX registers, so the inner loop need not spill.
    __m256 a0 = _mm256_loadu_ps(bias), a1 = _mm256_loadu_ps(bias + 8);
    __m256 b0 = a0, b1 = a1, c0 = a0, c1 = a1, d0 = a0, d1 = a1;
    const int taps = g.filter_h * g.filter_w;
    for (int tap = 0; tap < taps; ++tap) {
        const float* const* src = sources_by_tap + tap * kTilePixels;
        const float *s0 = src[0], *s1 = src[1], *s2 = src[2], *s3 = src[3];
        const float* w = weights + static_cast<std::size_t>(tap) * g.in_c * PackedFilter::kBlock;
        for (int ci = 0; ci < g.in_c; ++ci, w += PackedFilter::kBlock) {
            // Aligned loads: the block must start on a 32-byte boundary, and steps of 16 floats
            // keep it there.
            const __m256 w0 = _mm256_load_ps(w), w1 = _mm256_load_ps(w + 8);
            __m256 v = _mm256_broadcast_ss(s0 + ci);
            a0 = _mm256_fmadd_ps(v, w0, a0);
            a1 = _mm256_fmadd_ps(v, w1, a1);
            v = _mm256_broadcast_ss(s1 + ci);
            b0 = _mm256_fmadd_ps(v, w0, b0);
            b1 = _mm256_fmadd_ps(v, w1, b1);
            v = _mm256_broadcast_ss(s2 + ci);
            c0 = _mm256_fmadd_ps(v, w0, c0);
            c1 = _mm256_fmadd_ps(v, w1, c1);
            v = _mm256_broadcast_ss(s3 + ci);
            d0 = _mm256_fmadd_ps(v, w0, d0);
            d1 = _mm256_fmadd_ps(v, w1, d1);
        }
    }
    const __m256 lo = _mm256_set1_ps(g.activation.min), hi = _mm256_set1_ps(g.activation.max);
    const __m256 results[] = {a0, a1, b0, b1, c0, c1, d0, d1};
    for (int i = 0; i < 8; ++i) _mm256_storeu_ps(tile + 8 * i, _mm256_min_ps(_mm256_max_ps(results[i], lo), hi));
}

}  // namespace

void convolveAvx2(const ConvGeometry& g, const float* input, const PackedFilter& filter, float* output,
                  std::size_t row_begin, std::size_t row_end) {
    // One pixel of zeros stands in for each position outside the input, so convTile needs no edge
    // tests. It must hold in_c values, as that many are read through each pointer.
    const std::vector<float> zeros(static_cast<std::size_t>(g.in_c), 0.0f);
    const int taps = g.filter_h * g.filter_w;
    std::vector<const float*> sources(static_cast<std::size_t>(taps) * kTilePixels);
    alignas(32) float tile[kTilePixels * PackedFilter::kBlock];
    for (std::size_t row = row_begin; row < row_end; ++row) {
        const int n = static_cast<int>(row / g.out_h), oy = static_cast<int>(row % g.out_h);
        for (int ox0 = 0; ox0 < g.out_w; ox0 += kTilePixels) {
            // An out_w of 10 gives tiles of 4, 4 and 2 pixels.
            const int pixels = std::min(kTilePixels, g.out_w - ox0);
            for (int ky = 0; ky < g.filter_h; ++ky) {
                const int iy = oy * g.stride_h - g.pad_top + ky * g.dilation_h;
                for (int kx = 0; kx < g.filter_w; ++kx)
                    for (int p = 0; p < kTilePixels; ++p) {
                        const int ix = (ox0 + p) * g.stride_w - g.pad_left + kx * g.dilation_w;
                        // Pixels past the row's end also read the zeros. Their sums are computed
                        // but not copied to the output.
                        const bool inside = p < pixels && iy >= 0 && iy < g.in_h && ix >= 0 && ix < g.in_w;
                        sources[(static_cast<std::size_t>(ky) * g.filter_w + kx) * kTilePixels + p] =
                            inside ? input + pixelOffset(g, n, iy, ix) : zeros.data();
                    }
            }
            // The pointers depend only on the pixels, so they are gathered once and reused for
            // every block of channels.
            for (int b = 0; b < filter.blocks(); ++b) {
                convTile(g, sources.data(), filter.block(b), filter.bias(b), tile);
                const int first = b * PackedFilter::kBlock;
                // Drops the unused lanes: with 20 channels the second block copies 4, which keeps
                // it from overwriting the next pixel.
                const int channels = std::min(PackedFilter::kBlock, g.out_c - first);
                for (int p = 0; p < pixels; ++p)
                    std::memcpy(output + outputOffset(g, n, oy, ox0 + p) + first, tile + p * PackedFilter::kBlock,
                                static_cast<std::size_t>(channels) * sizeof(float));
            }
        }
    }
}

void depthwiseReference(const ConvGeometry& g, int multiplier, const float* input, const float* filter,
                        const float* bias, float* output, std::size_t row_begin, std::size_t row_end) {
    for (std::size_t row = row_begin; row < row_end; ++row) {
        const int n = static_cast<int>(row / g.out_h), oy = static_cast<int>(row % g.out_h);
        for (int ox = 0; ox < g.out_w; ++ox) {
            float* out = output + outputOffset(g, n, oy, ox);
            for (int co = 0; co < g.out_c; ++co) {
                // With a multiplier of 2, outputs 4 and 5 both read input channel 2.
                const int ci = co / multiplier;
                float acc = bias ? bias[co] : 0.0f;
                forEachInsideTap(g, n, oy, ox, [&](std::size_t pixel, std::size_t tap) {
                    // Here the output channel is the filter's last axis, so neighbouring channels
                    // of one tap are adjacent.
                    acc += input[pixel + ci] * filter[tap * g.out_c + co];
                });
                out[co] = g.activation.apply(acc);
            }
        }
    }
}

// Takes no multiplier: output channel c reads input channel c, so in_c must equal out_c.
__attribute__((target("avx2,fma"))) void depthwiseAvx2(const ConvGeometry& g, const float* input, const float* filter,
                                                       const float* bias, float* output, std::size_t row_begin,
                                                       std::size_t row_end) {
    const int channels = g.out_c;
    // With 20 channels, 16 go through the vectors and 4 through the scalar loop.
    const int vector_end = channels / 8 * 8;
    const __m256 lo = _mm256_set1_ps(g.activation.min), hi = _mm256_set1_ps(g.activation.max);
    for (std::size_t row = row_begin; row < row_end; ++row) {
        const int n = static_cast<int>(row / g.out_h), oy = static_cast<int>(row % g.out_h);
        const int iy0 = oy * g.stride_h - g.pad_top;
        // First tap inside the input, rounded up. With iy0 -3 and dilation 2 the taps fall on -3,
        // -1 and 1, and (3 + 1) / 2 = 2 selects the third.
        const int ky_begin = std::max(0, (-iy0 + g.dilation_h - 1) / g.dilation_h);
        // One past the last tap inside. With in_h 5, iy0 2 and dilation 2 it is (3 + 1) / 2 = 2:
        // rows 2 and 4 count, 6 does not. A window wholly outside gives an empty range and leaves
        // just the bias.
        const int ky_end = std::min(g.filter_h, (g.in_h - iy0 + g.dilation_h - 1) / g.dilation_h);
        for (int ox = 0; ox < g.out_w; ++ox) {
            const int ix0 = ox * g.stride_w - g.pad_left;
            const int kx_begin = std::max(0, (-ix0 + g.dilation_w - 1) / g.dilation_w);
            const int kx_end = std::min(g.filter_w, (g.in_w - ix0 + g.dilation_w - 1) / g.dilation_w);
            float* out = output + outputOffset(g, n, oy, ox);
            for (int c = 0; c < vector_end; c += 8) {
                __m256 acc = bias ? _mm256_loadu_ps(bias + c) : _mm256_setzero_ps();
                for (int ky = ky_begin; ky < ky_end; ++ky) {
                    const int iy = iy0 + ky * g.dilation_h;
                    for (int kx = kx_begin; kx < kx_end; ++kx) {
                        const int ix = ix0 + kx * g.dilation_w;
                        const __m256 v = _mm256_loadu_ps(input + pixelOffset(g, n, iy, ix) + c);
                        const __m256 w =
                            _mm256_loadu_ps(filter + (static_cast<std::size_t>(ky) * g.filter_w + kx) * channels + c);
                        acc = _mm256_fmadd_ps(v, w, acc);
                    }
                }
                _mm256_storeu_ps(out + c, _mm256_min_ps(_mm256_max_ps(acc, lo), hi));
            }
            for (int c = vector_end; c < channels; ++c) {
                float acc = bias ? bias[c] : 0.0f;
                // std::fma rounds once, like the vector instruction, so the leftover channels
                // accumulate with the same rounding as the others.
                for (int ky = ky_begin; ky < ky_end; ++ky)
                    for (int kx = kx_begin; kx < kx_end; ++kx)
                        acc = std::fma(input[pixelOffset(g, n, iy0 + ky * g.dilation_h, ix0 + kx * g.dilation_w) + c],
                                       filter[(static_cast<std::size_t>(ky) * g.filter_w + kx) * channels + c], acc);
                out[c] = g.activation.apply(acc);
            }
        }
    }
}

}  // namespace qel::tflite::kernels
