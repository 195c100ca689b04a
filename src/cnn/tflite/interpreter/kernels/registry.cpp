/*
 * Maps a built-in operator code to the function that makes its kernel. The lookup builds nothing:
 * the caller passes the operator to the returned function to get the kernel.
 */
#include "cnn/tflite/interpreter/builtin_codes.h"
#include "cnn/tflite/interpreter/kernels/kernels.h"

namespace qel::tflite::kernels {

KernelFactory findBuiltinKernel(int code) {
    switch (code) {
    case kAdd: return makeAdd;
    case kMul: return makeMul;
    case kPrelu: return makePrelu;
    case kRelu: return makeRelu;
    case kRelu6: return makeRelu6;
    case kLogistic: return makeLogistic;
    case kConv2D: return makeConv2D;
    case kDepthwiseConv2D: return makeDepthwiseConv2D;
    case kMaxPool2D: return makeMaxPool2D;
    case kAveragePool2D: return makeAveragePool2D;
    case kPad: return makePad;
    case kReshape: return makeReshape;
    case kConcatenation: return makeConcatenation;
    case kResizeBilinear: return makeResizeBilinear;
    case kResizeNearestNeighbor: return makeResizeNearestNeighbor;
    case kFullyConnected: return makeFullyConnected;
    case kMean: return makeMean;
    case kDequantize: return makeDequantize;
    case kQuantize: return makeQuantize;
    case kTranspose: return makeTranspose;
    case kSlice: return makeSlice;
    // An unknown code is not a failure here; the caller must test for null before using the
    // factory.
    default: return nullptr;
    }
}

}  // namespace qel::tflite::kernels
