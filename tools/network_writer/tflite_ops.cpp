/*
 * Adds single operators to a writer: each function builds the options table in the writer's own
 * builder, then records the operator with it. Union() drops the table's type, so the
 * BuiltinOptions value beside it has to match.
 */
#include "network_writer/tflite_ops.h"

#include "cnn/tflite/interpreter/builtin_codes.h"

namespace qel::tflite::writer {
namespace {

format::Padding padding(bool same) { return same ? format::Padding::SAME : format::Padding::VALID; }

}  // namespace

void conv2D(ModelWriter& w, int input, int filter, int bias, int output, bool same, int stride, bool relu) {
    w.op(kConv2D, {input, filter, bias}, {output}, format::BuiltinOptions::Conv2DOptions,
         format::CreateConv2DOptions(w.fbb(), padding(same), stride, stride,
                                     relu ? format::ActivationFunctionType::RELU : format::ActivationFunctionType::NONE)
             .Union());
}

// The kernel is square and the stride is the same both ways.
void pool2D(ModelWriter& w, int builtin_code, int input, int output, bool same, int stride, int kernel) {
    w.op(builtin_code, {input}, {output}, format::BuiltinOptions::Pool2DOptions,
         format::CreatePool2DOptions(w.fbb(), padding(same), stride, stride, kernel, kernel).Union());
}

void spatialMean(ModelWriter& w, const std::string& name, int input, int output) {
    // Axes 1 and 2 are height and width in NHWC; `false` drops them, so (1, 7, 7, 64) becomes (1,
    // 64). The axes constant only joins the tensor list and writes nothing to the builder, so
    // argument order cannot change the bytes.
    w.op(kMean, {input, w.intConstant(name, {2}, {1, 2})}, {output}, format::BuiltinOptions::ReducerOptions,
         format::CreateReducerOptions(w.fbb(), false).Union());
}

void fullyConnected(ModelWriter& w, int input, int weights, int output) {
    w.op(kFullyConnected, {input, weights}, {output}, format::BuiltinOptions::FullyConnectedOptions,
         format::CreateFullyConnectedOptions(w.fbb()).Union());
}

}  // namespace qel::tflite::writer
