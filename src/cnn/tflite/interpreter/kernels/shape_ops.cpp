// Operators that move values without arithmetic: PAD, RESHAPE and CONCATENATION.
#include "cnn/tflite/interpreter/kernels/kernels.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <type_traits>
#include <string>
#include <vector>

namespace qel::tflite::kernels {

namespace {

// Both tensors hold the same raw bytes after a copy, so they must also give those bytes the same
// meaning. Scale and zero point are compared for 8-bit types only; parameters on other types are
// ignored.
void expectSameType(const Tensor& a, const Tensor& b) {
    if (a.type != b.type) fail("tensors '" + a.name + "' and '" + b.name + "' have different types");
    const bool quantized = a.type == TensorType::kUInt8 || a.type == TensorType::kInt8;
    if (quantized && (a.params.scale != b.params.scale || a.params.zero_point != b.params.zero_point))
        fail("tensors '" + a.name + "' and '" + b.name + "' have different quantization");
}

// Prepare turns the paddings into the output shape and the leading offsets in before_; invoke
// fills the whole output and then copies the input over its middle. Invoke depends on before_
// having one entry for each input dimension, so prepare must run first and again whenever the
// input's rank or paddings change.
class Pad : public Kernel {
public:
    explicit Pad(float fill = 0.0f) : fill_(fill) {}

    void prepare(const NodeTensors& io) override {
        expectInputs(io, 2, 2);
        const Tensor& input = io.input(0);
        expectSameType(input, io.output(0));
        const std::vector<int> paddings = constantInts(io.input(1), "paddings");
        if (paddings.size() != 2 * input.dims.size()) fail("paddings do not match the input's rank");
        std::vector<int> dims = input.dims;
        before_.assign(dims.size(), 0);
        // Paddings hold a (before, after) pair for each dimension. Input [1,4,4,1] with 0,0, 1,2,
        // 1,2, 0,0 gives output [1,7,7,1] and before_ [0,1,1,0].
        for (std::size_t i = 0; i < dims.size(); ++i) {
            // Wide integers let the sum of three ints pass INT_MAX and be refused below instead of
            // wrapping.
            const long long before = paddings[2 * i], after = paddings[2 * i + 1];
            const long long size = dims[i] + before + after;
            if (before < 0 || after < 0 || size > INT_MAX) fail("paddings must be non-negative and small");
            before_[i] = static_cast<int>(before);
            dims[i] = static_cast<int>(size);
        }
        io.output(0).dims = dims;
    }

    void invoke(const NodeTensors& io) override {
        const Tensor& input = io.input(0);
        Tensor& output = io.output(0);
        const std::size_t element = elementSize(input.type);
        // Filling comes first since the copy overwrites part of it. An empty input leaves pure
        // padding, and returning then also keeps the row count below from dividing by a last
        // dimension of 0.
        fillPadding(output);
        if (input.elementCount() == 0) return;
        const std::size_t rank = input.dims.size();
        // A scalar has no last dimension to take rows from, so its one element is copied directly.
        if (rank == 0) {
            std::memcpy(output.data, input.data, element);
            return;
        }
        // Copy the input row by row (its last dimension) to its offset in the output.
        const std::size_t row_bytes = static_cast<std::size_t>(input.dims[rank - 1]) * element;
        std::vector<int> index(rank, 0);
        const char* src = static_cast<const char*>(input.data);
        for (std::size_t row = 0, rows = input.elementCount() / input.dims[rank - 1]; row < rows; ++row) {
            std::size_t offset = 0;
            // Turns the row's position into an element offset, one dimension at a time. With
            // output [1,7,7,1], before_ [0,1,1,0] and index [0,2,3,0] it goes 0, 3, 3*7+4 = 25,
            // 25. The last index stays 0, so that dimension adds just its leading padding.
            for (std::size_t d = 0; d < rank; ++d)
                offset = offset * static_cast<std::size_t>(output.dims[d]) + static_cast<std::size_t>(index[d] + before_[d]);
            std::memcpy(static_cast<char*>(output.data) + offset * element, src, row_bytes);
            src += row_bytes;
            // Steps the index like an odometer from the second last dimension: a digit that
            // reaches its size returns to 0 and carries to the one before. With rank 1 the loop
            // body does not run, as there is a single row.
            for (std::size_t d = rank - 1; d-- > 0;) {
                if (++index[d] < input.dims[d]) break;
                index[d] = 0;
            }
        }
    }

private:
    // Real zero is stored as the zero point in 8-bit types, so that byte is the padding there and
    // fill_ is not used. A non-zero fill_ takes effect for float32 alone; the remaining cases get
    // zero bytes.
    void fillPadding(Tensor& output) const {
        if (output.type == TensorType::kUInt8 || output.type == TensorType::kInt8)
            std::memset(output.data, output.params.zero_point, output.bytes);
        else if (output.type == TensorType::kFloat32 && fill_ != 0.0f)
            std::fill_n(output.dataAs<float>(), output.elementCount(), fill_);
        else
            std::memset(output.data, 0, output.bytes);
    }

    float fill_;
    // Padding ahead of the input in each dimension, written by prepare and read by invoke.
    std::vector<int> before_;
};

// Changes the shape and leaves the values in their order: prepare settles the output's dims, and
// invoke is a plain copy of bytes.
class Reshape : public Kernel {
public:
    // Without these options option_shape_ stays empty, which prepare takes as no shape given.
    explicit Reshape(const format::Operator& op) {
        if (auto* o = builtinOptions<format::ReshapeOptions>(op, format::BuiltinOptions::ReshapeOptions))
            if (o->new_shape()) option_shape_.assign(o->new_shape()->begin(), o->new_shape()->end());
    }
    // Setting fixed_ lets an empty shape mean a scalar here, where otherwise it would be passed
    // over as missing.
    explicit Reshape(std::vector<int> shape) : option_shape_(std::move(shape)), fixed_(true) {}

    void prepare(const NodeTensors& io) override {
        expectInputs(io, 1, 2);
        const Tensor& input = io.input(0);
        Tensor& output = io.output(0);
        expectSameType(input, output);
        // Order of preference: the fixed shape, the second input, the operator's options, and last
        // the dims the output tensor already has.
        std::vector<int> shape = fixed_ ? option_shape_
                                 : io.hasInput(1) ? constantInts(io.input(1), "shape")
                                 : !option_shape_.empty() ? option_shape_ : output.dims;
        const std::size_t count = input.elementCount();
        std::size_t known = 1;
        int unknown = -1;
        for (std::size_t i = 0; i < shape.size(); ++i) {
            // The first -1 marks the size to work out; a second one falls to the next branch and
            // is refused like other negative sizes.
            if (shape[i] == -1 && unknown < 0) {
                unknown = static_cast<int>(i);
            } else if (shape[i] < 0) {
                fail("shape " + shapeText(shape) + " is not valid");
            } else {
                known *= static_cast<std::size_t>(shape[i]);
                // Testing after each factor stops a growing product early, rather than letting it
                // wrap round to a value that happens to match. An empty input needs another limit
                // than its count of 0, since a valid shape such as [2,0] passes through 2 first.
                if (known > (count == 0 ? kMaxTensorBytes : count))
                    fail("shape " + shapeText(shape) + " does not fit " + shapeText(input.dims));
            }
        }
        if (unknown >= 0) {
            // For 24 elements and shape [4,-1], known is 4 and the missing size becomes 6; [5,-1]
            // fails as 24 is no multiple of 5. The test for 0 must come first to keep the
            // remainder from dividing by it, and it refuses [0,-1], where no single size follows.
            if (known == 0 || count % known != 0) fail("shape " + shapeText(shape) + " does not fit " + shapeText(input.dims));
            shape[static_cast<std::size_t>(unknown)] = static_cast<int>(count / known);
            known = count;
        }
        // Catches products that are too small, such as [4,5] for 24 elements; larger ones mostly
        // failed in the loop.
        if (known != count) fail("shape " + shapeText(shape) + " does not fit " + shapeText(input.dims));
        output.dims = shape;
    }

    void invoke(const NodeTensors& io) override {
        std::memcpy(io.output(0).data, io.input(0).data, io.input(0).bytes);
    }

private:
    std::vector<int> option_shape_;
    bool fixed_ = false;  // option_shape_ is the shape, whatever it holds
};

// One input's block of `bytes` in each of `rows` output rows (`step` bytes apart). Blocks of 4
// to 64 bytes (rows of prior boxes, the channels of one pixel) are copied inline, as two
// fixed-size copies that overlap in the middle, the size chosen once for all rows: a library
// call for each would cost more than the copy.
inline void copyBlocks(char* dst, std::size_t step, const char* src, std::size_t bytes, std::size_t rows) {
    // Advances the captured dst and src themselves: blocks lie back to back in the source but
    // `step` bytes apart in the output.
    const auto each = [&](auto copy) {
        for (std::size_t r = 0; r < rows; ++r, dst += step, src += bytes) copy(dst, src);
    };
    // Needs kSize <= bytes <= 2 * kSize, or the two copies would run past the block or leave a
    // gap. For 12 bytes and kSize 8 they cover bytes 0 to 7 and 4 to 11.
    const auto twice = [&](auto size) {
        constexpr std::size_t kSize = decltype(size)::value;
        each([&](char* to, const char* from) {
            std::memcpy(to, from, kSize);
            std::memcpy(to + bytes - kSize, from + bytes - kSize, kSize);
        });
    };
    if (bytes > 64 || bytes < 4)
        each([&](char* to, const char* from) { std::memcpy(to, from, bytes); });
    else if (bytes >= 32)
        twice(std::integral_constant<std::size_t, 32>());
    else if (bytes >= 16)
        twice(std::integral_constant<std::size_t, 16>());
    else if (bytes >= 8)
        twice(std::integral_constant<std::size_t, 8>());
    else
        twice(std::integral_constant<std::size_t, 4>());
}

// Sees the output as rows, one for each combination of the dimensions before the axis, where a row
// is one block from each input in order. Prepare checks the shapes and adds up the axis; invoke
// copies the blocks, sharing out whole rows.
class Concatenation : public Kernel {
public:
    explicit Concatenation(const format::Operator& op) {
        const auto* o = builtinOptions<format::ConcatenationOptions>(op, format::BuiltinOptions::ConcatenationOptions);
        axis_option_ = o ? o->axis() : 0;
        activation_ = activationRange(o ? o->fused_activation_function() : format::ActivationFunctionType::NONE);
        has_activation_ = o && o->fused_activation_function() != format::ActivationFunctionType::NONE;
    }
    explicit Concatenation(int axis) : axis_option_(axis) {}

    void prepare(const NodeTensors& io) override {
        expectInputs(io, 1, INT_MAX);
        const Tensor& first = io.input(0);
        Tensor& output = io.output(0);
        const int rank = static_cast<int>(first.dims.size());
        // A negative axis counts from the end: -1 with rank 4 becomes 3.
        axis_ = axis_option_ < 0 ? axis_option_ + rank : axis_option_;
        if (axis_ < 0 || axis_ >= rank) fail("axis " + std::to_string(axis_option_) + " is outside the inputs' rank");
        if (has_activation_) expectType(output, TensorType::kFloat32, "output");
        std::vector<int> dims = first.dims;
        long long along = 0;
        for (int i = 0; i < io.inputCount(); ++i) {
            const Tensor& t = io.input(i);
            expectSameType(t, output);
            bool fits = t.dims.size() == first.dims.size();
            // The `fits` in the loop condition also keeps t.dims from being read past its end when
            // the ranks differ.
            for (int d = 0; fits && d < rank; ++d) fits = d == axis_ || t.dims[static_cast<std::size_t>(d)] == first.dims[static_cast<std::size_t>(d)];
            if (!fits) fail("input shapes " + shapeText(first.dims) + " and " + shapeText(t.dims) + " do not concatenate");
            along += t.dims[static_cast<std::size_t>(axis_)];
        }
        if (along > INT_MAX) fail("concatenated axis is too long");
        dims[static_cast<std::size_t>(axis_)] = static_cast<int>(along);
        output.dims = dims;
    }

    void invoke(const NodeTensors& io) override {
        Tensor& output = io.output(0);
        const std::size_t element = elementSize(output.type);
        std::size_t outer = 1;
        for (int d = 0; d < axis_; ++d) outer *= static_cast<std::size_t>(output.dims[static_cast<std::size_t>(d)]);
        // A zero dimension before the axis makes outer 0, which must not reach the divisions
        // below.
        if (outer == 0 || output.bytes == 0) return;
        // Bands of whole output rows (one block of every input each).
        const std::size_t row = output.bytes / outer;
        // Filled before the ranges run, which then only read it. Float inputs [2,3] and [2,5] on
        // axis 1 give outer 2, rows of 32 bytes and blocks of 12 and 20 bytes.
        blocks_.clear();
        for (int i = 0; i < io.inputCount(); ++i) {
            const Tensor& t = io.input(i);
            blocks_.push_back({static_cast<const char*>(t.data), t.bytes / outer});
        }
        // The divisions by `row` inside rely on begin and end being multiples of it, hence its use
        // as the step of the ranges.
        io.forEachValueRange(output.bytes, row, [&](std::size_t begin, std::size_t end) {
            char* dst = static_cast<char*>(output.data) + begin;
            for (const Block& b : blocks_) {
                // begin / row is the first output row of this range, and each input is entered
                // that many blocks in: with 32-byte rows and begin 32, a 20-byte block input
                // starts at its byte 20.
                copyBlocks(dst, row, b.data + begin / row * b.bytes, b.bytes, (end - begin) / row);
                dst += b.bytes;
            }
            // Runs on this range alone, after its blocks are in place; dividing by the element
            // size turns byte bounds into value indices.
            if (has_activation_) {
                float* values = output.dataAs<float>();
                for (std::size_t i = begin / element; i < end / element; ++i) values[i] = activation_.apply(values[i]);
            }
        });
    }

private:
    // One input's values and the bytes it gives each output row.
    struct Block {
        const char* data;
        std::size_t bytes;
    };

    // The axis as given, possibly negative; prepare resolves it into axis_ for the input's rank.
    int axis_option_ = 0;
    int axis_ = 0;
    std::vector<Block> blocks_;
    ActivationRange activation_;
    bool has_activation_ = false;
};

}  // namespace

// Nothing is read from the operator: the paddings come as the node's second input.
std::unique_ptr<Kernel> makePad(const format::Operator&) { return makePad(); }
std::unique_ptr<Kernel> makePad(float fill) { return std::make_unique<Pad>(fill); }
std::unique_ptr<Kernel> makeReshape(const format::Operator& op) { return std::make_unique<Reshape>(op); }
std::unique_ptr<Kernel> makeConcatenation(const format::Operator& op) { return std::make_unique<Concatenation>(op); }
std::unique_ptr<Kernel> makeReshape(std::vector<int> shape) { return std::make_unique<Reshape>(std::move(shape)); }
std::unique_ptr<Kernel> makeConcatenation(int axis) { return std::make_unique<Concatenation>(axis); }

}  // namespace qel::tflite::kernels
