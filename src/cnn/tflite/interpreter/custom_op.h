#pragma once
// Operators defined outside the interpreter: a registration record with callbacks, the node
// they run on and the context through which they reach tensors and report errors.
#include "cnn/tflite/interpreter/tensor.h"

#include <cstddef>
#include <vector>

namespace qel::tflite {

class ErrorReporter;

// The tensors one operator node reads and writes (indices into the interpreter's tensor
// table; -1 marks an absent optional input) and the node's own data.
struct Node {
    std::vector<int> inputs;
    std::vector<int> outputs;
    const void* custom_initial_data = nullptr;
    std::size_t custom_initial_data_size = 0;
    void* user_data = nullptr;
};

// The interpreter as seen from an operator's callbacks. Valid only during a callback.
class Context {
public:
    Context(std::vector<Tensor>& tensors, ErrorReporter* reporter) : tensors_(tensors), reporter_(reporter) {}
    // Null outside the tensor table.
    Tensor* tensor(int index) const;
    std::size_t tensors_size() const { return tensors_.size(); }
    void ReportError(const char* format, ...) const __attribute__((format(printf, 2, 3)));

private:
    std::vector<Tensor>& tensors_;
    ErrorReporter* reporter_;
};

// One operator. The record must outlive every interpreter that uses it. `init` (optional)
// makes the node's user data from the custom options, `free` releases it; `prepare` checks
// the node and may leave output shapes as the model declares them; `invoke` computes.
struct Registration {
    void* (*init)(Context* context, const char* buffer, std::size_t length) = nullptr;
    void (*free)(Context* context, void* user_data) = nullptr;
    Status (*prepare)(Context* context, Node* node) = nullptr;
    Status (*invoke)(Context* context, Node* node) = nullptr;
    const char* profiling_string = nullptr;
    int builtin_code = 0;
    const char* custom_name = nullptr;
    int version = 0;
};

// Helpers for operator callbacks; a missing tensor gives null.
inline int NumInputs(const Node* node) { return static_cast<int>(node->inputs.size()); }
inline int NumOutputs(const Node* node) { return static_cast<int>(node->outputs.size()); }
Tensor* GetInput(const Context* context, const Node* node, int i);
Tensor* GetOutput(const Context* context, const Node* node, int i);
inline int NumDimensions(const Tensor* tensor) { return static_cast<int>(tensor->dims.size()); }
// 0 for a dimension the tensor does not have.
int SizeOfDimension(const Tensor* tensor, int dim);

}  // namespace qel::tflite

// Returns kError from the enclosing callback when a != b, reporting
// "<file>:<line> <a> != <b> (<value a> != <value b>)".
#define QEL_TFLITE_ENSURE_EQ(context, a, b)                                                    \
    do {                                                                                       \
        const auto ensure_a_ = (a);                                                            \
        const auto ensure_b_ = (b);                                                            \
        if (ensure_a_ != ensure_b_) {                                                          \
            (context)->ReportError("%s:%d %s != %s (%d != %d)", __FILE__, __LINE__, #a, #b,    \
                                   static_cast<int>(ensure_a_), static_cast<int>(ensure_b_));  \
            return ::qel::tflite::kError;                                                      \
        }                                                                                      \
    } while (0)
