// ArgMax and Cast of graphs of other formats: the index of the first largest float along one
// axis (int64), and int64 values converted to float. Their arithmetic is the kernel library's.
#include "cnn/layers/kernels/index_kernels.h"
#include "cnn/tflite/interpreter/kernels/kernels.h"

#include <string>

namespace qel::tflite::kernels {

namespace {

// Finds, for each position outside one axis, the index of the first largest value along it, and
// separately converts integers to floats. For the index search, prepare reduces the shape to three
// sizes, the products before and after the axis and the axis length, and invoke passes these to
// the library routine, so prepare must run first. The conversion keeps the shape and stores
// nothing between calls.
class ArgMax : public Kernel {
public:
    ArgMax(int axis, bool keep_dims) : axis_(axis), keep_dims_(keep_dims) {}

    void prepare(const NodeTensors& io) override {
        expectInputs(io, 1, 1);
        const Tensor& input = io.input(0);
        expectType(input, TensorType::kFloat32, "input");
        expectType(io.output(0), TensorType::kInt64, "output");
        const int rank = static_cast<int>(input.dims.size());
        // A negative axis counts from the end: -1 with rank 4 means axis 3.
        const int axis = axis_ < 0 ? axis_ + rank : axis_;
        if (axis < 0 || axis >= rank) fail("axis " + std::to_string(axis_) + " is outside the input's rank");
        // An axis of length 0 has no largest value to point at.
        if (input.dims[std::size_t(axis)] < 1) fail("the axis is empty");
        // Reset here because the loop multiplies into them and prepare may run again with a new
        // shape.
        outer_ = inner_ = 1;
        std::vector<int> dims;
        // For [2, 3, 4] and axis 1, outer_ is 2, inner_ is 4 and length_ becomes 3; the output is
        // [2, 4], or [2, 1, 4] with keep_dims_.
        for (int d = 0; d < rank; ++d) {
            const int size = input.dims[std::size_t(d)];
            if (d < axis) outer_ *= std::size_t(size);
            if (d > axis) inner_ *= std::size_t(size);
            if (d != axis)
                dims.push_back(size);
            else if (keep_dims_)
                dims.push_back(1);
        }
        length_ = std::size_t(input.dims[std::size_t(axis)]);
        io.output(0).dims = dims;
    }

    void invoke(const NodeTensors& io) override {
        cnn::kernels::argMax(io.input(0).dataAs<const float>(), outer_, length_, inner_,
                             io.output(0).dataAs<std::int64_t>());
    }

private:
    int axis_;
    bool keep_dims_;
    std::size_t outer_ = 1, length_ = 1, inner_ = 1;
};

class Cast : public Kernel {
public:
    void prepare(const NodeTensors& io) override {
        expectInputs(io, 1, 1);
        expectType(io.input(0), TensorType::kInt64, "input");
        expectType(io.output(0), TensorType::kFloat32, "output");
        io.output(0).dims = io.input(0).dims;
    }

    void invoke(const NodeTensors& io) override {
        // A float represents whole numbers exactly only up to 2^24 in general, so larger values
        // can lose their low digits.
        cnn::kernels::int64ToFloat(io.input(0).dataAs<const std::int64_t>(), io.output(0).dataAs<float>(),
                                   io.input(0).elementCount());
    }
};

}  // namespace

std::unique_ptr<Kernel> makeArgMax(int axis, bool keep_dims) { return std::make_unique<ArgMax>(axis, keep_dims); }
std::unique_ptr<Kernel> makeInt64ToFloat() { return std::make_unique<Cast>(); }

}  // namespace qel::tflite::kernels
