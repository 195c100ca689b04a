/*
 * Turns option values into the numbers that windowed kernels compute with: the bounds of a fused
 * activation, and the output size and leading padding of one spatial axis. Both windowAxis forms
 * first pass their window through the same check, which yields its dilated extent, then count the
 * positions where it fits. They work in long long and narrow to int only in the result. An axis
 * with no output position is a failure, so a returned size is at least 1.
 */
#include "cnn/tflite/interpreter/kernels/options.h"

#include <limits>
#include <string>

namespace qel::tflite::kernels {

ActivationRange activationRange(format::ActivationFunctionType activation) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    switch (activation) {
    case format::ActivationFunctionType::NONE: return {-inf, inf};
    case format::ActivationFunctionType::RELU: return {0.0f, inf};
    case format::ActivationFunctionType::RELU_N1_TO_1: return {-1.0f, 1.0f};
    case format::ActivationFunctionType::RELU6: return {0.0f, 6.0f};
    default: break;
    }
    fail("unsupported fused activation " + std::to_string(static_cast<int>(activation)));
}

namespace {

// 16777216, the cap on a window's extent, its stride and each explicit pad.
constexpr long long kMaxExtent = 1 << 24;

// The window's extent with its dilation; fails on invalid or huge windows.
long long windowExtent(int filter, int stride, int dilation) {
    if (stride < 1 || dilation < 1 || filter < 1)
        fail("window of size " + std::to_string(filter) + ", stride " + std::to_string(stride) +
             " and dilation " + std::to_string(dilation) + " is not valid");
    // A filter of 3 with dilation 2 spans (3 - 1) * 2 + 1 = 5 cells. The cast comes before the
    // product, which could overflow an int.
    const long long effective = static_cast<long long>(filter - 1) * dilation + 1;
    if (effective > kMaxExtent || stride > kMaxExtent) fail("window extent or stride is too large");
    return effective;
}

}  // namespace

WindowAxis windowAxis(int before, int after, int in, int filter, int stride, int dilation) {
    const long long effective = windowExtent(filter, stride, dilation);
    if (before < 0 || after < 0 || before > kMaxExtent || after > kMaxExtent) fail("window padding is not valid");
    const long long padded = static_cast<long long>(in) + before + after;
    // An input of 10 with pads 1 and 1, filter 3 and stride 2 gives (12 - 3) / 2 + 1 = 5. The
    // comparison is needed because division truncates towards zero: 2 padded cells would give (2 -
    // 3) / 2 + 1 = 1, a window that does not fit.
    const long long out = padded >= effective ? (padded - effective) / stride + 1 : 0;
    if (out < 1) fail("window of extent " + std::to_string(effective) + " does not fit an input of " + std::to_string(in));
    return {static_cast<int>(out), before};
}

WindowAxis windowAxis(format::Padding padding, int in, int filter, int stride, int dilation) {
    const long long effective = windowExtent(filter, stride, dilation);
    long long out = 0;
    if (padding == format::Padding::SAME) {
        // SAME depends on the stride alone, rounding up: 10 cells with stride 3 give 12 / 3 = 4.
        out = (static_cast<long long>(in) + stride - 1) / stride;
    } else if (padding == format::Padding::VALID) {
        out = in >= effective ? (in - effective) / stride + 1 : 0;
    } else {
        fail("unknown padding kind " + std::to_string(static_cast<int>(padding)));
    }
    if (out < 1) fail("window of extent " + std::to_string(effective) + " does not fit an input of " + std::to_string(in));
    // The padding that lets the last window end inside: input 10, filter 3, stride 2 and output 5
    // need 8 + 3 - 10 = 1. Halving rounds down, so the odd cell goes after the input and
    // pad_before is 0. For VALID the windows already fit and the total is 0.
    const long long total = std::max<long long>(0, (out - 1) * stride + effective - in);
    return {static_cast<int>(out), static_cast<int>(total / 2)};
}

}  // namespace qel::tflite::kernels
