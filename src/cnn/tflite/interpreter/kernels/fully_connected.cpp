// FULLY_CONNECTED: each row of the input (its last dimension, or the flattening that the
// weights' depth fixes) times a constant float weight matrix [units, depth], plus a bias.
#include "cnn/layers/kernels/elementwise_kernels.h"
#include "cnn/layers/kernels/linear_kernels.h"
#include "cnn/tflite/interpreter/kernels/kernels.h"

#include <string>
#include <vector>

namespace qel::tflite::kernels {

namespace {

// Multiplies each row of depth values by the weight matrix, adds the bias and clamps the result.
// prepare checks the shapes, derives the row count and output shape, and packs constant weights
// once for the faster routine; invoke then goes through the rows in order, using the packed form
// or, for weights that are not constant, the plain matrix as it stands at that moment. prepare has
// to come first, since invoke takes its sizes, packed weights and substitute bias from the fields
// it sets.
class FullyConnected : public Kernel {
public:
    explicit FullyConnected(const format::Operator& op) {
        if (auto* o = builtinOptions<format::FullyConnectedOptions>(op, format::BuiltinOptions::FullyConnectedOptions)) {
            // The weights are read as a plain [units, depth] matrix, so any other storage order is
            // refused at construction.
            if (o->weights_format() != format::FullyConnectedOptionsWeightsFormat::DEFAULT) fail("shuffled weights are not supported");
            activation_ = activationRange(o->fused_activation_function());
            keep_num_dims_ = o->keep_num_dims();
        } else {
            activation_ = activationRange(format::ActivationFunctionType::NONE);
        }
    }
    explicit FullyConnected(bool keep_num_dims)
        : activation_(activationRange(format::ActivationFunctionType::NONE)), keep_num_dims_(keep_num_dims) {}

    void prepare(const NodeTensors& io) override {
        expectInputs(io, 2, 3);
        const Tensor& input = io.input(0);
        const Tensor& weights = io.input(1);
        expectType(input, TensorType::kFloat32, "input");
        expectType(weights, TensorType::kFloat32, "weights");
        expectRank(weights, 2, "weights");
        expectType(io.output(0), TensorType::kFloat32, "output");
        units_ = weights.dims[0];
        depth_ = weights.dims[1];
        if (io.hasInput(2)) {
            expectType(io.input(2), TensorType::kFloat32, "bias");
            if (io.input(2).elementCount() != static_cast<std::size_t>(units_)) fail("bias does not match the weights");
        }
        const std::size_t count = input.elementCount();
        // The depth is tested first so that the remainder is never taken by zero. The input must
        // split into whole rows, whatever its own dimensions are.
        if (depth_ < 1 || count % static_cast<std::size_t>(depth_) != 0)
            fail("input of shape " + shapeText(input.dims) + " does not fit weights " + shapeText(weights.dims));
        rows_ = count / static_cast<std::size_t>(depth_);
        std::vector<int> dims;
        // Input [2, 3, 4] with weights [5, 4] has 6 rows and keeps its shape as [2, 3, 5] when
        // asked to. With weights [5, 8] the last dimension does not match, so the 24 values form 3
        // rows and the output is [3, 5].
        if (keep_num_dims_ && !input.dims.empty() && input.dims.back() == depth_) {
            dims = input.dims;
            dims.back() = units_;
        } else {
            dims = {static_cast<int>(rows_), units_};
        }
        io.output(0).dims = dims;
        // Packing is skipped when the packed form already has this number of units, so preparing
        // again for another input shape does not repeat it.
        if (weights.is_constant && packed_.outputs() != static_cast<std::size_t>(units_))
            packed_ = cnn::kernels::LinearWeights(weights.dataAs<float>(), static_cast<std::size_t>(depth_),
                                                  static_cast<std::size_t>(units_));
        // A bias of zeros lets invoke call the same routines whether or not the node has one.
        if (!io.hasInput(2)) zero_bias_.assign(static_cast<std::size_t>(units_), 0.0f);
    }

    void invoke(const NodeTensors& io) override {
        const float* in = io.input(0).dataAs<float>();
        const float* w = io.input(1).dataAs<float>();
        const float* bias = io.hasInput(2) ? io.input(2).dataAs<float>() : zero_bias_.data();
        float* out = io.output(0).dataAs<float>();
        const bool packed = io.input(1).is_constant;
        const std::size_t units = static_cast<std::size_t>(units_), depth = static_cast<std::size_t>(depth_);
        for (std::size_t r = 0; r < rows_; ++r, in += depth, out += units) {
            if (packed)
                cnn::kernels::linear(packed_, bias, in, out);
            else
                cnn::kernels::scalar::linear(w, bias, in, out, depth, units);
            // Clamping works in place on the row just written; without an activation the range is
            // expected to leave values as they are.
            cnn::kernels::clamp(out, out, units, activation_.min, activation_.max);
        }
    }

private:
    ActivationRange activation_;
    bool keep_num_dims_ = false;
    int units_ = 0;
    int depth_ = 0;
    std::size_t rows_ = 0;
    cnn::kernels::LinearWeights packed_;
    std::vector<float> zero_bias_;
};

}  // namespace

std::unique_ptr<Kernel> makeFullyConnected(const format::Operator& op) { return std::make_unique<FullyConnected>(op); }
std::unique_ptr<Kernel> makeFullyConnected(bool keep_num_dims) { return std::make_unique<FullyConnected>(keep_num_dims); }

}  // namespace qel::tflite::kernels
