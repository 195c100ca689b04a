// Operators that reorder or pick values (TRANSPOSE, SLICE, GATHER on constant indices) and
// SOFTMAX along one axis.
#include "cnn/layers/kernels/exp_kernels.h"
#include "cnn/tflite/interpreter/kernels/kernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <type_traits>

namespace qel::tflite::kernels {

namespace {

// Turns an axis counted from either end into an index: -1 in a rank of 4 becomes 3, while 4 and -5
// fail. A rank of 0 has no valid axis. The message shows the axis as it was given.
int resolvedAxis(int axis, std::size_t rank) {
    const int r = static_cast<int>(rank);
    const int a = axis < 0 ? axis + r : axis;
    if (a < 0 || a >= r) fail("axis " + std::to_string(axis) + " is outside a rank of " + std::to_string(rank));
    return a;
}

// Element strides of a row-major shape.
std::vector<std::size_t> stridesOf(const std::vector<int>& dims) {
    // The last dimension has stride 1 and each earlier one the product of the extents after it, so
    // {2, 3, 4} gives {12, 4, 1}. An empty shape gives an empty list.
    std::vector<std::size_t> strides(dims.size(), 1);
    for (std::size_t i = dims.size(); i-- > 1;) strides[i - 1] = strides[i] * static_cast<std::size_t>(dims[i]);
    return strides;
}

// rows x cols elements of kSize bytes from `in`, rows `row_step` and columns `col_step`
// elements apart, to `out` in order; kCols, when not 0, is cols (three channels of a pixel).
template <std::size_t kSize, std::size_t kCols = 0>
char* gatherBlock(const char* in, char* out, std::size_t rows, std::size_t cols, long long row_step, long long col_step) {
    // The fixed kSize lets the compiler turn each memcpy into a plain load and store. Steps are
    // signed because a reversed slice walks backwards. With kCols set the cols argument is
    // ignored, so the caller must have compared the two.
    for (std::size_t r = 0; r < rows; ++r, in += row_step * static_cast<long long>(kSize)) {
        const char* from = in;
        for (std::size_t c = 0; c < (kCols ? kCols : cols); ++c, from += col_step * static_cast<long long>(kSize), out += kSize)
            std::memcpy(out, from, kSize);
    }
    return out;
}

// Copies output elements in order from input offsets: output dimension d advances the input
// by steps[d] elements from `base`. Dimensions of extent one are dropped and neighbours that
// step as one are merged first, so that a reorder keeping the order of the values (one
// channel, one pixel) is one block copy; the two innermost dimensions are copied together.
void gatherStrided(const char* in, char* out, std::size_t element, const std::vector<int>& out_dims,
                   const std::vector<long long>& steps, long long base) {
    // Two unit dimensions in front guarantee a row and a column dimension even for a scalar. They
    // are never merged into, hence the size test of 2 below.
    std::vector<std::size_t> dims{1, 1};
    std::vector<long long> strides{0, 0};
    for (std::size_t d = 0; d < out_dims.size(); ++d) {
        // An output without elements copies nothing, and leaving here keeps the block loop from
        // copying its first block.
        if (out_dims[d] == 0) return;
        if (out_dims[d] == 1) continue;
        // The outer dimension continues the inner one when its step equals the inner step times
        // the inner extent. Extents {2, 3, 4} with steps {12, 4, 1} merge to 6 with step 4, then
        // to 24 with step 1, which is a single memcpy. Negative steps merge by the same test.
        if (dims.size() > 2 && strides.back() == steps[d] * out_dims[d]) {
            dims.back() *= static_cast<std::size_t>(out_dims[d]);
            strides.back() = steps[d];
        } else {
            dims.push_back(static_cast<std::size_t>(out_dims[d]));
            strides.push_back(steps[d]);
        }
    }
    // At least two dimensions after the leading units.
    const std::size_t rank = dims.size(), rows = dims[rank - 2], cols = dims[rank - 1];
    const long long row_step = strides[rank - 2], col_step = strides[rank - 1];
    const long long size = static_cast<long long>(element);
    in += base * size;
    // A counter over the dimensions outside the row and column pair. The offset follows it in
    // elements, so no position has to be multiplied out again for each block.
    std::vector<std::size_t> index(rank - 2, 0);
    for (long long offset = 0;;) {
        const char* from = in + offset * size;
        // When one dimension is left after merging, its row partner is a leading unit, so rows is
        // 1 and the whole block is consecutive.
        if (col_step == 1 && (rows == 1 || row_step == static_cast<long long>(cols))) {
            std::memcpy(out, from, rows * cols * element);
            out += rows * cols * element;
        } else if (col_step == 1) {
            // Columns are consecutive but rows lie apart, as in a crop of an image: one memcpy per
            // row.
            for (std::size_t r = 0; r < rows; ++r, out += cols * element) std::memcpy(out, from + static_cast<long long>(r) * row_step * size, cols * element);
        } else if (element == 4 && cols == 3) {
            out = gatherBlock<4, 3>(from, out, rows, cols, row_step, col_step);
        } else if (element == 4) {
            out = gatherBlock<4>(from, out, rows, cols, row_step, col_step);
        } else if (element == 8) {
            out = gatherBlock<8>(from, out, rows, cols, row_step, col_step);
        } else if (element == 1) {
            out = gatherBlock<1>(from, out, rows, cols, row_step, col_step);
        } else {
            // Element sizes without a case above take the same walk, with a memcpy whose length is
            // known only at run time.
            for (std::size_t r = 0; r < rows; ++r)
                for (std::size_t c = 0; c < cols; ++c, out += element)
                    std::memcpy(out, from + (static_cast<long long>(r) * row_step + static_cast<long long>(c) * col_step) * size, element);
        }
        // The next block of the outer dimensions (rank - 2 of them), last fastest.
        std::size_t d = rank - 2;
        // Advances like an odometer: a dimension that reaches its extent gives back all its steps,
        // returns to 0 and carries into the next outer one. When the outermost carries too, d
        // wraps below 0 to the largest size_t, which the test after the loop takes as the end.
        while (d-- > 0) {
            offset += strides[d];
            if (++index[d] < dims[d]) break;
            offset -= strides[d] * static_cast<long long>(dims[d]);
            index[d] = 0;
        }
        if (d == static_cast<std::size_t>(-1)) return;
    }
}

// Bounds the rank of a permutation and of the SLICE operator. The copy itself sizes its lists by
// the rank it is given and does not depend on this limit.
constexpr std::size_t kMaxStridedRank = 6;

// Copies the input to the output through element steps per output dimension (from base_).
class StridedCopy : public Kernel {
public:
    // Relies on prepare having set one step per output dimension. The element size comes from the
    // input, so both tensors must have the same type, which the prepare methods check.
    void invoke(const NodeTensors& io) override {
        const Tensor& input = io.input(0);
        gatherStrided(static_cast<const char*>(input.data), static_cast<char*>(io.output(0).data), elementSize(input.type),
                      io.output(0).dims, steps_, base_);
    }

protected:
    // The only input, checked to have the output's type.
    static const Tensor& sameTypedInput(const NodeTensors& io) {
        expectInputs(io, 1, 1);
        const Tensor& input = io.input(0);
        // Bytes are copied without conversion, so a different output type would reinterpret the
        // values or write past their size.
        if (io.output(0).type != input.type) fail("output '" + io.output(0).name + "' differs from the input's type");
        return input;
    }

    // Input elements to advance per step along each output dimension; negative where a slice runs
    // backwards.
    std::vector<long long> steps_;
    // Input element that the first output element comes from. It stays 0 for a transpose.
    long long base_ = 0;
};

// Moves no data in prepare: it only gives each output dimension the input stride of the dimension
// it shows. For an input of {1, 2, 3, 4} the strides are {24, 12, 4, 1}, and the permutation {0,
// 3, 1, 2} gives extents {1, 4, 2, 3} with steps {24, 1, 12, 4}. The copy then merges the last two
// into 6 with step 4, leaving 4 rows of 6 columns.
class Transpose : public StridedCopy {
public:
    explicit Transpose(std::vector<int> perm) : perm_(std::move(perm)) {}
    // The .tflite operator: float32 values, the permutation a constant second input, rank <= 4.
    Transpose() : by_input_(true) {}

    void prepare(const NodeTensors& io) override {
        // Must come first, since for the .tflite form this call also fills perm_, which the rank
        // check below reads.
        const Tensor& input = by_input_ ? permutedFloats(io) : sameTypedInput(io);
        if (perm_.size() != input.dims.size() || perm_.size() > kMaxStridedRank)
            fail("permutation does not match the input's rank " + std::to_string(input.dims.size()));
        std::vector<bool> seen(perm_.size(), false);
        std::vector<int> dims(perm_.size());
        const std::vector<std::size_t> strides = stridesOf(input.dims);
        steps_.resize(perm_.size());
        for (std::size_t i = 0; i < perm_.size(); ++i) {
            const int p = perm_[i];
            // The list is as long as the rank, so entries that are in range and not repeated must
            // name each dimension once.
            if (p < 0 || p >= static_cast<int>(perm_.size()) || seen[static_cast<std::size_t>(p)])
                fail("permutation is not valid");
            seen[static_cast<std::size_t>(p)] = true;
            dims[i] = input.dims[static_cast<std::size_t>(p)];
            steps_[i] = static_cast<long long>(strides[static_cast<std::size_t>(p)]);
        }
        io.output(0).dims = dims;
    }

private:
    // Replaces perm_ on each prepare, so a repeated prepare does not build on the earlier list.
    const Tensor& permutedFloats(const NodeTensors& io) {
        expectInputs(io, 2, 2);
        const Tensor& input = io.input(0);
        expectType(input, TensorType::kFloat32, "input");
        expectType(io.output(0), TensorType::kFloat32, "output");
        if (input.dims.size() > 4) fail("TRANSPOSE takes at most 4 dimensions");
        perm_ = constantInts(io.input(1), "permutation");
        return input;
    }

    std::vector<int> perm_;
    bool by_input_ = false;
};

// Expresses a slice as a start offset plus a step per axis. Both forms end in the same list of
// axes: the .tflite one translates its begin and size inputs into it, and prepare then works out
// extents, steps and bounds from that list alone.
class Slice : public StridedCopy {
public:
    explicit Slice(std::vector<SliceAxis> axes) : axes_(std::move(axes)) {}
    // The .tflite operator: float32 values, the begin and size of every axis constant inputs.
    Slice() : by_input_(true) {}

    void prepare(const NodeTensors& io) override {
        const Tensor& input = by_input_ ? slicedFloats(io) : sameTypedInput(io);
        const std::vector<std::size_t> strides = stridesOf(input.dims);
        std::vector<int> dims = input.dims;
        steps_.assign(dims.size(), 0);
        // Starts from a plain copy of the whole input, so axes that are not listed keep their full
        // extent.
        for (std::size_t d = 0; d < dims.size(); ++d) steps_[d] = static_cast<long long>(strides[d]);
        // Reset because the loop adds to it, and a second prepare would otherwise start from the
        // old offset.
        base_ = 0;
        std::vector<bool> seen(dims.size(), false);
        for (const SliceAxis& s : axes_) {
            const std::size_t a = static_cast<std::size_t>(resolvedAxis(s.axis, dims.size()));
            // A second entry for an axis would replace its step and extent but add its start to
            // the base again.
            if (seen[a]) fail("axis " + std::to_string(s.axis) + " is sliced twice");
            seen[a] = true;
            const long long extent = input.dims[a];
            if (s.step == 0) fail("slice step must not be 0");
            // The end is exclusive in both directions. Start 4, end -1 and step -2 give a span of
            // 5 and (5 + 1) / 2 = 3 elements: 4, 2 and 0. So an end of -1 here means just before
            // element 0, not the last element.
            const long long span = s.step > 0 ? static_cast<long long>(s.end) - s.start : static_cast<long long>(s.start) - s.end;
            // Widened before the negation, because the smallest int has no positive counterpart in
            // an int.
            const long long step = s.step > 0 ? s.step : -static_cast<long long>(s.step);
            const long long count = span <= 0 ? 0 : (span + step - 1) / step;
            const long long last = s.start + (count - 1) * static_cast<long long>(s.step);
            // Positions run in one direction, so checking the first and last covers those between.
            // An empty slice may have any start: it reads nothing, and its start is left out of
            // the base.
            if (count > 0 && (s.start < 0 || s.start >= extent || last < 0 || last >= extent))
                fail("slice of axis " + std::to_string(s.axis) + " lies outside the input");
            dims[a] = static_cast<int>(count);
            if (count > 0) base_ += s.start * static_cast<long long>(strides[a]);
            steps_[a] = static_cast<long long>(strides[a]) * s.step;
        }
        io.output(0).dims = dims;
    }

private:
    // Rewrites begin and size as axes with step 1. On an extent of 10, begin 3 with size -1
    // becomes 3 to 10, seven elements; a size of 0 leaves the axis empty.
    const Tensor& slicedFloats(const NodeTensors& io) {
        expectInputs(io, 3, 3);
        const Tensor& input = io.input(0);
        expectType(input, TensorType::kFloat32, "input");
        expectType(io.output(0), TensorType::kFloat32, "output");
        if (input.dims.size() > kMaxStridedRank) fail("SLICE takes at most 6 dimensions");
        const std::vector<int> begin = constantInts(io.input(1), "begin"), size = constantInts(io.input(2), "size");
        if (begin.size() != input.dims.size() || size.size() != input.dims.size())
            fail("begin and size do not match the input's rank " + std::to_string(input.dims.size()));
        axes_.clear();
        for (std::size_t a = 0; a < begin.size(); ++a) {
            const long long extent = input.dims[a];
            // Added in 64 bits, so a large begin plus a large size cannot overflow before it is
            // compared with the extent.
            const long long end = size[a] == -1 ? extent : static_cast<long long>(begin[a]) + size[a];
            if (begin[a] < 0 || size[a] < -1 || end > extent) fail("slice of axis " + std::to_string(a) + " lies outside the input");
            axes_.push_back({static_cast<int>(a), begin[a], static_cast<int>(end), 1});
        }
        return input;
    }

    std::vector<SliceAxis> axes_;
    bool by_input_ = false;
};

// Copies whole blocks, one per index, for each position of the dimensions before the axis. The
// indices are read and checked in prepare, so invoke uses them without looking at input 1 again.
// They may repeat and come in any order.
class Gather : public Kernel {
public:
    explicit Gather(int axis) : axis_option_(axis) {}

    void prepare(const NodeTensors& io) override {
        expectInputs(io, 2, 2);
        const Tensor& input = io.input(0);
        const Tensor& indices = io.input(1);
        Tensor& output = io.output(0);
        if (output.type != input.type) fail("output '" + output.name + "' differs from the input's type");
        axis_ = resolvedAxis(axis_option_, input.dims.size());
        const int extent = input.dims[static_cast<std::size_t>(axis_)];
        indices_ = constantInts(indices, "indices");
        for (int& i : indices_) {
            // Negative indices count from the end, so -1 on an extent of 5 becomes 4. They are
            // rewritten in place because invoke multiplies them directly into an offset. An extent
            // of 0 accepts no index.
            if (i < -extent || i >= extent) fail("index " + std::to_string(i) + " is outside an axis of " + std::to_string(extent));
            if (i < 0) i += extent;
        }
        // The shape of the indices takes the place of the axis: input {2, 5, 3} on axis 1 with
        // indices of shape {4} gives {2, 4, 3}. A scalar index drops the axis.
        std::vector<int> dims(input.dims.begin(), input.dims.begin() + axis_);
        dims.insert(dims.end(), indices.dims.begin(), indices.dims.end());
        dims.insert(dims.end(), input.dims.begin() + axis_ + 1, input.dims.end());
        output.dims = dims;
    }

    void invoke(const NodeTensors& io) override {
        const Tensor& input = io.input(0);
        const std::size_t element = elementSize(input.type);
        std::size_t outer = 1, inner = 1;
        for (int d = 0; d < axis_; ++d) outer *= static_cast<std::size_t>(input.dims[static_cast<std::size_t>(d)]);
        for (std::size_t d = static_cast<std::size_t>(axis_) + 1; d < input.dims.size(); ++d)
            inner *= static_cast<std::size_t>(input.dims[d]);
        const std::size_t extent = static_cast<std::size_t>(input.dims[static_cast<std::size_t>(axis_)]);
        const char* in = static_cast<const char*>(input.data);
        char* out = static_cast<char*>(io.output(0).data);
        // Bytes of one entry along the axis. For a float input of {2, 5, 3} on axis 1 this is 12,
        // and index 4 of the second outer position starts at byte (5 + 4) * 12 = 108.
        const std::size_t block = inner * element;
        for (std::size_t o = 0; o < outer; ++o)
            for (const int i : indices_) {
                std::memcpy(out, in + (o * extent + static_cast<std::size_t>(i)) * block, block);
                out += block;
            }
    }

private:
    // Kept as given, since it can be resolved only once prepare knows the input's rank.
    int axis_option_;
    int axis_ = 0;
    std::vector<int> indices_;
};

// exp(x - max) / sum over the axis, the maximum and sum taken in order (the exps of rows of
// consecutive values by the kernel library's vector path).
class Softmax : public Kernel {
public:
    explicit Softmax(int axis) : axis_option_(axis) {}

    // Reduces the shape to three factors around the axis. A shape of {1, 100, 3} with axis -1
    // gives 100 outer positions, an inner of 1 and an extent of 3, which invoke treats as 100
    // consecutive rows.
    void prepare(const NodeTensors& io) override {
        expectInputs(io, 1, 1);
        const Tensor& input = io.input(0);
        expectType(input, TensorType::kFloat32, "input");
        expectType(io.output(0), TensorType::kFloat32, "output");
        const std::size_t axis = static_cast<std::size_t>(resolvedAxis(axis_option_, input.dims.size()));
        outer_ = inner_ = 1;
        for (std::size_t d = 0; d < axis; ++d) outer_ *= static_cast<std::size_t>(input.dims[d]);
        for (std::size_t d = axis + 1; d < input.dims.size(); ++d) inner_ *= static_cast<std::size_t>(input.dims[d]);
        extent_ = static_cast<std::size_t>(input.dims[axis]);
        io.output(0).dims = input.dims;
    }

    void invoke(const NodeTensors& io) override {
        const float* in = io.input(0).dataAs<float>();
        float* out = io.output(0).dataAs<float>();
        const std::size_t extent = extent_, inner = inner_;
        // Ranges split the outer positions and write separate parts of the output, so the threads
        // need no locking. With the first axis chosen there is one outer position, and the work
        // stays on the calling thread.
        io.forEachRange(outer_, [&](std::size_t begin, std::size_t end) {
            if (inner == 1) {
                // Rows of consecutive values: the differences first, then their exps in one pass.
                // Short rows (a detector's classes) have their length fixed at compile time.
                const auto rows = [&](auto fixed) {
                    // The length arrives as a type, so it is a compile-time constant inside the
                    // loops; 0 stands for the extent known at run time.
                    constexpr std::size_t kFixed = decltype(fixed)::value;
                    const std::size_t length = kFixed ? kFixed : extent;
                    for (std::size_t o = begin; o < end; ++o) {
                        const float* x = in + o * length;
                        float* y = out + o * length;
                        float top = x[0];
                        for (std::size_t k = 1; k < length; ++k) top = std::max(top, x[k]);
                        // Taking off the maximum leaves the largest exponent at 0, so for finite
                        // values no exp exceeds 1 and the sum is at least 1. For 1000 and 1001 the
                        // differences are -1 and 0, and the results about 0.269 and 0.731, where
                        // exp(1000) itself would overflow a float.
                        for (std::size_t k = 0; k < length; ++k) y[k] = x[k] - top;
                    }
                    // Works in place on all rows of the range at once, so the differences of the
                    // last row must be written before this call and the sums taken after it.
                    cnn::kernels::expValues(out + begin * length, out + begin * length, (end - begin) * length);
                    for (std::size_t o = begin; o < end; ++o) {
                        float* y = out + o * length;
                        float sum = 0.0f;
                        for (std::size_t k = 0; k < length; ++k) sum += y[k];
                        for (std::size_t k = 0; k < length; ++k) y[k] /= sum;
                    }
                };
                if (extent == 2)
                    rows(std::integral_constant<std::size_t, 2>());
                else if (extent == 3)
                    rows(std::integral_constant<std::size_t, 3>());
                else
                    rows(std::integral_constant<std::size_t, 0>());
                return;
            }
            for (std::size_t o = begin; o < end; ++o)
                for (std::size_t i = 0; i < inner; ++i) {
                    // Values along the axis lie inner elements apart. In a shape of {1, 2, 4} with
                    // axis 1, the two values of each line are x[0] and x[4], and i picks one of
                    // the 4 lines.
                    const float* x = in + o * extent * inner + i;
                    float* y = out + o * extent * inner + i;
                    float top = x[0];
                    for (std::size_t k = 1; k < extent; ++k) top = std::max(top, x[k * inner]);
                    float sum = 0.0f;
                    // Stores each exp and adds it to the sum in one step. The values are not
                    // consecutive here, so they are taken one at a time with std::exp.
                    for (std::size_t k = 0; k < extent; ++k) sum += y[k * inner] = std::exp(x[k * inner] - top);
                    for (std::size_t k = 0; k < extent; ++k) y[k * inner] /= sum;
                }
        });
    }

private:
    int axis_option_;
    // Set by prepare and only read during invoke, so the threads can share them.
    std::size_t outer_ = 1, inner_ = 1, extent_ = 0;
};

}  // namespace

std::unique_ptr<Kernel> makeTranspose(std::vector<int> perm) { return std::make_unique<Transpose>(std::move(perm)); }
// The operator is not read: the permutation comes from the node's second input during prepare.
std::unique_ptr<Kernel> makeTranspose(const format::Operator&) { return std::make_unique<Transpose>(); }
std::unique_ptr<Kernel> makeSlice(std::vector<SliceAxis> axes) { return std::make_unique<Slice>(std::move(axes)); }
// Begin and size likewise come from inputs 1 and 2, so nothing is taken from the operator.
std::unique_ptr<Kernel> makeSlice(const format::Operator&) { return std::make_unique<Slice>(); }
std::unique_ptr<Kernel> makeGather(int axis) { return std::make_unique<Gather>(axis); }
std::unique_ptr<Kernel> makeSoftmax(int axis) { return std::make_unique<Softmax>(axis); }

}  // namespace qel::tflite::kernels
