// RESIZE_BILINEAR and RESIZE_NEAREST_NEIGHBOR over NHWC tensors, to the size given by a
// constant [height, width] input.
#include "cnn/tflite/interpreter/kernels/kernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <string>
#include <vector>

namespace qel::tflite::kernels {

namespace {

// The member order matters, as the factories fill this by position. With both flags false, output
// index i samples input position i * scale.
struct ResizeOptions {
    bool align_corners = false;
    bool half_pixel_centers = false;
};

// Input cells per output step. With aligned corners the first and last cells of both sides
// coincide: 4 to 7 cells gives 3 / 6 = 0.5, so output 6 lands on input 3. A single output cell
// would divide by zero there and uses the plain ratio instead.
float axisScale(int in, int out, bool align_corners) {
    return align_corners && out > 1 ? static_cast<float>(in - 1) / static_cast<float>(out - 1)
                                    : static_cast<float>(in) / static_cast<float>(out);
}

// One kernel for both modes. prepare fixes the output shape from the constant size, and invoke
// derives scales and sample positions from the two shapes on each run.
class Resize : public Kernel {
public:
    Resize(ResizeOptions options, bool bilinear) : options_(options), bilinear_(bilinear) {}

    void prepare(const NodeTensors& io) override {
        expectInputs(io, 2, 2);
        const Tensor& input = io.input(0);
        Tensor& output = io.output(0);
        expectRank(input, 4, "input");
        // Bilinear does float arithmetic, while nearest copies whole pixels as bytes and so takes
        // other element types too.
        if (bilinear_) expectType(input, TensorType::kFloat32, "input");
        if (output.type != input.type) fail("output '" + output.name + "' differs from the input's type");
        const std::vector<int> size = constantInts(io.input(1), "size");
        if (size.size() != 2 || size[0] < 1 || size[1] < 1) fail("size must be two positive values");
        // Sample positions are clamped to the last input cell, which an axis of length 0 does not
        // have.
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
    // Rewrites columns_ on each run, so one kernel object must not run two invokes at once.
    void bilinear(const Tensor& input, Tensor& output) {
        const int batches = input.dims[0], in_h = input.dims[1], in_w = input.dims[2], channels = input.dims[3];
        const int out_h = output.dims[1], out_w = output.dims[2];
        const float scale_y = axisScale(in_h, out_h, options_.align_corners);
        const float scale_x = axisScale(in_w, out_w, options_.align_corners);
        const float* in = input.dataAs<float>();
        float* out = output.dataAs<float>();
        const std::size_t row_values = static_cast<std::size_t>(in_w) * static_cast<std::size_t>(channels);
        // The columns' samples are the same on every row.
        columns_.resize(static_cast<std::size_t>(out_w));
        for (int x = 0; x < out_w; ++x) {
            const Sample s = sample(x, scale_x, in_w);
            // Taken from the unclamped position, so it can be negative at the edge: with
            // half-pixel centres and scale 0.5, column 0 sits at -0.25. Lower and upper are then
            // both column 0, and the weights 1.25 and -0.25 still add up to 1, giving the edge
            // value.
            const float dx = s.value - static_cast<float>(s.lower);
            columns_[static_cast<std::size_t>(x)] = {static_cast<std::size_t>(s.lower) * static_cast<std::size_t>(channels),
                                                     static_cast<std::size_t>(s.upper) * static_cast<std::size_t>(channels),
                                                     1 - dx, dx};
        }
        for (int n = 0; n < batches; ++n)
            for (int y = 0; y < out_h; ++y) {
                const Sample sy = sample(y, scale_y, in_h);
                const float dy = sy.value - static_cast<float>(sy.lower);
                // Start of the lower input row within image n; the column offsets are added in
                // weighRow.
                const float* lower = in + (static_cast<std::size_t>(n) * in_h + sy.lower) * row_values;
                const float* upper = in + (static_cast<std::size_t>(n) * in_h + sy.upper) * row_values;
                // weighRow returns the end of the row it wrote, which is where the next one
                // starts.
                out = weighRow(lower, upper, row_values, 1 - dy, dy, channels, out);
            }
    }

    // One output row from its lower and upper input rows: each value
    // p00 (1 - dy) (1 - dx) + p10 dy (1 - dx) + p01 (1 - dy) dx + p11 dy dx, products and sums
    // in that order. Four values of a pixel at a time where the vector unit has them and the reads
    // stay inside the input row; the values written past a pixel whose channels are not a
    // multiple of four stay inside the output row and are overwritten by the next pixels'.
    float* weighRow(const float* lower, const float* upper, std::size_t row_values, float ry, float dy, int channels,
                    float* out) const {
        // Equals the output width, as bilinear resizes columns_ to it before the first row.
        const std::size_t width = columns_.size();
        for (std::size_t x = 0; x < width; ++x) {
            const Column& column = columns_[x];
            const float *p00 = lower + column.lower, *p10 = upper + column.lower;
            const float *p01 = lower + column.upper, *p11 = upper + column.upper;
            int c = 0;
#if defined(__SSE2__)
            // Channels rounded up to a multiple of four: 3 gives 4 and 5 gives 8.
            const std::size_t wide = (static_cast<std::size_t>(channels) + 3) / 4 * 4;  // values read and written
            // The first test guards the writes, the second the reads. With 3 channels and 10
            // output columns, column 8 may write values 24 to 27 of 30, but column 9 would reach
            // 31 and takes the scalar loop.
            if (x * static_cast<std::size_t>(channels) + wide <= width * static_cast<std::size_t>(channels) &&
                std::max(column.lower, column.upper) + wide <= row_values) {
                const __m128 rest = _mm_set1_ps(column.rest), fraction = _mm_set1_ps(column.fraction);
                const __m128 above = _mm_set1_ps(ry), below = _mm_set1_ps(dy);
                for (; c < channels; c += 4) {
                    const __m128 a = _mm_mul_ps(_mm_mul_ps(_mm_loadu_ps(p00 + c), above), rest);
                    const __m128 b = _mm_mul_ps(_mm_mul_ps(_mm_loadu_ps(p10 + c), below), rest);
                    const __m128 d = _mm_mul_ps(_mm_mul_ps(_mm_loadu_ps(p01 + c), above), fraction);
                    const __m128 e = _mm_mul_ps(_mm_mul_ps(_mm_loadu_ps(p11 + c), below), fraction);
                    // Adds in the same order as the scalar expression, because float sums depend
                    // on their order.
                    _mm_storeu_ps(out + c, _mm_add_ps(_mm_add_ps(_mm_add_ps(a, b), d), e));
                }
            }
#endif
            // Handles pixels that the vector path declined, and all of them without SSE2. After
            // the vector loop c is already at or past channels, so nothing is done twice.
            for (; c < channels; ++c)
                out[c] = p00[c] * ry * column.rest + p10[c] * dy * column.rest + p01[c] * ry * column.fraction +
                         p11[c] * dy * column.fraction;
            // Advances by the real channel count, not by the rounded one, so the next pixel
            // overwrites any spill.
            out += channels;
        }
        return out;
    }

    // An output column's input values (offsets of its lower and upper input column in a row) and
    // their weights 1 - dx and dx.
    struct Column {
        // Offsets count floats, not columns: input column 4 with 3 channels is 12.
        std::size_t lower;
        std::size_t upper;
        float rest;
        float fraction;
    };

    // A position on one input axis and the two cells around it. The cells are clamped to the axis,
    // the value is not.
    struct Sample {
        float value;
        int lower;
        int upper;
    };

    // Doubling 2 cells to 4 with half-pixel centres puts output 1 at 1.5 * 0.5 - 0.5 = 0.25,
    // between cells 0 and 1 with a fraction of 0.25. On a whole position floor and ceil agree, so
    // both cells are the same and the fraction is 0.
    Sample sample(int out_index, float scale, int in_size) const {
        const float value = options_.half_pixel_centers ? (static_cast<float>(out_index) + 0.5f) * scale - 0.5f
                                                        : static_cast<float>(out_index) * scale;
        const int lower = std::max(static_cast<int>(std::floor(value)), 0);
        const int upper = std::min(static_cast<int>(std::ceil(value)), in_size - 1);
        return {value, std::min(lower, in_size - 1), upper};
    }

    // Unlike sample, this does not subtract the half again, since flooring a centre's position
    // already gives the cell that contains it: output 3 at scale 0.5 is 1.75, cell 1.
    int nearestIndex(int out_index, float scale, int in_size) const {
        const float offset = options_.half_pixel_centers ? 0.5f : 0.0f;
        const float value = (static_cast<float>(out_index) + offset) * scale;
        const int index = static_cast<int>(options_.align_corners ? std::round(value) : std::floor(value));
        // Needed when both flags are set: shrinking 4 cells to 2 has scale 3, and output 1 gives
        // 4.5, which rounds to 5 and is held at 3.
        return std::max(0, std::min(index, in_size - 1));
    }

    void nearest(const Tensor& input, Tensor& output) const {
        const int batches = input.dims[0], in_h = input.dims[1], in_w = input.dims[2];
        const int out_h = output.dims[1], out_w = output.dims[2];
        // Bytes in a pixel. All offsets below are multiples of it, so the copy does not depend on
        // the element type.
        const std::size_t pixel = static_cast<std::size_t>(input.dims[3]) * elementSize(input.type);
        const float scale_y = axisScale(in_h, out_h, options_.align_corners);
        const float scale_x = axisScale(in_w, out_w, options_.align_corners);
        const char* in = static_cast<const char*>(input.data);
        char* out = static_cast<char*>(output.data);
        for (int n = 0; n < batches; ++n)
            for (int y = 0; y < out_h; ++y) {
                const int sy = nearestIndex(y, scale_y, in_h);
                // The output is written strictly in order, so its pointer just moves on by one
                // pixel, while the source is addressed afresh each time.
                for (int x = 0; x < out_w; ++x, out += pixel) {
                    const int sx = nearestIndex(x, scale_x, in_w);
                    std::memcpy(out, in + ((static_cast<std::size_t>(n) * in_h + sy) * in_w + sx) * pixel, pixel);
                }
            }
    }

    ResizeOptions options_;
    bool bilinear_;
    std::vector<Column> columns_;  // sized once, reused by every run
};

}  // namespace

std::unique_ptr<Kernel> makeResizeBilinear(const format::Operator& op) {
    ResizeOptions options;
    // An operator without options keeps both flags false; options of another kind fail inside
    // builtinOptions.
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

// Builds the same kernel from plain flags, for callers that have no operator to read them from.
std::unique_ptr<Kernel> makeResize(bool bilinear, bool align_corners, bool half_pixel_centers) {
    return std::make_unique<Resize>(ResizeOptions{align_corners, half_pixel_centers}, bilinear);
}

}  // namespace qel::tflite::kernels
