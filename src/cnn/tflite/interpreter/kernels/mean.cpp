// MEAN and the other reductions: the float sum, average or maximum over the constant list of
// axes, with or without the reduced dimensions kept as 1.
#include "cnn/tflite/interpreter/kernels/kernels.h"

#include <algorithm>
#include <limits>
#include <string>

namespace qel::tflite::kernels {

namespace {

// Kernel behind both factories at the end. prepare turns the axis list into one flag per input
// dimension and sizes the output from them; invoke reads the same flags, so it relies on a prepare
// for the current input shape. When built from an operator, op_ keeps its default, kMean.
class Reduce : public Kernel {
public:
    explicit Reduce(const format::Operator& op) {
        if (auto* o = builtinOptions<format::ReducerOptions>(op, format::BuiltinOptions::ReducerOptions)) keep_dims_ = o->keep_dims();
    }
    Reduce(ReduceOp op, bool keep_dims) : op_(op), keep_dims_(keep_dims) {}

    void prepare(const NodeTensors& io) override {
        expectInputs(io, 2, 2);
        const Tensor& input = io.input(0);
        expectType(input, TensorType::kFloat32, "input");
        expectType(io.output(0), TensorType::kFloat32, "output");
        const int rank = static_cast<int>(input.dims.size());
        reduced_.assign(input.dims.size(), false);
        for (int axis : constantInts(io.input(1), "axis")) {
            // A negative axis counts from the end: with rank 4, -1 becomes 3.
            const int a = axis < 0 ? axis + rank : axis;
            if (a < 0 || a >= rank) fail("axis " + std::to_string(axis) + " is outside the input's rank");
            // Flags make repeats harmless: axes 1 and -3 of a rank 4 input mark the same
            // dimension, which is reduced once.
            reduced_[static_cast<std::size_t>(a)] = true;
        }
        std::vector<int> dims;
        for (int d = 0; d < rank; ++d) {
            if (!reduced_[static_cast<std::size_t>(d)])
                dims.push_back(input.dims[static_cast<std::size_t>(d)]);
            else if (keep_dims_)
                dims.push_back(1);
        }
        io.output(0).dims = dims;
    }

    void invoke(const NodeTensors& io) override {
        const Tensor& input = io.input(0);
        Tensor& output = io.output(0);
        float* out = output.dataAs<float>();
        const std::size_t out_count = output.elementCount();
        // The neutral start of each operation: the maximum begins below every finite value, the
        // sum and the mean at 0.
        const float start = op_ == ReduceOp::kMax ? -std::numeric_limits<float>::infinity() : 0.0f;
        for (std::size_t i = 0; i < out_count; ++i) out[i] = start;
        // Walk the input in order; the output index keeps only the dimensions not reduced.
        const std::size_t rank = input.dims.size();
        // One counter per input dimension, the last turning fastest, in step with the flat index
        // i.
        std::vector<int> index(rank, 0);
        const float* in = input.dataAs<float>();
        const std::size_t count = input.elementCount();
        for (std::size_t i = 0; i < count; ++i) {
            std::size_t o = 0;
            // Builds the row-major output offset from the kept dimensions. For input {2, 3, 4}
            // reduced over axis 1, index (1, 2, 3) gives 1, then 1 * 4 + 3 = 7.
            for (std::size_t d = 0; d < rank; ++d)
                if (!reduced_[d]) o = o * static_cast<std::size_t>(input.dims[d]) + static_cast<std::size_t>(index[d]);
            if (op_ == ReduceOp::kMax)
                out[o] = std::max(out[o], in[i]);
            else
                out[o] += in[i];
            // Step the counters with carry: for dimensions {2, 3}, (0, 2) wraps its last counter
            // and becomes (1, 0).
            for (std::size_t d = rank; d-- > 0;) {
                if (++index[d] < input.dims[d]) break;
                index[d] = 0;
            }
        }
        if (op_ != ReduceOp::kMean) return;
        // Each output cell has summed equally many inputs, here 24 / 8 = 3 for {2, 3, 4} over axis
        // 1. The test avoids an integer division by zero for an empty output.
        const std::size_t cells = out_count == 0 ? 0 : count / out_count;
        for (std::size_t i = 0; i < out_count; ++i) out[i] /= static_cast<float>(cells);
    }

private:
    ReduceOp op_ = ReduceOp::kMean;
    bool keep_dims_ = false;
    std::vector<bool> reduced_;
};

}  // namespace

std::unique_ptr<Kernel> makeMean(const format::Operator& op) { return std::make_unique<Reduce>(op); }
std::unique_ptr<Kernel> makeReduce(ReduceOp op, bool keep_dims) { return std::make_unique<Reduce>(op, keep_dims); }

}  // namespace qel::tflite::kernels
