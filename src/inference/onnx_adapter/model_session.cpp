/*
 * Builds an ONNX Runtime session from model bytes held in memory and copies its float outputs into
 * a caller's buffer. Construction has a fixed order: the options are filled, the session is
 * created from them, then names and shapes are read from the session. A run wraps the caller's
 * input, lets the runtime allocate the outputs and packs their values one after another. Handles
 * are stored in members as they are created, so release can free a half-built session.
 */
#include "inference/onnx_adapter/model_session.h"

#include "data/context/v2/context.h"
#include "inference/ort_library.h"
#include "inference/runtime_error.h"
#include "utils/rassert/error.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace qel::cnn::onnx_adapter_details {
namespace {

// A type record released when it goes out of scope.
using TypeInfo = std::unique_ptr<OrtTypeInfo, void (*)(OrtTypeInfo*)>;

// Product of the dimensions, or -1 when one of them is dynamic.
std::int64_t staticCount(const std::vector<std::int64_t>& dims) {
    // {1, 3, 224, 224} gives 150528 and {1, -1, 4} gives -1. An empty list gives 1, the value
    // count of a scalar.
    std::int64_t count = 1;
    for (const std::int64_t d : dims) {
        if (d < 0) return -1;
        count *= d;
    }
    return count;
}

}  // namespace

ModelSession::ModelSession(const char* model, std::size_t length, const Size& input_size,
                           const RuntimeSettings& settings)
    : _input_size(input_size) {
    // The destructor does not run when a constructor throws, so whatever build had created must be
    // released here before the error goes on.
    try {
        build(model, length, settings);
    } catch (...) {
        release();
        throw;
    }
}

ModelSession::~ModelSession() { release(); }

// A null status means success. The message text belongs to the status, so it is copied before the
// status is released; the call then ends in an error and does not return.
void ModelSession::checkStatus(OrtStatus* status) const {
    if (!status) return;
    const std::string message = _api->GetErrorMessage(status);
    _api->ReleaseStatus(status);
    inference::failWithRuntimeText(message, 0xaade2e30);
}

void ModelSession::build(const char* model, std::size_t length, const RuntimeSettings& settings) {
    data::context::v2::Context options;
    options["use_cuda"] = settings.use_cuda;
    options["use_legacy"] = settings.use_legacy;
    if (!settings.path_to_lib_dir.empty()) options["library_path"] = settings.path_to_lib_dir;
    // The library object lives as long as the process, so the function table kept in _api stays
    // valid even for a release during shutdown.
    const inference::OrtLibrary& library = inference::OrtLibrary::instance(options);
    _api = library.getApi();

    checkStatus(_api->CreateSessionOptions(&_session_options));
    checkStatus(_api->SetIntraOpNumThreads(_session_options, settings.num_threads));
    // With mode 0 the runtime keeps its default execution mode, and the inter-op thread count from
    // the settings is not applied.
    if (settings.execution_mode != 0) {
        checkStatus(_api->SetSessionExecutionMode(_session_options,
                                                  static_cast<OrtExecutionMode>(settings.execution_mode)));
        checkStatus(_api->SetInterOpNumThreads(_session_options, settings.inter_op_num_threads));
    }
    checkStatus(_api->SetSessionGraphOptimizationLevel(_session_options, ORT_OPTIMIZATION_ALL));
    if (settings.use_cuda) {
        // The legacy choice calls the library's exported provider function, which takes just the
        // device number. The other path goes through the function table and can pass the memory
        // and convolution settings too.
        if (settings.use_legacy) {
            checkStatus(library.SessionOptionsAppendExecutionProvider_CUDA(_session_options, settings.gpu_index));
        } else {
            // Value initialisation zeroes the fields that are not set below.
            OrtCudaProviderOptions cuda{};
            cuda.device_id = settings.gpu_index;
            cuda.cudnn_conv_algo_search = settings.cudnn_conv_algo_search;
            cuda.gpu_mem_limit = static_cast<std::size_t>(settings.gpu_mem_limit);
            cuda.arena_extend_strategy = settings.arena_extend_strategy;
            cuda.do_copy_in_default_stream = settings.do_copy_in_default_stream;
            checkStatus(_api->SessionOptionsAppendExecutionProvider_CUDA(_session_options, &cuda));
        }
    }
    // This is the runtime's shared default allocator, which the session does not own, so release
    // leaves it alone. It must be fetched before the names are read, as they are allocated from
    // it.
    checkStatus(_api->GetAllocatorWithDefaultOptions(&_allocator));
    // The options must be complete by now: changing them after the session is created has no
    // effect on it.
    checkStatus(_api->CreateSessionFromArray(library.getEnv(), model, length, _session_options, &_session));
    std::size_t count = 0;
    checkStatus(_api->SessionGetInputCount(_session, &count));
    _input_count = count;
    readInput();
    checkStatus(_api->SessionGetOutputCount(_session, &count));
    readOutputs(count);
    checkStatus(_api->CreateCpuMemoryInfo(ORT_ALLOCATOR_ARENA, ORT_MEMORY_DEFAULT, &_memory_info));
}

ModelSession::Port ModelSession::describePort(OrtTypeInfo* raw) const {
    // Owning the record from the first line frees it even when a later call throws. The tensor
    // info below is a view into this record, so it is not released separately and must not outlive
    // it.
    const TypeInfo type(raw, _api->ReleaseTypeInfo);
    const OrtTensorTypeAndShapeInfo* info = nullptr;
    checkStatus(_api->CastTypeInfoToTensorInfo(type.get(), &info));
    Port port;
    // An input or output that is not a tensor yields no info. The port then keeps
    // ORT_ELEMENT_UNDEFINED, which the float checks in readInput and readOutputs reject.
    if (!info) return port;
    checkStatus(_api->GetTensorElementType(info, &port.element));
    std::size_t rank = 0;
    checkStatus(_api->GetDimensionsCount(info, &rank));
    port.dims.resize(rank);
    checkStatus(_api->GetDimensions(info, port.dims.data(), rank));
    return port;
}

void ModelSession::readInput() {
    checkStatus(_api->SessionGetInputName(_session, 0, _allocator, &_input_name));
    OrtTypeInfo* type = nullptr;
    checkStatus(_api->SessionGetInputTypeInfo(_session, 0, &type));
    Port port = describePort(type);
    QEL_ASSERT_BARE(port.element == ORT_ELEMENT_FLOAT, 0xa5c5e00c);
    _input_dims = std::move(port.dims);
    QEL_ASSERT_BARE(_input_dims.size() == 4, 0xa5c5e00b);
    // Copied before the batch is replaced, so that makeNetworkSession can still see a -1 and offer
    // a variable batch.
    _declared_input_dims = _input_dims;
    // Runs take one entry at a time: {-1, 3, 224, 224} becomes {1, 3, 224, 224}, and its 150528
    // values must then match the adapter's input size.
    if (_input_dims[0] == -1) _input_dims[0] = 1;
    // A fixed model input must take exactly the adapter's values: no value left over or missing.
    const std::int64_t fixed = staticCount(_input_dims);
    QEL_ASSERT_BARE(fixed < 0 || std::uint64_t(fixed) == _input_size.total(), 0x6a0e39d2);
}

void ModelSession::readOutputs(std::size_t count) {
    // outputDims() returns the front element, which requires at least one output.
    QEL_ASSERT_BARE(count >= 1, 0xa5c5e04d);
    for (std::size_t i = 0; i < count; ++i) {
        char* name = nullptr;
        checkStatus(_api->SessionGetOutputName(_session, i, _allocator, &name));
        // Stored before the next call that can throw, so release can free the name.
        _output_names.push_back(name);
        OrtTypeInfo* type = nullptr;
        checkStatus(_api->SessionGetOutputTypeInfo(_session, i, &type));
        Port port = describePort(type);
        QEL_ASSERT_BARE(port.element == ORT_ELEMENT_FLOAT, 0xa5c5e04c);
        // Shapes are kept for one entry: {-1, 1000} becomes {1, 1000} with count 1000, while {-1,
        // -1, 4} gets count -1 and is measured after each run.
        if (!port.dims.empty()) port.dims[0] = 1;
        _output_counts.push_back(staticCount(port.dims));
        _output_dims.push_back(std::move(port.dims));
    }
}

void ModelSession::run(const float* input, float* output, std::size_t output_capacity, int threads) const {
    runOutputs(input, 1, output, output_capacity, threads);
}

void ModelSession::runAll(const float* input, float* output, std::size_t output_capacity) const {
    runOutputs(input, _output_names.size(), output, output_capacity, 0);
}

void ModelSession::runOutputs(const float* input, std::size_t outputs, float* output, std::size_t output_capacity,
                              int threads) const {
    OrtRunOptions* run_options = nullptr;
    // Without a positive cap no run options are made, and the run uses the session's own thread
    // settings.
    if (threads > 0) {
        checkStatus(_api->CreateRunOptions(&run_options));
        OrtStatus* set_status = _api->RunOptionsSetIntraOpNumThreads(run_options, threads);
        // Nothing owns the options yet, so they are released by hand before checkStatus can throw.
        if (set_status) _api->ReleaseRunOptions(run_options);
        checkStatus(set_status);
    }
    // A null pointer is fine here: the deleter is then not called, and Run accepts null options as
    // the defaults.
    const std::unique_ptr<OrtRunOptions, void (*)(OrtRunOptions*)> options(run_options, _api->ReleaseRunOptions);
    OrtValue* input_value = nullptr;
    // The tensor refers to the caller's memory instead of copying it, so the input must stay alive
    // until Run returns. The cast is needed because the runtime's function takes a non-const
    // pointer.
    checkStatus(_api->CreateTensorWithDataAsOrtValue(_memory_info, const_cast<float*>(input),
                                                     sizeof(float) * _input_size.total(), _input_dims.data(),
                                                     _input_dims.size(), ORT_ELEMENT_FLOAT, &input_value));
    // Null entries ask the runtime to allocate the outputs itself.
    std::vector<OrtValue*> output_values(outputs, nullptr);
    OrtStatus* run_status = _api->Run(_session, options.get(), &_input_name, &input_value, 1, _output_names.data(),
                                      outputs, output_values.data());
    _api->ReleaseValue(input_value);
    std::vector<std::unique_ptr<OrtValue, void (*)(OrtValue*)>> results;
    for (OrtValue* value : output_values) results.emplace_back(value, _api->ReleaseValue);
    // Checked only now, when the input value is released and the outputs have owners, so a failed
    // run leaks neither.
    checkStatus(run_status);

    std::size_t written = 0;
    for (std::size_t i = 0; i < outputs; ++i) {
        int is_tensor = 0;
        checkStatus(_api->IsTensor(results[i].get(), &is_tensor));
        const bool isTensor = is_tensor != 0;
        QEL_ASSERT(isTensor, 0x9f4ec448);
        // The values copied must be what the runtime produced and what the output tensor holds.
        OrtTensorTypeAndShapeInfo* shape = nullptr;
        checkStatus(_api->GetTensorTypeAndShape(results[i].get(), &shape));
        std::size_t produced = 0;
        OrtStatus* count_status = _api->GetTensorShapeElementCount(shape, &produced);
        _api->ReleaseTensorTypeAndShapeInfo(shape);
        checkStatus(count_status);
        // A known count wins over the produced one: for a declared {8, 10} the count is 10, so
        // just the first entry's values are copied.
        const std::size_t copied = _output_counts[i] >= 0 ? std::size_t(_output_counts[i]) : produced;
        // The subtraction cannot wrap, because this same check has kept written at or below
        // output_capacity in earlier rounds.
        QEL_ASSERT_BARE(copied <= produced && copied <= output_capacity - written, 0x1f7b6c05);
        void* values = nullptr;
        checkStatus(_api->GetTensorMutableData(results[i].get(), &values));
        if (copied) std::memcpy(output + written, values, copied * sizeof(float));
        written += copied;
    }
    // A buffer that is only partly filled is an error too, so the caller never receives unset
    // values.
    QEL_ASSERT_BARE(written == output_capacity, 0x1f7b6c05);
}

void ModelSession::release() noexcept {
    // No table means build stopped before it created anything.
    if (!_api) return;
    // A failed free still returns a status that must be released itself; throwing is not possible
    // in a noexcept function.
    auto ignore = [this](OrtStatus* status) {
        if (status) _api->ReleaseStatus(status);
    };
    if (_input_name) ignore(_api->AllocatorFree(_allocator, _input_name));
    for (char* name : _output_names) ignore(_api->AllocatorFree(_allocator, name));
    _output_names.clear();
    if (_memory_info) _api->ReleaseMemoryInfo(_memory_info);
    if (_session) _api->ReleaseSession(_session);
    if (_session_options) _api->ReleaseSessionOptions(_session_options);
    _input_name = nullptr;
    _memory_info = nullptr;
    _session = nullptr;
    _session_options = nullptr;
}

}  // namespace qel::cnn::onnx_adapter_details
