#pragma once
// Factories of the built-in kernels (one per operator code; see registry.cpp).
#include "cnn/tflite/interpreter/kernels/kernel.h"
#include "cnn/layers/kernels/elementwise_kernels.h"
#include "cnn/tflite/interpreter/kernels/options.h"

#include <vector>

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
std::unique_ptr<Kernel> makeTranspose(const format::Operator& op);
// SLICE: float32 values, constant begin and size inputs (a size of -1 runs to the end).
std::unique_ptr<Kernel> makeSlice(const format::Operator& op);

// The same operators made from their options, for graphs of other formats, and operators
// those graphs add. Axes count from the first dimension; negative ones from the last.
enum class UnaryOp { kClamp, kLogistic, kExp };
enum class ReduceOp { kSum, kMean, kMax };
std::unique_ptr<Kernel> makeBinary(cnn::kernels::BinaryOp op);
std::unique_ptr<Kernel> makeClamp(float lo, float hi);
std::unique_ptr<Kernel> makeUnary(UnaryOp op);
// Unpadded 3 x 3 layers where the tiled form fits and pays run tiled on AVX-512 (results
// differ in their last bits from a .tflite model's CONV_2D). Networks whose outputs stored
// tables were measured on pad their 3 x 3 layers, so their values stay those of the window
// kernels.
std::unique_ptr<Kernel> makeConv2D(const WindowOptions& options);
std::unique_ptr<Kernel> makeDepthwiseConv2D(const WindowOptions& options);
// A filter of 0 by 0 takes the whole input.
std::unique_ptr<Kernel> makePool2D(const WindowOptions& options, int filter_h, int filter_w, bool max);
// The output takes `shape` (the elements must match); the values are copied.
std::unique_ptr<Kernel> makeReshape(std::vector<int> shape);
// Paddings from a constant [rank][2] integer input (before, after); float values padded with
// `fill`.
std::unique_ptr<Kernel> makePad(float fill = 0.0f);
std::unique_ptr<Kernel> makeConcatenation(int axis);
std::unique_ptr<Kernel> makeFullyConnected(bool keep_num_dims);
std::unique_ptr<Kernel> makeResize(bool bilinear, bool align_corners, bool half_pixel_centers);
// The sum, mean or maximum over the constant list of axes given as the second input.
std::unique_ptr<Kernel> makeReduce(ReduceOp op, bool keep_dims);
// Output dimension i is input dimension perm[i].
std::unique_ptr<Kernel> makeTranspose(std::vector<int> perm);
// Per axis, elements start, start + step, ... before end (exclusive), as resolved bounds.
struct SliceAxis {
    int axis;
    int start;
    int end;
    int step;
};
std::unique_ptr<Kernel> makeSlice(std::vector<SliceAxis> axes);
// Entries of the input along `axis` picked by the constant integer indices of input 1.
std::unique_ptr<Kernel> makeGather(int axis);
std::unique_ptr<Kernel> makeSoftmax(int axis);
// The int64 index of the first largest float along `axis`, the axis kept as 1 or dropped.
std::unique_ptr<Kernel> makeArgMax(int axis, bool keep_dims);
// int64 values as the nearest floats.
std::unique_ptr<Kernel> makeInt64ToFloat();

}  // namespace qel::tflite::kernels
