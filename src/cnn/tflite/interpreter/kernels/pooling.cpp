// MAX_POOL_2D and AVERAGE_POOL_2D over float NHWC tensors, on the shared window kernels. The
// average counts only the window cells inside the input.
#include "cnn/layers/kernels/window_conv_kernels.h"
#include "cnn/tflite/interpreter/kernels/kernels.h"

#include <algorithm>
#include <limits>
#include <vector>

namespace qel::tflite::kernels {

namespace {

// Maximum or average pooling, chosen by max_. prepare settles the window and the output size, and
// invoke only copies them into the geometry that the shared kernels take, so prepare must run
// again after a change of input shape.
class Pool2D : public Kernel {
public:
    Pool2D(const format::Operator& op, bool max) : max_(max) {
        const auto* o = builtinOptions<format::Pool2DOptions>(op, format::BuiltinOptions::Pool2DOptions);
        // There is no usable default for the filter size, so missing options are an error here.
        if (!o) fail("the operator needs its pooling options");
        // Only padding and strides are taken over; explicit_pads stays false and the dilations
        // stay 1. The activation goes straight to activation_, the one invoke reads.
        options_.padding = o->padding();
        options_.stride_h = o->stride_h();
        options_.stride_w = o->stride_w();
        filter_h_ = o->filter_height();
        filter_w_ = o->filter_width();
        activation_ = activationRange(o->fused_activation_function());
    }
    // A filter of 0 by 0 asks for global pooling; prepare then fills in the real size. The
    // activation comes from the options.
    Pool2D(const WindowOptions& options, int filter_h, int filter_w, bool max)
        : max_(max), options_(options), filter_h_(filter_h), filter_w_(filter_w),
          activation_(activationRange(options.activation)), global_(filter_h == 0 && filter_w == 0) {}

    void prepare(const NodeTensors& io) override {
        expectInputs(io, 1, 1);
        const Tensor& input = io.input(0);
        expectType(input, TensorType::kFloat32, "input");
        expectRank(input, 4, "input");
        expectType(io.output(0), TensorType::kFloat32, "output");
        // The sizes are overwritten here, so global_ remembers the request and a later prepare
        // with another input shape takes the new height and width.
        if (global_) filter_h_ = input.dims[1], filter_w_ = input.dims[2];
        rows_ = options_.rows(input.dims[1], filter_h_);
        cols_ = options_.cols(input.dims[2], filter_w_);
        io.output(0).dims = {input.dims[0], rows_.out, cols_.out, input.dims[3]};
    }

    // A following clamp is applied to the pooled values where the pooling has no activation.
    bool absorbClamp(float lo, float hi) override {
        // A bound on either side, such as the lower one of RELU, refuses the clamp, and the caller
        // must keep applying it separately. Once a finite clamp has been absorbed, a further one
        // is refused too.
        if (activation_.min != -std::numeric_limits<float>::infinity() ||
            activation_.max != std::numeric_limits<float>::infinity())
            return false;
        activation_ = {lo, hi};
        return true;
    }

    void invoke(const NodeTensors& io) override {
        const Tensor& input = io.input(0);
        cnn::kernels::WindowConvGeometry g;
        g.batches = input.dims[0];
        g.in_h = input.dims[1];
        g.in_w = input.dims[2];
        g.in_c = g.out_c = input.dims[3];
        g.out_h = rows_.out;
        g.out_w = cols_.out;
        g.filter_h = filter_h_;
        g.filter_w = filter_w_;
        g.stride_h = options_.stride_h;
        g.stride_w = options_.stride_w;
        g.pad_top = rows_.pad_before;
        g.pad_left = cols_.pad_before;
        g.clamp_min = activation_.min;
        g.clamp_max = activation_.max;
        const float* in = input.dataAs<float>();
        float* out = io.output(0).dataAs<float>();
        // Each call pools its own range of output rows. The lambda captures the geometry and both
        // pointers by reference, so all ranges must be done before invoke returns.
        io.forEachRange(cnn::kernels::outputRows(g), [&](std::size_t begin, std::size_t end) {
            max_ ? cnn::kernels::maxPool(g, in, out, begin, end) : cnn::kernels::averagePool(g, in, out, begin, end);
        });
    }

private:
    bool max_;
    WindowOptions options_;
    int filter_h_, filter_w_;
    ActivationRange activation_;
    bool global_ = false;  // the window is the whole input
    // Output size and leading padding of each axis, set by prepare and read by invoke.
    WindowAxis rows_, cols_;
};

}  // namespace

std::unique_ptr<Kernel> makeMaxPool2D(const format::Operator& op) { return std::make_unique<Pool2D>(op, true); }
std::unique_ptr<Kernel> makeAveragePool2D(const format::Operator& op) { return std::make_unique<Pool2D>(op, false); }
std::unique_ptr<Kernel> makePool2D(const WindowOptions& options, int filter_h, int filter_w, bool max) {
    return std::make_unique<Pool2D>(options, filter_h, filter_w, max);
}

}  // namespace qel::tflite::kernels
