#pragma once
// The memory a vector tile of forEachConvTile reads and writes, checked in AddressSanitizer
// builds by the tiles compiled without the instrumentation (range_checks.h), which call
// checkConvTileRanges only where kRangeChecks holds.
#include "cnn/layers/kernels/range_checks.h"

#include <algorithm>
#include <cstddef>

namespace qel::cnn::kernels {

// What one tile call reads and writes. For each of `taps` taps (the filter's tap tap_ids[t],
// or t when tap_ids is null): its row of source pointers (kMaxPixels apart; only the first is
// read when `step` is not 0), `depth` input values of each of `read_pixels` pixels (with a step,
// pixel p's are `shift` + p * `step` values from the first source), and the tap's `depth` *
// `width` weights. Then `width` biases; the first `channels` (at most `width`) values of
// `written` output pixels `stride` values apart, and the residual's where it is given; the
// slopes, where given, in whole vectors of `lanes` over those channels.
struct ConvTileRanges {
    int taps;
    const int* tap_ids;
    int depth;
    const float* const* sources;
    int read_pixels;
    std::ptrdiff_t step, shift;
    const float* weights;
    int width;
    const float* bias;
    const float* slopes;
    int lanes;
    float* output;
    const float* residual;
    std::size_t stride;
    int written;
    int channels;
};

template <int kMaxPixels>
void checkConvTileRanges(const ConvTileRanges& r) {
    const auto floats = [](std::size_t count) { return count * sizeof(float); };
    if (r.tap_ids) checkRange(r.tap_ids, static_cast<std::size_t>(r.taps) * sizeof(int), false);
    for (int tap = 0; tap < r.taps; ++tap) {
        const float* const* row = r.sources + static_cast<std::ptrdiff_t>(tap) * kMaxPixels;
        checkRange(row, static_cast<std::size_t>(r.step ? 1 : r.read_pixels) * sizeof(const float*), false);
        for (int p = 0; p < r.read_pixels; ++p)
            checkRange(r.step ? row[0] + r.shift + p * r.step : row[p], floats(r.depth), false);
        const std::size_t weights = static_cast<std::size_t>(r.depth) * r.width;
        checkRange(r.weights + static_cast<std::size_t>(r.tap_ids ? r.tap_ids[tap] : tap) * weights, floats(weights),
                   false);
    }
    checkRange(r.bias, floats(r.width), false);
    const int channels = std::clamp(r.channels, 0, r.width);
    if (r.slopes && r.written > 0) checkRange(r.slopes, floats((channels + r.lanes - 1) / r.lanes * r.lanes), false);
    for (int p = 0; p < r.written; ++p) {
        if (r.residual) checkRange(r.residual + p * r.stride, floats(channels), false);
        checkRange(r.output + p * r.stride, floats(channels), true);
    }
}

}  // namespace qel::cnn::kernels
