#pragma once
// A loaded model: its declared inputs and outputs and the OpenCV network that executes it.
// Runs of one session are serialised (an OpenCV network keeps per-run state).
#include "onnx_runtime/model_description.h"
#include "onnx_runtime/objects.h"

#include <opencv2/dnn.hpp>

#include <mutex>

struct OrtSession {
    OrtSession(const void* model, std::size_t length, const OrtSessionOptions& options);

    // Feeds the named inputs and returns new values for the named outputs.
    void run(const char* const* input_names, const OrtValue* const* inputs, std::size_t input_count,
             const char* const* output_names, std::size_t output_count, OrtValue** outputs);

    ort_runtime::ModelDescription model;
    OrtSessionOptions options;

private:
    cv::dnn::Net net_;
    std::mutex run_lock_;
};
