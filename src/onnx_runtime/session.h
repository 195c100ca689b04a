#pragma once
// A loaded model: its declared inputs and outputs and what executes it: a plan on the engine's
// kernels when every operator of the graph is on it, else the OpenCV network (which operator
// sent it there goes to the verbose log). Both run on the options' intra-op thread count.
// Runs of one session are serialised (both executors keep per-run state).
#include "onnx_runtime/kernel_plan.h"
#include "onnx_runtime/model_description.h"
#include "onnx_runtime/objects.h"

#include <opencv2/dnn.hpp>

#include <memory>
#include <mutex>

struct OrtSession {
    OrtSession(const void* model, std::size_t length, const OrtSessionOptions& options, const OrtEnv& env);
    ~OrtSession();

    // Feeds the named inputs and returns new values for the named outputs, on at most
    // `threads` threads when it is above 0.
    void run(const char* const* input_names, const OrtValue* const* inputs, std::size_t input_count,
             const char* const* output_names, std::size_t output_count, OrtValue** outputs, int threads = 0);

    ort_runtime::ModelDescription model;
    OrtSessionOptions options;

private:
    std::unique_ptr<ort_runtime::KernelPlan> plan_;
    cv::dnn::Net net_;
    std::mutex run_lock_;
};
