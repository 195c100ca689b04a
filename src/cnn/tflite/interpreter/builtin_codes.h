#pragma once
// Operator codes of the .tflite format and their names.
#include <string>

namespace qel::tflite {

enum BuiltinCode : int {
    kAdd = 0,
    kAveragePool2D = 1,
    kConcatenation = 2,
    kConv2D = 3,
    kDepthwiseConv2D = 4,
    kDequantize = 6,
    kFullyConnected = 9,
    kLogistic = 14,
    kMaxPool2D = 17,
    kMul = 18,
    kRelu = 19,
    kRelu6 = 21,
    kReshape = 22,
    kResizeBilinear = 23,
    kCustom = 32,
    kPad = 34,
    kTranspose = 39,
    kMean = 40,
    kSlice = 65,
    kPrelu = 54,
    kResizeNearestNeighbor = 97,
    kQuantize = 114,
};

// The format's name of a built-in operator ("CONV_2D"), or "BUILTIN_<code>" for a code
// outside the names this build knows.
std::string builtinName(int code);

}  // namespace qel::tflite
