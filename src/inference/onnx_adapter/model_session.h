#pragma once
// One ONNX model loaded in the model runtime (OrtLibrary) with the options of a component's
// runtime settings: its first input, fed as 32-bit floats, and its outputs read as 32-bit
// floats, the first alone or all of them one after another.
// Not synchronised: the owning adapter runs it under its own lock.
#include "config/runtime_settings.h"
#include "cnn/size.h"
#include "onnx_runtime/ort_api.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qel::cnn::onnx_adapter_details {

class ModelSession {
public:
    ModelSession(const char* model, std::size_t length, const Size& input_size, const RuntimeSettings& settings);
    ~ModelSession();
    ModelSession(const ModelSession&) = delete;
    ModelSession& operator=(const ModelSession&) = delete;

    // Runs the model once on input_size.total() floats in the model's order; writes the first
    // output's values, which must be exactly `output_capacity` floats. `threads` above 0 caps
    // the run's threads below the settings' count.
    void run(const float* input, float* output, std::size_t output_capacity, int threads = 0) const;
    // The same run writing every output's values, one output after another in the model's
    // order; together they must be exactly `output_capacity` floats.
    void runAll(const float* input, float* output, std::size_t output_capacity) const;

    // The model's input count, its first input's dimensions as declared (batch -1 when it
    // varies) and its first output's dimensions for one entry (-1 where one varies).
    std::size_t inputCount() const { return _input_count; }
    const std::vector<std::int64_t>& declaredInputDims() const { return _declared_input_dims; }
    const std::vector<std::int64_t>& outputDims() const { return _output_dims.front(); }
    // Every output's dimensions for one entry, in the model's order.
    const std::vector<std::vector<std::int64_t>>& allOutputDims() const { return _output_dims; }

    // Turns a failed status into an engine error carrying the runtime's message.
    void checkStatus(OrtStatus* status) const;

private:
    // Element type and dimensions of a model input or output.
    struct Port {
        OrtElementType element = ORT_ELEMENT_UNDEFINED;
        std::vector<std::int64_t> dims;
    };

    void build(const char* model, std::size_t length, const RuntimeSettings& settings);
    // Takes ownership of the type record and releases it.
    Port describePort(OrtTypeInfo* type) const;
    void readInput();
    void readOutputs(std::size_t count);
    // Runs the model for its first `outputs` outputs and writes their values one after another.
    void runOutputs(const float* input, std::size_t outputs, float* output, std::size_t output_capacity,
                    int threads) const;
    // Releases whatever was built; failures of these calls are ignored.
    void release() noexcept;

    Size _input_size;
    const OrtApi* _api = nullptr;
    char* _input_name = nullptr;
    std::vector<std::int64_t> _input_dims;
    std::vector<std::int64_t> _declared_input_dims;
    std::size_t _input_count = 0;
    std::vector<char*> _output_names;
    std::vector<std::vector<std::int64_t>> _output_dims;
    std::vector<std::int64_t> _output_counts;  // -1 where an output dimension after the first is dynamic
    OrtSession* _session = nullptr;
    OrtSessionOptions* _session_options = nullptr;
    OrtAllocator* _allocator = nullptr;
    OrtMemoryInfo* _memory_info = nullptr;
};

}  // namespace qel::cnn::onnx_adapter_details
