// The function table and the library's one exported entry.
#include "onnx_runtime/ort_api.h"

#include "onnx_runtime/lazy_statics.h"
#include "onnx_runtime/objects.h"
#include "onnx_runtime/session.h"
#include "onnx_runtime/status.h"
#include "onnx_runtime/tensor.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#ifndef ORT_RUNTIME_API_VERSION
#error "ORT_RUNTIME_API_VERSION must name the highest table version this build serves"
#endif

namespace {

using ort_runtime::Failure;
using ort_runtime::guarded;
using ort_runtime::requireArgument;

// The functions below use its address alone, as the token that callers receive and hand back; the
// memory itself comes from malloc.
OrtAllocator default_allocator;

// Thread counts: negative is refused, 0 keeps the default, larger counts are bounded by the machine.
int boundedThreadCount(int count) {
    if (count < 0) throw Failure(ORT_INVALID_ARGUMENT, "thread count must not be negative");
    // hardware_concurrency may return 0 when the count is unknown, so at least one thread is
    // assumed. On a machine with 8 threads a count of 64 becomes 8, while 0 passes through as 0.
    const int machine = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    return std::min(count, machine);
}

// Uses malloc because the caller gives the text back through allocatorFree, which calls std::free.
// The extra byte holds the terminating zero, so a name of 4 characters takes 5 bytes.
char* copyName(const std::string& name) {
    char* text = static_cast<char*>(std::malloc(name.size() + 1));
    if (!text) throw std::bad_alloc();
    std::memcpy(text, name.c_str(), name.size() + 1);
    return text;
}

// Returns a reference into the given list, so it holds only as long as that list does. The index
// is unsigned: a caller's -1 arrives as a huge number and is refused as well.
const ort_runtime::TensorDescription& described(const std::vector<ort_runtime::TensorDescription>& list,
                                                std::size_t index) {
    if (index >= list.size()) throw Failure(ORT_INVALID_ARGUMENT, "index out of range");
    return list[index];
}

// A null pointer and a foreign allocator get different messages. Memory in this table comes from
// malloc and goes to free, so accepting another allocator would mix two heaps.
void requireDefaultAllocator(const OrtAllocator* allocator) {
    requireArgument(allocator, "allocator");
    if (allocator != &default_allocator) throw Failure(ORT_INVALID_ARGUMENT, "unknown allocator");
}

// The status is the product here, not a report on the call, so it is returned directly and not
// through guarded. A null message becomes an empty text.
OrtStatus* createStatus(OrtErrorCode code, const char* message) {
    return ort_runtime::makeStatus(code, message ? message : "");
}
// A null status stands for success, so it reads as ORT_OK here and as an empty message below.
OrtErrorCode getErrorCode(const OrtStatus* status) { return status ? status->code : ORT_OK; }
// The text belongs to the status and must not be used after the status is released.
const char* getErrorMessage(const OrtStatus* status) { return status ? status->message.c_str() : ""; }
// The namespace qualifier matters: without it the name would find this very function and recurse.
void releaseStatus(OrtStatus* status) { ort_runtime::releaseStatus(status); }

OrtStatus* createEnv(int log_level, const char* log_id, OrtEnv** out) {
    // The bodies passed to guarded return nothing and refuse by throwing; guarded supplies the
    // status for the C caller. Anything that may throw therefore belongs inside the body.
    return guarded([&] {
        requireArgument(log_id, "log id");
        requireArgument(out, "out");
        // Runs before the environment is allocated, so a failure here leaves *out unwritten and
        // nothing to free.
        ort_runtime::buildLazyStatics();
        *out = new OrtEnv{log_level, log_id};
    });
}
void releaseEnv(OrtEnv* env) { delete env; }

OrtStatus* createSessionOptions(OrtSessionOptions** out) {
    return guarded([&] {
        requireArgument(out, "out");
        *out = new OrtSessionOptions();
    });
}
OrtStatus* setIntraOpNumThreads(OrtSessionOptions* options, int count) {
    return guarded([&] {
        requireArgument(options, "options");
        // A refused count throws before the assignment, so the earlier setting stays.
        options->intra_op_threads = boundedThreadCount(count);
    });
}
OrtStatus* setInterOpNumThreads(OrtSessionOptions* options, int count) {
    return guarded([&] {
        requireArgument(options, "options");
        options->inter_op_threads = boundedThreadCount(count);
    });
}
OrtStatus* setSessionExecutionMode(OrtSessionOptions* options, OrtExecutionMode mode) {
    return guarded([&] {
        requireArgument(options, "options");
        // A C caller can pass any integer as the enum, so the value is checked before it is
        // stored.
        if (mode != ORT_EXECUTION_SEQUENTIAL && mode != ORT_EXECUTION_PARALLEL)
            throw Failure(ORT_INVALID_ARGUMENT, "unknown execution mode " + std::to_string(mode));
        options->execution_mode = mode;
    });
}
OrtStatus* setSessionGraphOptimizationLevel(OrtSessionOptions* options, OrtOptimizationLevel level) {
    return guarded([&] {
        requireArgument(options, "options");
        // Levels are compared one by one, so the check does not depend on their numeric values
        // being consecutive.
        if (level != ORT_OPTIMIZATION_NONE && level != ORT_OPTIMIZATION_BASIC && level != ORT_OPTIMIZATION_EXTENDED &&
            level != ORT_OPTIMIZATION_ALL)
            throw Failure(ORT_INVALID_ARGUMENT, "unknown graph optimization level " + std::to_string(level));
        options->optimization_level = level;
    });
}
// Refuses every request and leaves the options unchanged. Null arguments are reported first, so
// ORT_PROVIDER_UNAVAILABLE means that the call itself was well formed.
OrtStatus* appendCudaProvider(OrtSessionOptions* options, const OrtCudaProviderOptions* cuda) {
    return guarded([&] {
        requireArgument(options, "options");
        requireArgument(cuda, "CUDA options");
        throw Failure(ORT_PROVIDER_UNAVAILABLE, "CUDA is not available: this runtime executes on the CPU only");
    });
}
void releaseSessionOptions(OrtSessionOptions* options) { delete options; }

// *out is written only after the session has been fully constructed; a model that makes the
// constructor throw leaves it as it was.
OrtStatus* createSessionFromArray(const OrtEnv* env, const void* model, size_t length,
                                  const OrtSessionOptions* options, OrtSession** out) {
    return guarded([&] {
        requireArgument(env, "environment");
        requireArgument(model, "model");
        requireArgument(options, "options");
        requireArgument(out, "out");
        *out = new OrtSession(model, length, *options, *env);
    });
}
OrtStatus* sessionGetInputCount(const OrtSession* session, size_t* out) {
    return guarded([&] {
        requireArgument(session, "session");
        requireArgument(out, "out");
        *out = session->model.inputs.size();
    });
}
OrtStatus* sessionGetOutputCount(const OrtSession* session, size_t* out) {
    return guarded([&] {
        requireArgument(session, "session");
        requireArgument(out, "out");
        *out = session->model.outputs.size();
    });
}
// The caller receives its own copy of the name, which stays valid after the session is released
// and must be given back through allocatorFree.
OrtStatus* sessionGetInputName(const OrtSession* session, size_t index, OrtAllocator* allocator, char** out) {
    return guarded([&] {
        requireArgument(session, "session");
        requireDefaultAllocator(allocator);
        requireArgument(out, "out");
        *out = copyName(described(session->model.inputs, index).name);
    });
}
OrtStatus* sessionGetOutputName(const OrtSession* session, size_t index, OrtAllocator* allocator, char** out) {
    return guarded([&] {
        requireArgument(session, "session");
        requireDefaultAllocator(allocator);
        requireArgument(out, "out");
        *out = copyName(described(session->model.outputs, index).name);
    });
}
// Creates a separate object for each call, to be released with releaseTypeInfo.
OrtStatus* sessionGetInputTypeInfo(const OrtSession* session, size_t index, OrtTypeInfo** out) {
    return guarded([&] {
        requireArgument(session, "session");
        requireArgument(out, "out");
        *out = new OrtTypeInfo(described(session->model.inputs, index).type);
    });
}
OrtStatus* sessionGetOutputTypeInfo(const OrtSession* session, size_t index, OrtTypeInfo** out) {
    return guarded([&] {
        requireArgument(session, "session");
        requireArgument(out, "out");
        *out = new OrtTypeInfo(described(session->model.outputs, index).type);
    });
}
OrtStatus* run(OrtSession* session, const OrtRunOptions* run_options, const char* const* input_names,
               const OrtValue* const* inputs, size_t input_count, const char* const* output_names,
               size_t output_count, OrtValue** outputs) {
    return guarded([&] {
        requireArgument(session, "session");
        // Only the session pointer is tested here; names, values and counts go on as given.
        // Missing run options pass a thread count of 0, the same value boundedThreadCount lets
        // through for the default.
        session->run(input_names, inputs, input_count, output_names, output_count, outputs,
                     run_options ? run_options->intra_op_threads : 0);
    });
}
void releaseSession(OrtSession* session) { delete session; }

// The result points into type_info: it lives as long as that object and must not be released
// separately. A type that is not a tensor gives null with a successful status, so callers have to
// test the pointer.
OrtStatus* castTypeInfoToTensorInfo(const OrtTypeInfo* type_info, const OrtTensorTypeAndShapeInfo** out) {
    return guarded([&] {
        requireArgument(type_info, "type info");
        requireArgument(out, "out");
        *out = type_info->is_tensor ? &type_info->tensor : nullptr;
    });
}
void releaseTypeInfo(OrtTypeInfo* type_info) { delete type_info; }
OrtStatus* getTensorElementType(const OrtTensorTypeAndShapeInfo* info, OrtElementType* out) {
    return guarded([&] {
        requireArgument(info, "tensor info");
        requireArgument(out, "out");
        *out = info->type;
    });
}
OrtStatus* getDimensionsCount(const OrtTensorTypeAndShapeInfo* info, size_t* out) {
    return guarded([&] {
        requireArgument(info, "tensor info");
        requireArgument(out, "out");
        *out = info->dims.size();
    });
}
OrtStatus* getDimensions(const OrtTensorTypeAndShapeInfo* info, int64_t* dims, size_t count) {
    return guarded([&] {
        requireArgument(info, "tensor info");
        if (count) requireArgument(dims, "dims");
        // Copies the smaller of the two counts. For a shape of 4 dimensions, a count of 2 yields
        // the first two, and a count of 6 writes four entries and leaves the last two untouched.
        // getDimensionsCount gives the size to reserve.
        std::copy_n(info->dims.begin(), std::min(count, info->dims.size()), dims);
    });
}
// Passes 1 where the tensor creators pass the element size, because this count is not multiplied
// into bytes.
OrtStatus* getTensorShapeElementCount(const OrtTensorTypeAndShapeInfo* info, size_t* out) {
    return guarded([&] {
        requireArgument(info, "tensor info");
        requireArgument(out, "out");
        *out = ort_runtime::elementCount(info->dims, 1);
    });
}
// Meant for the copies made by getTensorTypeAndShape, not for the pointer that
// castTypeInfoToTensorInfo lends out.
void releaseTensorTypeAndShapeInfo(OrtTensorTypeAndShapeInfo* info) { delete info; }

OrtStatus* getAllocatorWithDefaultOptions(OrtAllocator** out) {
    return guarded([&] {
        requireArgument(out, "out");
        *out = &default_allocator;
    });
}
// A request for 0 bytes takes 1, because malloc(0) may return null, which the test below would
// report as out of memory.
OrtStatus* allocatorAlloc(OrtAllocator* allocator, size_t size, void** out) {
    return guarded([&] {
        requireDefaultAllocator(allocator);
        requireArgument(out, "out");
        *out = std::malloc(size ? size : 1);
        if (!*out) throw std::bad_alloc();
    });
}
OrtStatus* allocatorFree(OrtAllocator* allocator, void* pointer) {
    return guarded([&] {
        requireDefaultAllocator(allocator);
        // Takes blocks from allocatorAlloc and the names copied by copyName alike; a null pointer
        // does nothing.
        std::free(pointer);
    });
}
OrtStatus* createCpuMemoryInfo(OrtAllocatorKind allocator_kind, OrtMemoryKind memory_kind, OrtMemoryInfo** out) {
    return guarded([&] {
        requireArgument(out, "out");
        if (allocator_kind != ORT_ALLOCATOR_DEVICE && allocator_kind != ORT_ALLOCATOR_ARENA)
            throw Failure(ORT_INVALID_ARGUMENT, "unknown allocator kind");
        if (memory_kind != ORT_MEMORY_DEFAULT) throw Failure(ORT_INVALID_ARGUMENT, "unknown memory kind");
        *out = new OrtMemoryInfo{allocator_kind, memory_kind};
    });
}
void releaseMemoryInfo(OrtMemoryInfo* info) { delete info; }

// Wraps the caller's buffer without copying it. The value keeps the bare pointer and its owned
// storage stays unused, so the buffer must outlive the value and remains the caller's to free.
OrtStatus* createTensorWithData(const OrtMemoryInfo* info, void* data, size_t data_length, const int64_t* shape,
                                size_t shape_length, OrtElementType type, OrtValue** out) {
    return guarded([&] {
        requireArgument(info, "memory info");
        if (shape_length) requireArgument(shape, "shape");
        requireArgument(out, "out");
        // Held by a unique_ptr until the last step, so a check that throws below frees the
        // half-built value.
        auto value = std::make_unique<OrtValue>();
        value->info = {type, std::vector<std::int64_t>(shape, shape + shape_length)};
        const std::size_t size = ort_runtime::elementSize(type);
        const std::size_t bytes = ort_runtime::elementCount(value->info.dims, size) * size;
        // A longer buffer is accepted. A 2 by 3 shape of 4-byte elements needs 24 bytes: a length
        // of 20 is refused, 32 passes.
        if (data_length < bytes) throw Failure(ORT_INVALID_ARGUMENT, "the data is shorter than the shape");
        // Tested after the size is known, so that a tensor of zero bytes may come with a null
        // pointer.
        if (bytes) requireArgument(data, "data");
        value->data = data;
        *out = value.release();
    });
}
OrtStatus* createTensor(OrtAllocator* allocator, const int64_t* shape, size_t shape_length, OrtElementType type,
                        OrtValue** out) {
    return guarded([&] {
        requireDefaultAllocator(allocator);
        if (shape_length) requireArgument(shape, "shape");
        requireArgument(out, "out");
        auto value = std::make_unique<OrtValue>();
        value->info = {type, std::vector<std::int64_t>(shape, shape + shape_length)};
        const std::size_t size = ort_runtime::elementSize(type);
        // The tensor owns this storage and starts zeroed. The data pointer is taken after the
        // assignment, since sizing the storage decides where it lies.
        value->owned.assign(ort_runtime::elementCount(value->info.dims, size) * size, 0);
        value->data = value->owned.data();
        *out = value.release();
    });
}
// Answers 1 without looking at the value; both creators above make tensors.
OrtStatus* isTensor(const OrtValue* value, int* out) {
    return guarded([&] {
        requireArgument(value, "value");
        requireArgument(out, "out");
        *out = 1;
    });
}
// Hands out the stored pointer, not a copy. For a tensor made by createTensorWithData, writes
// through it land in the caller's own buffer.
OrtStatus* getTensorMutableData(OrtValue* value, void** out) {
    return guarded([&] {
        requireArgument(value, "value");
        requireArgument(out, "out");
        *out = value->data;
    });
}
// Gives the caller a new object to release with releaseTensorTypeAndShapeInfo, unlike the borrowed
// pointer from castTypeInfoToTensorInfo.
OrtStatus* getTensorTypeAndShape(const OrtValue* value, OrtTensorTypeAndShapeInfo** out) {
    return guarded([&] {
        requireArgument(value, "value");
        requireArgument(out, "out");
        *out = new OrtTensorTypeAndShapeInfo(value->info);
    });
}
void releaseValue(OrtValue* value) { delete value; }

OrtStatus* createRunOptions(OrtRunOptions** out) {
    return guarded([&] {
        requireArgument(out, "out");
        *out = new OrtRunOptions();
    });
}
// Bounded in the same way as the session's own counts; run hands the value to the session for that
// call.
OrtStatus* runOptionsSetIntraOpNumThreads(OrtRunOptions* options, int count) {
    return guarded([&] {
        requireArgument(options, "run options");
        options->intra_op_threads = boundedThreadCount(count);
    });
}
void releaseRunOptions(OrtRunOptions* options) { delete options; }

// Filled by position, so the order must match the fields of OrtApi. Swapping two entries of the
// same signature, such as setIntraOpNumThreads and setInterOpNumThreads, would still compile and
// silently call the wrong function.
const OrtApi api_table = {
    createStatus, getErrorCode, getErrorMessage, releaseStatus,
    createEnv, releaseEnv,
    createSessionOptions, setIntraOpNumThreads, setInterOpNumThreads, setSessionExecutionMode,
    setSessionGraphOptimizationLevel, appendCudaProvider, releaseSessionOptions,
    createSessionFromArray, sessionGetInputCount, sessionGetOutputCount, sessionGetInputName,
    sessionGetOutputName, sessionGetInputTypeInfo, sessionGetOutputTypeInfo, run, releaseSession,
    castTypeInfoToTensorInfo, releaseTypeInfo, getTensorElementType, getDimensionsCount, getDimensions,
    getTensorShapeElementCount, releaseTensorTypeAndShapeInfo,
    getAllocatorWithDefaultOptions, allocatorAlloc, allocatorFree, createCpuMemoryInfo, releaseMemoryInfo,
    createTensorWithData, createTensor, isTensor, getTensorMutableData, getTensorTypeAndShape, releaseValue,
    createRunOptions, runOptionsSetIntraOpNumThreads, releaseRunOptions,
};

// Every version from 1 to ORT_RUNTIME_API_VERSION gets the same table; 0 or anything newer gets
// null, which the caller must test for.
const OrtApi* getApi(uint32_t version) { return version >= 1 && version <= ORT_RUNTIME_API_VERSION ? &api_table : nullptr; }
const char* getVersionString() { return ORT_RUNTIME_VERSION; }

const OrtApiBase api_base = {getApi, getVersionString};

}  // namespace

// C linkage keeps the symbol name unmangled for lookup by name, and the visibility attribute
// exports it even when the build hides symbols by default. The result is static and is never
// released.
extern "C" __attribute__((visibility("default"))) const OrtApiBase* QelOrtGetApiBase(void) { return &api_base; }
