// MAX_POOL_2D and AVERAGE_POOL_2D over float NHWC tensors. The average counts only the
// window cells inside the input.
#include "cnn/tflite/interpreter/kernels/kernels.h"

#include <algorithm>
#include <limits>
#include <vector>

namespace qel::tflite::kernels {

namespace {

class Pool2D : public Kernel {
public:
    Pool2D(const format::Operator& op, bool max) : max_(max) {
        const auto* o = builtinOptions<format::Pool2DOptions>(op, format::BuiltinOptions::Pool2DOptions);
        if (!o) fail("the operator needs its pooling options");
        padding_ = o->padding();
        stride_h_ = o->stride_h();
        stride_w_ = o->stride_w();
        filter_h_ = o->filter_height();
        filter_w_ = o->filter_width();
        activation_ = activationRange(o->fused_activation_function());
    }

    void prepare(const NodeTensors& io) override {
        expectInputs(io, 1, 1);
        const Tensor& input = io.input(0);
        expectType(input, TensorType::kFloat32, "input");
        expectRank(input, 4, "input");
        expectType(io.output(0), TensorType::kFloat32, "output");
        rows_ = windowAxis(padding_, input.dims[1], filter_h_, stride_h_, 1);
        cols_ = windowAxis(padding_, input.dims[2], filter_w_, stride_w_, 1);
        io.output(0).dims = {input.dims[0], rows_.out, cols_.out, input.dims[3]};
    }

    void invoke(const NodeTensors& io) override {
        const Tensor& input = io.input(0);
        const int batches = input.dims[0], in_h = input.dims[1], in_w = input.dims[2], channels = input.dims[3];
        const float* in = input.dataAs<float>();
        float* out = io.output(0).dataAs<float>();
        std::vector<float> acc(static_cast<std::size_t>(channels));
        for (int n = 0; n < batches; ++n)
            for (int oy = 0; oy < rows_.out; ++oy)
                for (int ox = 0; ox < cols_.out; ++ox) {
                    const int y0 = oy * stride_h_ - rows_.pad_before, x0 = ox * stride_w_ - cols_.pad_before;
                    const int y_begin = std::max(y0, 0), y_end = std::min(y0 + filter_h_, in_h);
                    const int x_begin = std::max(x0, 0), x_end = std::min(x0 + filter_w_, in_w);
                    std::fill(acc.begin(), acc.end(), max_ ? std::numeric_limits<float>::lowest() : 0.0f);
                    for (int y = y_begin; y < y_end; ++y)
                        for (int x = x_begin; x < x_end; ++x) {
                            const float* p = in + ((static_cast<std::size_t>(n) * in_h + y) * in_w + x) * channels;
                            if (max_)
                                for (int c = 0; c < channels; ++c) acc[static_cast<std::size_t>(c)] = std::max(acc[static_cast<std::size_t>(c)], p[c]);
                            else
                                for (int c = 0; c < channels; ++c) acc[static_cast<std::size_t>(c)] += p[c];
                        }
                    const int cells = (y_end - y_begin) * (x_end - x_begin);
                    for (int c = 0; c < channels; ++c) {
                        const float v = acc[static_cast<std::size_t>(c)];
                        *out++ = activation_.apply(max_ ? v : (cells > 0 ? v / static_cast<float>(cells) : 0.0f));
                    }
                }
    }

private:
    bool max_;
    format::Padding padding_;
    int stride_h_, stride_w_, filter_h_, filter_w_;
    ActivationRange activation_;
    WindowAxis rows_, cols_;
};

}  // namespace

std::unique_ptr<Kernel> makeMaxPool2D(const format::Operator& op) { return std::make_unique<Pool2D>(op, true); }
std::unique_ptr<Kernel> makeAveragePool2D(const format::Operator& op) { return std::make_unique<Pool2D>(op, false); }

}  // namespace qel::tflite::kernels
