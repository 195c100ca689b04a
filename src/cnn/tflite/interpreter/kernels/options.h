#pragma once
// Reading an operator's built-in options and the option semantics shared by several kernels:
// fused activations and SAME/VALID padding.
#include "cnn/tflite/interpreter/model_error.h"
#include "model_format_generated.h"

#include <algorithm>

namespace qel::tflite::kernels {

// The operator's options of the expected kind; null when the operator carries none.
template <class Options>
const Options* builtinOptions(const format::Operator& op, format::BuiltinOptions kind) {
    if (op.builtin_options_type() == format::BuiltinOptions::NONE) return nullptr;
    if (op.builtin_options_type() != kind) fail("the operator carries options of another operator");
    return static_cast<const Options*>(op.builtin_options());
}

struct ActivationRange {
    float min;
    float max;
    float apply(float v) const { return std::min(std::max(v, min), max); }
};

ActivationRange activationRange(format::ActivationFunctionType activation);

// One spatial axis of a windowed operator (convolution or pooling).
struct WindowAxis {
    int out = 0;
    int pad_before = 0;
};

WindowAxis windowAxis(format::Padding padding, int in, int filter, int stride, int dilation);
// The same with `before` and `after` cells of padding given.
WindowAxis windowAxis(int before, int after, int in, int filter, int stride, int dilation);

// Options of a convolution or pooling window: SAME or VALID padding, or explicit pads.
struct WindowOptions {
    format::Padding padding = format::Padding::SAME;
    bool explicit_pads = false;
    int pad_top = 0, pad_left = 0, pad_bottom = 0, pad_right = 0;
    int stride_h = 1, stride_w = 1;
    int dilation_h = 1, dilation_w = 1;
    format::ActivationFunctionType activation = format::ActivationFunctionType::NONE;

    WindowAxis rows(int in, int filter) const {
        return explicit_pads ? windowAxis(pad_top, pad_bottom, in, filter, stride_h, dilation_h)
                             : windowAxis(padding, in, filter, stride_h, dilation_h);
    }
    WindowAxis cols(int in, int filter) const {
        return explicit_pads ? windowAxis(pad_left, pad_right, in, filter, stride_w, dilation_w)
                             : windowAxis(padding, in, filter, stride_w, dilation_w);
    }
};

}  // namespace qel::tflite::kernels
