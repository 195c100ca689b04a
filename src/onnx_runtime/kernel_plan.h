#pragma once
// An execution plan of an ONNX graph on the engine's kernel library: the graph's operators made
// into the .tflite interpreter's kernels over one arena, with 4-D values kept channels-last
// between the operators that work on them, constant subgraphs computed once at build time and
// batch normalisations folded into the convolutions before them. Graphs with an operator or an
// operator form the plan does not run are left to the caller's other executor.
#include "onnx_runtime/objects.h"

#include <onnx/onnx_pb.h>

#include <memory>
#include <string>
#include <vector>

namespace ort_runtime {

class KernelPlan {
public:
    ~KernelPlan();

    // The plan of a checked model, run on `threads` threads (1: the calling thread only); null,
    // with the reason in `why_not` (naming the operator), when the graph is not for this plan.
    static std::unique_ptr<KernelPlan> build(const onnx::ModelProto& model, int threads, std::string* why_not);

    // One run: `inputs` in the order of the model's inputs (element type and shape checked by
    // the caller), `outputs[i]` the model's output `output_indices[i]`, created here, on at most
    // `threads` of the plan's threads (0: all of them). Not for concurrent use.
    void run(const std::vector<const OrtValue*>& inputs, const std::vector<std::size_t>& output_indices,
             OrtValue** outputs, int threads = 0);

    int threads() const;

private:
    struct State;
    explicit KernelPlan(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace ort_runtime
