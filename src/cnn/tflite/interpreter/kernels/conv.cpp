// CONV_2D and DEPTHWISE_CONV_2D: float NHWC input, constant float filter, optional bias.
#include "cnn/convolution/tiled_window_conv.h"
#include "cnn/cpu_features.h"
#include "cnn/layers/kernels/window_conv_kernels.h"
#include "cnn/tflite/interpreter/kernels/kernels.h"
#include "utils/thread_exit_destroyed.h"

#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace qel::tflite::kernels {

namespace {

using cnn::kernels::PackedConvFilter;
using cnn::kernels::TiledConvFilter;
using cnn::kernels::WindowConvGeometry;

// Both option tables offer the same accessor names, so one template reads either. The constructors
// call it only when the operator carries its options table; otherwise the defaults of
// WindowOptions stand.
template <class Options>
WindowOptions fromOptions(const Options& o) {
    WindowOptions options;
    options.padding = o.padding();
    options.stride_h = o.stride_h();
    options.stride_w = o.stride_w();
    options.dilation_h = o.dilation_h_factor();
    options.dilation_w = o.dilation_w_factor();
    options.activation = o.fused_activation_function();
    return options;
}

// Shapes and geometry common to both convolutions; the filter's shape is checked by the caller.
// A clamp taken over from a following operator, applied in place of the options' activation
// (which is then none).
struct AbsorbedClamp {
    // While this is false, lo and hi mean nothing and the range comes from the options'
    // activation.
    bool set = false;
    float lo = 0.0f, hi = 0.0f;

    bool take(const WindowOptions& options, float new_lo, float new_hi) {
        // Only one clamp fits. prepareGeometry uses the absorbed range instead of the options'
        // activation, so taking one on top of a RELU would lose the RELU. On false the caller
        // keeps the clamp as a step of its own.
        if (set || options.activation != format::ActivationFunctionType::NONE) return false;
        *this = {true, new_lo, new_hi};
        return true;
    }
};

// Checks the tensors, works out the geometry and gives the output its shape, so code that compares
// against the output's dims has to run after it. `max_inputs` grows with what the operator has
// absorbed. Anything absorbed later than this call has no effect until the next one.
WindowConvGeometry prepareGeometry(const NodeTensors& io, const WindowOptions& options, const AbsorbedClamp& absorbed,
                                   int out_c, int max_inputs = 3, float scale = 1.0f) {
    expectInputs(io, 2, max_inputs);
    const Tensor& input = io.input(0);
    const Tensor& filter = io.input(1);
    expectType(input, TensorType::kFloat32, "input");
    expectRank(input, 4, "input");
    expectType(filter, TensorType::kFloat32, "filter");
    expectRank(filter, 4, "filter");
    // Conv2D builds its packed form from the filter once, during prepare, so the values must be
    // there by then and stay as they are.
    if (!filter.is_constant) fail("filter '" + filter.name + "' must be a constant");
    // The bias slot may be present but empty: the fusions fill it with -1 when they append inputs
    // behind it.
    if (io.hasInput(2)) {
        const Tensor& bias = io.input(2);
        expectType(bias, TensorType::kFloat32, "bias");
        if (!bias.is_constant || bias.elementCount() != static_cast<std::size_t>(out_c))
            fail("bias '" + bias.name + "' must be a constant of " + std::to_string(out_c) + " values");
    }
    WindowConvGeometry g;
    g.batches = input.dims[0];
    g.in_h = input.dims[1];
    g.in_w = input.dims[2];
    g.in_c = input.dims[3];
    g.filter_h = filter.dims[1];
    g.filter_w = filter.dims[2];
    g.out_c = out_c;
    g.stride_h = options.stride_h;
    g.stride_w = options.stride_w;
    g.dilation_h = options.dilation_h;
    g.dilation_w = options.dilation_w;
    // Each axis yields the output size and the padding before the first pixel. Padding after the
    // last pixel is not stored: it shows only as windows that run past the input's end.
    const WindowAxis rows = options.rows(g.in_h, g.filter_h);
    const WindowAxis cols = options.cols(g.in_w, g.filter_w);
    g.out_h = rows.out;
    g.out_w = cols.out;
    g.pad_top = rows.pad_before;
    g.pad_left = cols.pad_before;
    const ActivationRange activation =
        absorbed.set ? ActivationRange{absorbed.lo, absorbed.hi} : activationRange(options.activation);
    g.clamp_min = activation.min;
    g.clamp_max = activation.max;
    g.scale = scale;
    Tensor& output = io.output(0);
    expectType(output, TensorType::kFloat32, "output");
    // The shape is an outcome of prepare, not an input to it: whatever dims the output had before
    // are replaced.
    output.dims = {g.batches, g.out_h, g.out_w, g.out_c};
    return g;
}

const float* biasData(const NodeTensors& io) { return io.hasInput(2) ? io.input(2).dataAs<float>() : nullptr; }

// The calling thread's room for `count` values of a padded input (kept for its next layers).
float* paddingScratch(std::size_t count) {
    // Grows to the largest request and keeps it. Values of earlier layers remain in it, so the
    // caller must fill what it reads. The pointer holds until the same thread asks for more room.
    VULTEX_THREAD_EXIT_DESTROYED(thread_local std::vector<float> values;)
    if (values.size() < count) values.resize(count);
    return values.data();
}

// `per_pixel_input`: the operator also reads a tensor pixel by pixel (its columns then have no
// window); `depthwise`: each output channel reads one input channel.
bool windowOf(const WindowConvGeometry& g, RowWindow* window, bool per_pixel_input, bool depthwise) {
    *window = {g.batches,
               g.in_h,
               g.out_h,
               g.stride_h,
               (g.filter_h - 1) * g.dilation_h + 1,
               g.pad_top,
               static_cast<std::size_t>(g.in_w) * g.in_c,
               static_cast<std::size_t>(g.out_w) * g.out_c,
               g.in_w,
               g.out_w,
               g.stride_w,
               per_pixel_input ? 0 : (g.filter_w - 1) * g.dilation_w + 1,
               g.pad_left,
               static_cast<std::size_t>(g.filter_h) * g.filter_w * g.out_c * (depthwise ? 1 : g.in_c)};
    // The window sizes above are dilated extents: 3 taps at dilation 2 span (3 - 1) * 2 + 1 = 5
    // rows. The last value is the number of multiplications for one output pixel. True tells
    // chainRowBands that this operator can join a chain.
    return true;
}

// Output rows [begin, stop) of a row band (input rows [first, first + count) at `input`, output row
// begin at `output`), only the columns `columns` of each, by `rows(geometry, input, output,
// residual)` over layers of their own: all rows at once when the columns are whole, else one row
// at a time, whose columns lie together. `residual` is laid out as the output (or null).
template <class Rows>
void convolveColumns(const WindowConvGeometry& g, const float* input, int first, int count, float* output,
                     const float* residual, int begin, int stop, ColumnSpan columns, Rows rows) {
    const WindowConvGeometry band = cnn::kernels::rowBand(g, begin, stop, first, count);
    // Whole rows lie in `output` without gaps, so a single call covers the band.
    if (columns.begin == 0 && columns.end == g.out_w) return rows(band, input, output, residual);
    const std::size_t row_values = static_cast<std::size_t>(g.out_w) * g.out_c;
    for (int y = begin; y < stop; ++y) {
        // Rows keep their full spacing even when only some columns are wanted. With out_w 10,
        // out_c 8 and columns from 4, the third row of the band starts at 2 * 80 + 4 * 8 = 192.
        const std::size_t offset = static_cast<std::size_t>(y - begin) * row_values +
                                   static_cast<std::size_t>(columns.begin) * g.out_c;
        // A geometry narrowed to a few columns describes rows packed at that narrow width, whereas
        // the rows of `output` are out_w pixels apart. One row at a time, the two layouts agree.
        WindowConvGeometry row = cnn::kernels::columnBand(cnn::kernels::rowBand(g, y, y + 1, first, count),
                                                          columns.begin, columns.end);
        const float* from = input;
        // The pointer itself moves to the first pixel wanted. With y 7, first 5, in_w 20, columns
        // from 4 and in_c 16, it advances (2 * 20 + 4) * 16 = 704 values.
        if (cnn::kernels::pointwise(g)) {
            // One input pixel an output pixel: the row's span alone, as a pointwise layer.
            from = input + (static_cast<std::size_t>(y - first) * g.in_w + columns.begin) * g.in_c;
            // As `from` already points at the span, the layer has to look like a single unpadded
            // row as wide as its output; keeping the old height, width or padding would apply the
            // shift twice.
            row.in_h = 1;
            row.pad_top = row.pad_left = 0;
            row.in_w = row.out_w;
        }
        // The residual shares the output's layout and so its offset. Null has to stay null, since
        // it means there is nothing to add.
        rows(row, from, output + offset, residual ? residual + offset : nullptr);
    }
}

// The values of output rows [begin, ...) of image `image` in a tensor laid out as the output.
const float* rowsAt(const WindowConvGeometry& g, const float* values, int image, int begin) {
    // The residual is a whole tensor, while a band's output buffer starts at row `begin` of one
    // image, so the image and row are added here to line the two up.
    return values ? values + cnn::kernels::outputOffset(g, image, begin, 0) : nullptr;
}

// A convolution that can also take over a following scale, residual add, clamp or PRELU. The
// absorb calls only record the work and answer whether it was accepted; prepare turns the record
// into geometry and packed weights, so they must come before it. After that, invoke computes the
// whole output and invokeRows one band of it, both reading the state prepare left.
class Conv2D : public Kernel {
public:
    explicit Conv2D(const format::Operator& op) {
        if (auto* o = builtinOptions<format::Conv2DOptions>(op, format::BuiltinOptions::Conv2DOptions))
            options_ = fromOptions(*o);
    }
    // Only layers built from WindowOptions may run tiled; those built from a model's operator
    // leave tiles_ false.
    explicit Conv2D(const WindowOptions& options) : options_(options), tiles_(true) {}

    void prepare(const NodeTensors& io) override {
        const Tensor& filter = io.input(1);
        expectRank(filter, 4, "filter");
        // Slopes sit at index 4 whether or not there is a residual, with -1 in the unused slots,
        // hence 5 inputs with slopes, 4 with only a residual and 3 with neither.
        geometry_ = prepareGeometry(io, options_, absorbed_, filter.dims[0], slopes_ ? 5 : residual_ ? 4 : 3, scale_);
        if (filter.dims[3] != geometry_.in_c)
            fail("filter shape " + shapeText(filter.dims) + " does not match input channels " + std::to_string(geometry_.in_c));
        // The output's dims were set by prepareGeometry just above. Values are added one to one,
        // without broadcasting, so the shapes must be equal.
        if (residual_) {
            const Tensor& residual = io.input(kResidualInput);
            expectType(residual, TensorType::kFloat32, "residual");
            if (residual.dims != io.output(0).dims)
                fail("residual '" + residual.name + "' of shape " + shapeText(residual.dims) + " does not match output " +
                     shapeText(io.output(0).dims));
        }
        if (slopes_) {
            const Tensor& slopes = io.input(kSlopesInput);
            expectType(slopes, TensorType::kFloat32, "slopes");
            if (!slopes.is_constant || slopes.elementCount() != static_cast<std::size_t>(geometry_.out_c))
                fail("slopes '" + slopes.name + "' must be a constant of " + std::to_string(geometry_.out_c) + " values");
        }
        // Packing happens on the first prepare only; later ones keep the weights. The order of the
        // tests must match the one in convolve, which picks the kernel for the packed form by the
        // same CPU check. With neither instruction set, packed_ stays empty and the scalar kernel
        // reads the filter tensor directly.
        if (!packed_ && cnn::hasAvx512())
            packed_.emplace(geometry_, filter.dataAs<float>(), biasData(io), cnn::kernels::avx512FilterWidth(geometry_));
        else if (!packed_ && cnn::hasAvx2Fma())
            packed_.emplace(geometry_, filter.dataAs<float>(), biasData(io));
        // Vector kernels get the slopes through the packed filter, the scalar one as an argument.
        // This is outside the packing step, so it is repeated on each prepare.
        if (packed_ && slopes_) packed_->setSlopes(io.input(kSlopesInput).dataAs<float>());
        // A 3 x 3 window at stride 1 without padding loses one pixel on each side: 66 rows in give
        // 64 out.
        const bool unpadded = geometry_.in_h == geometry_.out_h + 2 && geometry_.in_w == geometry_.out_w + 2;
        // The tiled kernel is handed neither a residual nor slopes, so a layer that absorbed
        // either must stay on the ordinary path.
        if (!tiled_ && tiles_ && unpadded && !residual_ && !slopes_ && cnn::hasAvx512() &&
            cnn::kernels::tiledConvolutionPays(geometry_))
            tiled_.emplace(geometry_, filter.dataAs<float>(), biasData(io));
        // Windows that reach past the left or right edge send the vector paths' tiles to one
        // window cell per tap; a few input channels make that dear, so the padding is written
        // out first.
        const WindowConvGeometry& g = geometry_;
        // The second test finds padding that is only on the right. With in_w 10, out_w 5, stride
        // 2, filter_w 3 and pad_left 0, the last tap reads column 4 * 2 + 2 = 10, one past the
        // last column, 9.
        const bool sideways = g.pad_left > 0 || (g.out_w - 1) * g.stride_w + (g.filter_w - 1) * g.dilation_w >= g.in_w;
        pad_ = packed_ && g.out_h > 0 && g.out_w > 0 && g.filter_w > 1 && g.dilation_w == 1 && g.in_c >= 4 &&
               g.in_c <= 32 && sideways;
    }

    // After slopes a clamp is refused and stays a separate step. After a residual whose ADD had no
    // clamp it is still accepted.
    bool absorbClamp(float lo, float hi) override { return !slopes_ && absorbed_.take(options_, lo, hi); }

    // The scale applies to the convolution's own result, so it is refused once a later stage has
    // been absorbed. A result clamped to [0, 6] and then doubled can reach 12; doubled first and
    // then clamped, it stops at 6.
    bool absorbScale(float scale) override {
        if (scale_ != 1.0f || slopes_ || residual_ || absorbed_.set || options_.activation != format::ActivationFunctionType::NONE)
            return false;
        scale_ = scale;
        return true;
    }

    // A scale or residual taken earlier is no obstacle, as both come before the PRELU. A clamp is,
    // since the slopes would have to act on clamped values.
    bool absorbSlopes() override {
        if (slopes_ || absorbed_.set || options_.activation != format::ActivationFunctionType::NONE) return false;
        slopes_ = true;
        return true;
    }

    // An earlier scale may stay: it multiplies the convolution's result and not the added tensor,
    // as in the separate steps.
    bool absorbResidual(float lo, float hi) override {
        if (slopes_ || residual_ || absorbed_.set || options_.activation != format::ActivationFunctionType::NONE)
            return false;
        residual_ = true;
        // An unbounded range is not recorded, which leaves the clamp slot free for a RELU that
        // follows the ADD.
        if (lo != -std::numeric_limits<float>::infinity() || hi != std::numeric_limits<float>::infinity())
            absorbed_.take(options_, lo, hi);
        return true;
    }

    // Takes one of three paths chosen by prepare: tiles, the input as it is, or a padded copy of
    // the input.
    void invoke(const NodeTensors& io) override {
        const float* input = io.input(0).dataAs<float>();
        float* output = io.output(0).dataAs<float>();
        const float* residual = residual_ ? io.input(kResidualInput).dataAs<float>() : nullptr;
        const WindowConvGeometry& g = geometry_;
        if (tiled_) {
            // Shares of whole rows of tiles: one ending inside a tile would compute all its rows
            // and keep some, and the next share those again.
            const std::size_t height = static_cast<std::size_t>(g.out_h), tile = cnn::kernels::TiledConvFilter::kTile;
            const std::size_t tile_rows = (height + tile - 1) / tile;
            // Maps a row of tiles, counted through all images, to its first output row. If tiles
            // were 4 rows high, 2 images of height 10 would have 3 tile rows each, starting at 0,
            // 4, 8, 10, 14 and 18; the end, 6, maps to 20. Tiles restart at each image, so none
            // spans two.
            const auto firstRow = [&](std::size_t t) { return t / tile_rows * height + std::min(height, t % tile_rows * tile); };
            io.forEachRange(static_cast<std::size_t>(g.batches) * tile_rows, [&](std::size_t begin, std::size_t end) {
                cnn::kernels::avx512::tiledConvolve(g, input, *tiled_, output, firstRow(begin), firstRow(end));
            });
            return;
        }
        if (!pad_) {
            io.forEachRange(cnn::kernels::outputRows(g), [&](std::size_t begin, std::size_t end) {
                convolve(io, g, input, output, begin, end, residual);
            });
            return;
        }
        const WindowConvGeometry padded = cnn::kernels::paddedGeometry(g);
        const std::size_t rows = static_cast<std::size_t>(padded.batches) * static_cast<std::size_t>(padded.in_h);
        // Taken here on the calling thread and shared with the workers by pointer. Asked for
        // inside the lambdas, it would be a different buffer on each thread.
        float* values = paddingScratch(rows * static_cast<std::size_t>(padded.in_w) * static_cast<std::size_t>(padded.in_c));
        // Padding is a run of its own that must finish first: a window at the edge of one share
        // reads rows that another share writes.
        io.forEachRange(rows, [&](std::size_t begin, std::size_t end) { cnn::kernels::padInput(g, input, values, begin, end); });
        io.forEachRange(cnn::kernels::outputRows(padded), [&](std::size_t begin, std::size_t end) {
            convolve(io, padded, values, output, begin, end, residual);
        });
    }

    // With a residual the column window is reported as 0, because the added tensor is read at the
    // output's own pixels.
    bool rowWindow(const NodeTensors&, RowWindow* window) const override {
        return windowOf(geometry_, window, residual_, false);
    }

    // Bands bypass both the tiles and the padded copy; the kernel handles the edges from the
    // band's geometry.
    void invokeRows(const NodeTensors& io, int image, const float* input, int first, int count, float* output, int begin,
                    int stop, ColumnSpan columns) override {
        const float* residual = residual_ ? io.input(kResidualInput).dataAs<float>() : nullptr;
        convolveColumns(geometry_, input, first, count, output, rowsAt(geometry_, residual, image, begin), begin, stop,
                        columns, [&](const WindowConvGeometry& g, const float* from, float* to, const float* added) {
                            convolve(io, g, from, to, 0, cnn::kernels::outputRows(g), added);
                        });
    }

private:
    // `g` may describe the whole layer, its padded form or a band, and `begin` and `end` count
    // output rows within it. The weights are the same for all of them.
    void convolve(const NodeTensors& io, const WindowConvGeometry& g, const float* input, float* output,
                  std::size_t begin, std::size_t end, const float* residual) const {
        if (packed_ && cnn::hasAvx512())
            cnn::kernels::avx512::convolve(g, input, *packed_, output, begin, end, residual);
        else if (packed_)
            cnn::kernels::avx2::convolve(g, input, *packed_, output, begin, end, residual);
        else
            cnn::kernels::scalar::convolve(g, input, io.input(1).dataAs<float>(), biasData(io), output, begin, end,
                                           residual, slopes_ ? io.input(kSlopesInput).dataAs<float>() : nullptr);
    }

    // Must match the fusions, which resize the inputs to 3 or 4 before appending the residual or
    // the slopes.
    static constexpr int kResidualInput = 3;
    static constexpr int kSlopesInput = 4;

    WindowOptions options_;
    AbsorbedClamp absorbed_;
    bool residual_ = false;
    bool slopes_ = false;
    // 1 means that no scale was absorbed.
    float scale_ = 1.0f;
    bool pad_ = false;  // invoke writes the padding out first
    bool tiles_ = false;  // unpadded 3 x 3 layers may run tiled
    // Written by prepare and only read while computing, so threads share it.
    WindowConvGeometry geometry_;
    std::optional<PackedConvFilter> packed_;
    std::optional<TiledConvFilter> tiled_;  // invoke runs the tiled form
};

// Applies each filter channel to a single input channel. It keeps no packed weights and reads the
// filter tensor on each call; of the absorb hooks it overrides only the clamp.
class DepthwiseConv2D : public Kernel {
public:
    explicit DepthwiseConv2D(const format::Operator& op) {
        if (auto* o = builtinOptions<format::DepthwiseConv2DOptions>(op, format::BuiltinOptions::DepthwiseConv2DOptions)) {
            options_ = fromOptions(*o);
        }
    }
    explicit DepthwiseConv2D(const WindowOptions& options) : options_(options) {}

    void prepare(const NodeTensors& io) override {
        const Tensor& filter = io.input(1);
        expectRank(filter, 4, "filter");
        // Here the output channels are the filter's last axis, not its first as in Conv2D.
        geometry_ = prepareGeometry(io, options_, absorbed_, filter.dims[3]);
        // Testing in_c before the remainder keeps a zero channel count from dividing by zero.
        if (filter.dims[0] != 1 || geometry_.in_c < 1 || geometry_.out_c % geometry_.in_c != 0)
            fail("filter shape " + shapeText(filter.dims) + " does not match input channels " + std::to_string(geometry_.in_c));
        // For example, 32 input channels and 64 filter channels give 2 outputs for each input.
        multiplier_ = geometry_.out_c / geometry_.in_c;
    }

    bool absorbClamp(float lo, float hi) override { return absorbed_.take(options_, lo, hi); }

    void invoke(const NodeTensors& io) override {
        const float* input = io.input(0).dataAs<float>();
        float* output = io.output(0).dataAs<float>();
        io.forEachRange(cnn::kernels::outputRows(geometry_), [&](std::size_t begin, std::size_t end) {
            depthwise(io, geometry_, input, output, begin, end);
        });
    }

    bool rowWindow(const NodeTensors&, RowWindow* window) const override {
        return windowOf(geometry_, window, false, true);
    }

    void invokeRows(const NodeTensors& io, int, const float* input, int first, int count, float* output, int begin,
                    int stop, ColumnSpan columns) override {
        convolveColumns(geometry_, input, first, count, output, nullptr, begin, stop, columns,
                        [&](const WindowConvGeometry& g, const float* from, float* to, const float*) {
                            depthwise(io, g, from, to, 0, cnn::kernels::outputRows(g));
                        });
    }

private:
    // The vector kernels take no multiplier: they are used only when output channel c reads input
    // channel c. Other multipliers go to the scalar kernel on any CPU.
    void depthwise(const NodeTensors& io, const WindowConvGeometry& g, const float* input, float* output,
                   std::size_t begin, std::size_t end) const {
        const float* filter = io.input(1).dataAs<float>();
        const float* bias = biasData(io);
        if (multiplier_ == 1 && cnn::hasAvx512())
            cnn::kernels::avx512::depthwise(g, input, filter, bias, output, begin, end);
        else if (multiplier_ == 1 && cnn::hasAvx2Fma())
            cnn::kernels::avx2::depthwise(g, input, filter, bias, output, begin, end);
        else
            cnn::kernels::scalar::depthwise(g, multiplier_, input, filter, bias, output, begin, end);
    }

    WindowOptions options_;
    AbsorbedClamp absorbed_;
    WindowConvGeometry geometry_;
    int multiplier_ = 1;
};

}  // namespace

std::unique_ptr<Kernel> makeConv2D(const format::Operator& op) { return std::make_unique<Conv2D>(op); }
std::unique_ptr<Kernel> makeDepthwiseConv2D(const format::Operator& op) { return std::make_unique<DepthwiseConv2D>(op); }
// Unlike the overload for a model's operator, this one yields a layer that may run tiled.
std::unique_ptr<Kernel> makeConv2D(const WindowOptions& options) { return std::make_unique<Conv2D>(options); }
std::unique_ptr<Kernel> makeDepthwiseConv2D(const WindowOptions& options) {
    return std::make_unique<DepthwiseConv2D>(options);
}

}  // namespace qel::tflite::kernels
