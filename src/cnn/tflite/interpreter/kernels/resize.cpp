// RESIZE_BILINEAR and RESIZE_NEAREST_NEIGHBOR over NHWC tensors, to the size given by a
// constant [height, width] input.
#include "cnn/tflite/interpreter/kernels/kernels.h"

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace qel::tflite::kernels {

namespace {

struct ResizeOptions {
    bool align_corners = false;
    bool half_pixel_centers = false;
};

float axisScale(int in, int out, bool align_corners) {
    return align_corners && out > 1 ? static_cast<float>(in - 1) / static_cast<float>(out - 1)
                                    : static_cast<float>(in) / static_cast<float>(out);
}

class Resize : public Kernel {
public:
    Resize(ResizeOptions options, bool bilinear) : options_(options), bilinear_(bilinear) {}

    void prepare(const NodeTensors& io) override {
        expectInputs(io, 2, 2);
        const Tensor& input = io.input(0);
        Tensor& output = io.output(0);
        expectRank(input, 4, "input");
        if (bilinear_) expectType(input, TensorType::kFloat32, "input");
        if (output.type != input.type) fail("output '" + output.name + "' differs from the input's type");
        const std::vector<int> size = constantInts(io.input(1), "size");
        if (size.size() != 2 || size[0] < 1 || size[1] < 1) fail("size must be two positive values");
        if (input.dims[1] < 1 || input.dims[2] < 1) fail("input '" + input.name + "' is empty");
        output.dims = {input.dims[0], size[0], size[1], input.dims[3]};
    }

    void invoke(const NodeTensors& io) override {
        if (bilinear_)
            bilinear(io.input(0), io.output(0));
        else
            nearest(io.input(0), io.output(0));
    }

private:
    void bilinear(const Tensor& input, Tensor& output) {
        const int batches = input.dims[0], in_h = input.dims[1], in_w = input.dims[2], channels = input.dims[3];
        const int out_h = output.dims[1], out_w = output.dims[2];
        const float scale_y = axisScale(in_h, out_h, options_.align_corners);
        const float scale_x = axisScale(in_w, out_w, options_.align_corners);
        const float* in = input.dataAs<float>();
        float* out = output.dataAs<float>();
        auto at = [&](int n, int y, int x) { return in + ((static_cast<std::size_t>(n) * in_h + y) * in_w + x) * channels; };
        // The columns' samples are the same on every row.
        columns_.resize(static_cast<std::size_t>(out_w));
        for (int x = 0; x < out_w; ++x) columns_[static_cast<std::size_t>(x)] = sample(x, scale_x, in_w);
        for (int n = 0; n < batches; ++n)
            for (int y = 0; y < out_h; ++y) {
                const Sample sy = sample(y, scale_y, in_h);
                const float dy = sy.value - static_cast<float>(sy.lower);
                for (int x = 0; x < out_w; ++x) {
                    const Sample& sx = columns_[static_cast<std::size_t>(x)];
                    const float *p00 = at(n, sy.lower, sx.lower), *p01 = at(n, sy.lower, sx.upper);
                    const float *p10 = at(n, sy.upper, sx.lower), *p11 = at(n, sy.upper, sx.upper);
                    const float dx = sx.value - static_cast<float>(sx.lower);
                    for (int c = 0; c < channels; ++c)
                        *out++ = p00[c] * (1 - dy) * (1 - dx) + p10[c] * dy * (1 - dx) + p01[c] * (1 - dy) * dx +
                                 p11[c] * dy * dx;
                }
            }
    }

    struct Sample {
        float value;
        int lower;
        int upper;
    };

    Sample sample(int out_index, float scale, int in_size) const {
        const float value = options_.half_pixel_centers ? (static_cast<float>(out_index) + 0.5f) * scale - 0.5f
                                                        : static_cast<float>(out_index) * scale;
        const int lower = std::max(static_cast<int>(std::floor(value)), 0);
        const int upper = std::min(static_cast<int>(std::ceil(value)), in_size - 1);
        return {value, std::min(lower, in_size - 1), upper};
    }

    int nearestIndex(int out_index, float scale, int in_size) const {
        const float offset = options_.half_pixel_centers ? 0.5f : 0.0f;
        const float value = (static_cast<float>(out_index) + offset) * scale;
        const int index = static_cast<int>(options_.align_corners ? std::round(value) : std::floor(value));
        return std::max(0, std::min(index, in_size - 1));
    }

    void nearest(const Tensor& input, Tensor& output) const {
        const int batches = input.dims[0], in_h = input.dims[1], in_w = input.dims[2];
        const int out_h = output.dims[1], out_w = output.dims[2];
        const std::size_t pixel = static_cast<std::size_t>(input.dims[3]) * elementSize(input.type);
        const float scale_y = axisScale(in_h, out_h, options_.align_corners);
        const float scale_x = axisScale(in_w, out_w, options_.align_corners);
        const char* in = static_cast<const char*>(input.data);
        char* out = static_cast<char*>(output.data);
        for (int n = 0; n < batches; ++n)
            for (int y = 0; y < out_h; ++y) {
                const int sy = nearestIndex(y, scale_y, in_h);
                for (int x = 0; x < out_w; ++x, out += pixel) {
                    const int sx = nearestIndex(x, scale_x, in_w);
                    std::memcpy(out, in + ((static_cast<std::size_t>(n) * in_h + sy) * in_w + sx) * pixel, pixel);
                }
            }
    }

    ResizeOptions options_;
    bool bilinear_;
    std::vector<Sample> columns_;  // sized once, reused by every run
};

}  // namespace

std::unique_ptr<Kernel> makeResizeBilinear(const format::Operator& op) {
    ResizeOptions options;
    if (auto* o = builtinOptions<format::ResizeBilinearOptions>(op, format::BuiltinOptions::ResizeBilinearOptions))
        options = {o->align_corners(), o->half_pixel_centers()};
    return std::make_unique<Resize>(options, true);
}

std::unique_ptr<Kernel> makeResizeNearestNeighbor(const format::Operator& op) {
    ResizeOptions options;
    if (auto* o = builtinOptions<format::ResizeNearestNeighborOptions>(op, format::BuiltinOptions::ResizeNearestNeighborOptions))
        options = {o->align_corners(), o->half_pixel_centers()};
    return std::make_unique<Resize>(options, false);
}

}  // namespace qel::tflite::kernels

namespace qel::tflite::kernels {

std::unique_ptr<Kernel> makeResize(bool bilinear, bool align_corners, bool half_pixel_centers) {
    return std::make_unique<Resize>(ResizeOptions{align_corners, half_pixel_centers}, bilinear);
}

}  // namespace qel::tflite::kernels
