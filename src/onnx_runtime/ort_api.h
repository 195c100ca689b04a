#pragma once
/* C interface of the engine's ONNX model runtime, a shared library opened at run time.
 *
 * The library exports one entry, QelOrtGetApiBase (ORT_API_BASE_SYMBOL), which returns the
 * base record; GetApi(version) returns the function table for every version up to the one the
 * library was built for (null above it). Every function that can fail returns a status: null
 * on success, otherwise an object carrying a code and a message that the caller releases with
 * ReleaseStatus. Pointer arguments are checked: a null argument gives ORT_INVALID_ARGUMENT.
 *
 * Thread-safety: the table, environments, allocators and memory descriptions may be used from
 * any thread; one session may be run from several threads at once (runs of one session are
 * serialised inside); session options, run options, values and type records are not
 * synchronised.
 * Every enumeration spans the whole int range (its *_SPAN member), so any int a caller passes is
 * a valid value that the runtime can refuse. */
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ORT_API_VERSION_CURRENT 13
#define ORT_API_VERSION_LEGACY 4

typedef struct OrtEnv OrtEnv;
typedef struct OrtStatus OrtStatus;
typedef struct OrtSessionOptions OrtSessionOptions;
typedef struct OrtSession OrtSession;
typedef struct OrtRunOptions OrtRunOptions;
typedef struct OrtValue OrtValue;
typedef struct OrtTypeInfo OrtTypeInfo;
typedef struct OrtTensorTypeAndShapeInfo OrtTensorTypeAndShapeInfo;
typedef struct OrtMemoryInfo OrtMemoryInfo;
typedef struct OrtAllocator OrtAllocator;

typedef enum OrtErrorCode {
    ORT_OK = 0,
    ORT_FAIL = 1,
    ORT_INVALID_ARGUMENT = 2,
    ORT_INVALID_MODEL = 3,
    ORT_NOT_SUPPORTED = 4,
    ORT_RUNTIME_ERROR = 5,
    ORT_PROVIDER_UNAVAILABLE = 6,
    ORT_ERROR_CODE_SPAN = 0x7fffffff
} OrtErrorCode;

/* Element types use the numbering of the ONNX tensor data types. */
typedef enum OrtElementType {
    ORT_ELEMENT_UNDEFINED = 0,
    ORT_ELEMENT_FLOAT = 1,
    ORT_ELEMENT_UINT8 = 2,
    ORT_ELEMENT_INT8 = 3,
    ORT_ELEMENT_INT32 = 6,
    ORT_ELEMENT_INT64 = 7,
    ORT_ELEMENT_BOOL = 9,
    ORT_ELEMENT_DOUBLE = 11,
    ORT_ELEMENT_SPAN = 0x7fffffff
} OrtElementType;

typedef enum OrtExecutionMode {
    ORT_EXECUTION_SEQUENTIAL = 0,
    ORT_EXECUTION_PARALLEL = 1,
    ORT_EXECUTION_SPAN = 0x7fffffff
} OrtExecutionMode;

typedef enum OrtOptimizationLevel {
    ORT_OPTIMIZATION_NONE = 0,
    ORT_OPTIMIZATION_BASIC = 1,
    ORT_OPTIMIZATION_EXTENDED = 2,
    ORT_OPTIMIZATION_ALL = 99,
    ORT_OPTIMIZATION_SPAN = 0x7fffffff
} OrtOptimizationLevel;

typedef enum OrtAllocatorKind { ORT_ALLOCATOR_DEVICE = 0, ORT_ALLOCATOR_ARENA = 1, ORT_ALLOCATOR_SPAN = 0x7fffffff } OrtAllocatorKind;
typedef enum OrtMemoryKind { ORT_MEMORY_DEFAULT = 0, ORT_MEMORY_SPAN = 0x7fffffff } OrtMemoryKind;

/* CUDA execution provider request, fields in the order callers fill them. */
typedef struct OrtCudaProviderOptions {
    int device_id;
    int cudnn_conv_algo_search;
    size_t gpu_mem_limit;
    int arena_extend_strategy;
    int do_copy_in_default_stream;
    int has_user_compute_stream;
    void* user_compute_stream;
    void* default_memory_arena_cfg;
} OrtCudaProviderOptions;

typedef struct OrtApi {
    /* Status */
    OrtStatus* (*CreateStatus)(OrtErrorCode code, const char* message);
    OrtErrorCode (*GetErrorCode)(const OrtStatus* status);
    const char* (*GetErrorMessage)(const OrtStatus* status);
    void (*ReleaseStatus)(OrtStatus* status);

    /* Environment */
    OrtStatus* (*CreateEnv)(int log_level, const char* log_id, OrtEnv** out);
    void (*ReleaseEnv)(OrtEnv* env);

    /* Session options. Thread counts: 0 means the runtime's default; negative is refused. */
    OrtStatus* (*CreateSessionOptions)(OrtSessionOptions** out);
    OrtStatus* (*SetIntraOpNumThreads)(OrtSessionOptions* options, int count);
    OrtStatus* (*SetInterOpNumThreads)(OrtSessionOptions* options, int count);
    OrtStatus* (*SetSessionExecutionMode)(OrtSessionOptions* options, OrtExecutionMode mode);
    OrtStatus* (*SetSessionGraphOptimizationLevel)(OrtSessionOptions* options, OrtOptimizationLevel level);
    OrtStatus* (*SessionOptionsAppendExecutionProvider_CUDA)(OrtSessionOptions* options,
                                                             const OrtCudaProviderOptions* cuda);
    void (*ReleaseSessionOptions)(OrtSessionOptions* options);

    /* Sessions from model bytes (the bytes are not kept after the call). */
    OrtStatus* (*CreateSessionFromArray)(const OrtEnv* env, const void* model, size_t model_length,
                                         const OrtSessionOptions* options, OrtSession** out);
    OrtStatus* (*SessionGetInputCount)(const OrtSession* session, size_t* out);
    OrtStatus* (*SessionGetOutputCount)(const OrtSession* session, size_t* out);
    /* Names are allocated with the given allocator; the caller frees them with AllocatorFree. */
    OrtStatus* (*SessionGetInputName)(const OrtSession* session, size_t index, OrtAllocator* allocator,
                                      char** out);
    OrtStatus* (*SessionGetOutputName)(const OrtSession* session, size_t index, OrtAllocator* allocator,
                                       char** out);
    OrtStatus* (*SessionGetInputTypeInfo)(const OrtSession* session, size_t index, OrtTypeInfo** out);
    OrtStatus* (*SessionGetOutputTypeInfo)(const OrtSession* session, size_t index, OrtTypeInfo** out);
    /* Runs the model; each output value is created by the runtime and released by the caller. */
    OrtStatus* (*Run)(OrtSession* session, const OrtRunOptions* run_options, const char* const* input_names,
                      const OrtValue* const* inputs, size_t input_count, const char* const* output_names,
                      size_t output_count, OrtValue** outputs);
    void (*ReleaseSession)(OrtSession* session);

    /* Type records. The tensor view returned by the cast belongs to the type record. */
    OrtStatus* (*CastTypeInfoToTensorInfo)(const OrtTypeInfo* type_info, const OrtTensorTypeAndShapeInfo** out);
    void (*ReleaseTypeInfo)(OrtTypeInfo* type_info);
    OrtStatus* (*GetTensorElementType)(const OrtTensorTypeAndShapeInfo* info, OrtElementType* out);
    OrtStatus* (*GetDimensionsCount)(const OrtTensorTypeAndShapeInfo* info, size_t* out);
    /* Copies min(count, rank) dimensions; a dynamic dimension reads as -1. */
    OrtStatus* (*GetDimensions)(const OrtTensorTypeAndShapeInfo* info, int64_t* dims, size_t count);
    /* Product of the dimensions; fails when a dimension is dynamic. */
    OrtStatus* (*GetTensorShapeElementCount)(const OrtTensorTypeAndShapeInfo* info, size_t* out);
    void (*ReleaseTensorTypeAndShapeInfo)(OrtTensorTypeAndShapeInfo* info);

    /* Memory */
    OrtStatus* (*GetAllocatorWithDefaultOptions)(OrtAllocator** out);
    OrtStatus* (*AllocatorAlloc)(OrtAllocator* allocator, size_t size, void** out);
    OrtStatus* (*AllocatorFree)(OrtAllocator* allocator, void* pointer);
    OrtStatus* (*CreateCpuMemoryInfo)(OrtAllocatorKind allocator_kind, OrtMemoryKind memory_kind,
                                      OrtMemoryInfo** out);
    void (*ReleaseMemoryInfo)(OrtMemoryInfo* info);

    /* Values */
    /* Wraps caller memory (not copied; it must outlive the value). data_length must cover the shape. */
    OrtStatus* (*CreateTensorWithDataAsOrtValue)(const OrtMemoryInfo* info, void* data, size_t data_length,
                                                 const int64_t* shape, size_t shape_length,
                                                 OrtElementType type, OrtValue** out);
    /* A zero-filled tensor owned by the value. */
    OrtStatus* (*CreateTensorAsOrtValue)(OrtAllocator* allocator, const int64_t* shape, size_t shape_length,
                                         OrtElementType type, OrtValue** out);
    OrtStatus* (*IsTensor)(const OrtValue* value, int* out);
    OrtStatus* (*GetTensorMutableData)(OrtValue* value, void** out);
    /* A new shape record of the value; release it with ReleaseTensorTypeAndShapeInfo. */
    OrtStatus* (*GetTensorTypeAndShape)(const OrtValue* value, OrtTensorTypeAndShapeInfo** out);
    void (*ReleaseValue)(OrtValue* value);

    /* Run options: settings of single runs. A run's intra-op thread count is at most the
     * session's (0, the default, runs on the session's count; negative is refused). */
    OrtStatus* (*CreateRunOptions)(OrtRunOptions** out);
    OrtStatus* (*RunOptionsSetIntraOpNumThreads)(OrtRunOptions* options, int count);
    void (*ReleaseRunOptions)(OrtRunOptions* options);
} OrtApi;

typedef struct OrtApiBase {
    const OrtApi* (*GetApi)(uint32_t version);
    const char* (*GetVersionString)(void);
} OrtApiBase;

#define ORT_API_BASE_SYMBOL "QelOrtGetApiBase"
typedef const OrtApiBase* (*OrtGetApiBaseFn)(void);

/* Exported by the runtime library. */
const OrtApiBase* QelOrtGetApiBase(void);

#ifdef __cplusplus
}
#endif
