/*
 * Gives operator callbacks bounds-checked access to tensors and a way to report errors. GetInput
 * and GetOutput turn a position in the node's list into a table index, which Context::tensor
 * checks again. ReportError hands its format and arguments on to the reporter.
 */
#include "cnn/tflite/interpreter/custom_op.h"

#include "cnn/tflite/interpreter/error_reporter.h"

namespace qel::tflite {

Tensor* Context::tensor(int index) const {
    if (index < 0 || static_cast<std::size_t>(index) >= tensors_.size()) return nullptr;
    return &tensors_[static_cast<std::size_t>(index)];
}

void Context::ReportError(const char* format, ...) const {
    std::va_list args;
    va_start(args, format);
    reporter_->Report(format, args);
    va_end(args);
}

Tensor* GetInput(const Context* context, const Node* node, int i) {
    if (i < 0 || i >= NumInputs(node)) return nullptr;
    // An absent optional input holds -1 here, which tensor() turns into null.
    return context->tensor(node->inputs[static_cast<std::size_t>(i)]);
}

Tensor* GetOutput(const Context* context, const Node* node, int i) {
    if (i < 0 || i >= NumOutputs(node)) return nullptr;
    return context->tensor(node->outputs[static_cast<std::size_t>(i)]);
}

int SizeOfDimension(const Tensor* tensor, int dim) {
    if (dim < 0 || dim >= NumDimensions(tensor)) return 0;
    return tensor->dims[static_cast<std::size_t>(dim)];
}

}  // namespace qel::tflite
