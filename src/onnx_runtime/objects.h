#pragma once
// The runtime's objects behind the opaque handles of ort_api.h.
#include "onnx_runtime/ort_api.h"

#include <cstdint>
#include <string>
#include <vector>

struct OrtStatus {
    OrtErrorCode code;
    std::string message;
};

struct OrtEnv {
    int log_level;
    std::string log_id;
};

struct OrtSessionOptions {
    int intra_op_threads = 0;
    int inter_op_threads = 0;
    OrtExecutionMode execution_mode = ORT_EXECUTION_SEQUENTIAL;
    OrtOptimizationLevel optimization_level = ORT_OPTIMIZATION_ALL;
};

struct OrtRunOptions {
    int intra_op_threads = 0;  // at most the session's; 0: the session's
};

// Element type and shape of a tensor; -1 marks a dynamic dimension.
struct OrtTensorTypeAndShapeInfo {
    OrtElementType type = ORT_ELEMENT_UNDEFINED;
    std::vector<std::int64_t> dims;
};

// Type of a model input or output; only tensors carry a tensor view.
struct OrtTypeInfo {
    bool is_tensor = false;
    OrtTensorTypeAndShapeInfo tensor;
};

struct OrtMemoryInfo {
    OrtAllocatorKind allocator_kind;
    OrtMemoryKind memory_kind;
};

struct OrtAllocator {};

// A tensor over caller memory (wrapped) or over memory of its own (owned).
struct OrtValue {
    OrtTensorTypeAndShapeInfo info;
    void* data = nullptr;
    std::vector<unsigned char> owned;
};
