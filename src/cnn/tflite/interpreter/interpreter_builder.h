#pragma once
// Makes interpreters of one model with one operator set. The model and the resolver's
// registrations must outlive the interpreters built. The interpreters report to the model's
// reporter, or to the one given to the builder.
#include "cnn/tflite/interpreter/interpreter.h"
#include "cnn/tflite/interpreter/model.h"

namespace qel::tflite {

class InterpreterBuilder {
public:
    InterpreterBuilder(const FlatBufferModel& model, const BuiltinOpResolver& resolver, ErrorReporter* reporter = nullptr)
        : model_(model), resolver_(resolver), reporter_(reporter ? reporter : model.error_reporter()) {}

    // Checks the graph, copies the constants (float16 and quantised weights read by a
    // DEQUANTIZE become float32 here) and makes the kernels. The interpreter still needs
    // AllocateTensors. On failure reports the reason, leaves *interpreter null, returns kError.
    Status operator()(std::unique_ptr<Interpreter>* interpreter, int num_threads = 1);

    // An interpreter over a graph read from another format: its tensors (constants with their
    // data), steps in order of execution, inputs and outputs. The same fusions apply. Tensor
    // indices are trusted: the caller made them.
    static std::unique_ptr<Interpreter> fromSteps(ErrorReporter* reporter, std::vector<Tensor> tensors,
                                                  std::vector<Interpreter::Step> steps, std::vector<int> inputs,
                                                  std::vector<int> outputs, int num_threads);

private:
    // Build-time fusions (interpreter_fusion.cpp); results stay the same bits.
    static void fuseScales(std::vector<Interpreter::Step>& steps, const std::vector<Tensor>& tensors,
                           const std::vector<int>& graph_outputs);
    static void fuseResidualAdds(std::vector<Interpreter::Step>& steps, const std::vector<Tensor>& tensors,
                                 const std::vector<int>& graph_inputs, const std::vector<int>& graph_outputs);
    static void fuseClamps(std::vector<Interpreter::Step>& steps, const std::vector<int>& graph_outputs);
    static void fuseSlopes(std::vector<Interpreter::Step>& steps, const std::vector<Tensor>& tensors,
                           const std::vector<int>& graph_outputs);

    const FlatBufferModel& model_;
    const BuiltinOpResolver& resolver_;
    ErrorReporter* reporter_;
};

}  // namespace qel::tflite
