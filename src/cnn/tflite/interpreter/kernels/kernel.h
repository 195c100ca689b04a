#pragma once
// The interface of the built-in operator kernels and the view of one node's tensors.
#include "cnn/tflite/interpreter/model_error.h"
#include "cnn/tflite/interpreter/tensor.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

namespace qel::tflite::format { struct Operator; }
namespace qel::tflite { class WorkerPool; }

namespace qel::tflite::kernels {

// The tensors of one node and the interpreter's threads. Indices were checked against the
// tensor table when the model was read; -1 marks an absent optional input.
class NodeTensors {
public:
    NodeTensors(std::vector<Tensor>& tensors, const std::vector<int>& inputs, const std::vector<int>& outputs,
                WorkerPool* pool = nullptr)
        : tensors_(tensors), inputs_(inputs), outputs_(outputs), pool_(pool) {}
    int inputCount() const { return static_cast<int>(inputs_.size()); }
    int outputCount() const { return static_cast<int>(outputs_.size()); }
    bool hasInput(int i) const { return i < inputCount() && inputs_[static_cast<std::size_t>(i)] >= 0; }
    Tensor& input(int i) const;
    Tensor& output(int i) const;
    // Calls work(begin, end) over consecutive ranges that cover [0, total), on the
    // interpreter's threads when it has several.
    void forEachRange(std::size_t total, const std::function<void(std::size_t, std::size_t)>& work) const;
    // Calls work(begin, end) over ranges of [0, count) whose bounds are multiples of
    // `granule` (which divides count), each a few ten thousand values, on the interpreter's
    // threads when it has several.
    void forEachValueRange(std::size_t count, std::size_t granule,
                           const std::function<void(std::size_t, std::size_t)>& work) const;
    // Threads a run may use (the calling thread included).
    int threads() const;
    // Inside work that forEachRange shared out on several threads: which of them runs it (below
    // threads()). The work may keep data of its thread in that slot.
    int currentThread() const;
    // The same table and threads for another node's tensors (which must outlive the view).
    NodeTensors node(const std::vector<int>& inputs, const std::vector<int>& outputs) const {
        return NodeTensors(tensors_, inputs, outputs, pool_);
    }

private:
    std::vector<Tensor>& tensors_;
    const std::vector<int>& inputs_;
    const std::vector<int>& outputs_;
    WorkerPool* pool_;
};

// How the output rows of a window operator over float images (channels last) read the rows of
// its input 0: output row y reads input rows y * stride - pad_before + [0, extent) that lie
// inside [0, in_rows). Its columns likewise: output column x reads input columns x * col_stride -
// col_pad_before + [0, col_extent) of the same rows, and nothing else that differs from pixel to
// pixel (col_extent 0 when it does, as an added tensor does).
struct RowWindow {
    int images = 0;
    int in_rows = 0, out_rows = 0;
    int stride = 1, extent = 1, pad_before = 0;
    std::size_t in_row_values = 0, out_row_values = 0;  // values of one row
    int in_cols = 0, out_cols = 0;
    int col_stride = 1, col_extent = 0, col_pad_before = 0;
    std::size_t pixel_work = 0;  // multiply-adds of one output pixel

    // The input rows [first, end) that output rows [begin, stop) read.
    int firstInputRow(int begin) const { return begin * stride - pad_before < 0 ? 0 : begin * stride - pad_before; }
    int endInputRow(int stop) const {
        const int end = (stop - 1) * stride - pad_before + extent;
        return end > in_rows ? in_rows : end;
    }
};

// Output columns [begin, end) of a row.
struct ColumnSpan {
    int begin = 0, end = 0;
};

// One node's computation. prepare checks types and shapes and sets the output shapes (it may
// read constant inputs only); invoke computes with allocated tensors of those shapes.
// Failures throw ModelError.
class Kernel {
public:
    virtual ~Kernel() = default;
    virtual void prepare(const NodeTensors& io) = 0;
    virtual void invoke(const NodeTensors& io) = 0;
    // Takes over a clamp of its only output to [lo, hi] that the next operator would apply;
    // false when it cannot (it then computes as before). Called before prepare.
    virtual bool absorbClamp(float lo, float hi) {
        (void)lo;
        (void)hi;
        return false;
    }
    // Takes over a following addition of a tensor shaped as its output, given to it as its
    // last input, and that addition's clamp; false when it cannot. Called before prepare.
    virtual bool absorbResidual(float lo, float hi) {
        (void)lo;
        (void)hi;
        return false;
    }
    // Takes over a following multiplication of its only output by one constant value; false
    // when it cannot. Called before prepare, before the other absorptions.
    virtual bool absorbScale(float scale) {
        (void)scale;
        return false;
    }
    // Takes over a following PRELU of its only output whose slopes (one per output channel,
    // given to it as input 4) apply along the last axis; false when it cannot. Called before
    // prepare.
    virtual bool absorbSlopes() { return false; }
    // For a window operator whose output rows can be computed a band at a time: true, with
    // how they read the input (after prepare).
    virtual bool rowWindow(const NodeTensors& io, RowWindow* window) const {
        (void)io;
        (void)window;
        return false;
    }
    // Output rows [begin, stop) of image `image` into `output` (row begin's first value) from
    // the input rows [first, first + count) of that image at `input`, which must hold every
    // row those output rows read; other inputs are read from `io`. Only the output columns
    // [columns.begin, columns.end) of each row are written. On the calling thread, for
    // operators with a row window only.
    virtual void invokeRows(const NodeTensors& io, int image, const float* input, int first, int count, float* output,
                            int begin, int stop, ColumnSpan columns) {
        (void)io, (void)image, (void)input, (void)first, (void)count, (void)output, (void)begin, (void)stop,
            (void)columns;
    }
    // For an operator that only clamps its input: true, with the range.
    virtual bool clampRange(float* lo, float* hi) const {
        (void)lo;
        (void)hi;
        return false;
    }
    // For a multiplication of two tensors: true, with the clamp it applies to the product.
    virtual bool productClamp(float* lo, float* hi) const {
        (void)lo;
        (void)hi;
        return false;
    }
    // For an addition of two tensors: true, with the clamp it applies to the sum.
    virtual bool sumClamp(float* lo, float* hi) const {
        (void)lo;
        (void)hi;
        return false;
    }
};

using KernelFactory = std::unique_ptr<Kernel> (*)(const format::Operator& op);

// Null for a code without a kernel.
KernelFactory findBuiltinKernel(int code);

// Shared checks.
void expectInputs(const NodeTensors& io, int min_count, int max_count);
void expectType(const Tensor& tensor, TensorType type, const char* role);
void expectRank(const Tensor& tensor, std::size_t rank, const char* role);
// The constant's values as int32 (int32 or int64 storage); fails on a non-constant tensor.
std::vector<int> constantInts(const Tensor& tensor, const char* role);

}  // namespace qel::tflite::kernels
