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

}  // namespace qel::tflite::kernels
