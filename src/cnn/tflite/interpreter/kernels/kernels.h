#pragma once
// Factories of the built-in kernels (one per operator code; see registry.cpp).
#include "cnn/tflite/interpreter/kernels/kernel.h"
#include "cnn/tflite/interpreter/kernels/options.h"

namespace qel::tflite::kernels {

std::unique_ptr<Kernel> makeAdd(const format::Operator& op);
std::unique_ptr<Kernel> makeMul(const format::Operator& op);
std::unique_ptr<Kernel> makePrelu(const format::Operator& op);
std::unique_ptr<Kernel> makeRelu(const format::Operator& op);
std::unique_ptr<Kernel> makeRelu6(const format::Operator& op);
std::unique_ptr<Kernel> makeLogistic(const format::Operator& op);
std::unique_ptr<Kernel> makeConv2D(const format::Operator& op);
std::unique_ptr<Kernel> makeDepthwiseConv2D(const format::Operator& op);
std::unique_ptr<Kernel> makeMaxPool2D(const format::Operator& op);
std::unique_ptr<Kernel> makeAveragePool2D(const format::Operator& op);
std::unique_ptr<Kernel> makePad(const format::Operator& op);
std::unique_ptr<Kernel> makeReshape(const format::Operator& op);
std::unique_ptr<Kernel> makeConcatenation(const format::Operator& op);
std::unique_ptr<Kernel> makeResizeBilinear(const format::Operator& op);
std::unique_ptr<Kernel> makeResizeNearestNeighbor(const format::Operator& op);
std::unique_ptr<Kernel> makeFullyConnected(const format::Operator& op);
std::unique_ptr<Kernel> makeMean(const format::Operator& op);
std::unique_ptr<Kernel> makeDequantize(const format::Operator& op);
std::unique_ptr<Kernel> makeQuantize(const format::Operator& op);

}  // namespace qel::tflite::kernels
