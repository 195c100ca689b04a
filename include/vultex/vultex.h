/* vultex: the object interface's flat C functions.
 *
 * Every handle is the address of a library object (void*). Functions that can fail take,
 * as their last argument, the address of an exception handle: on entry it is set to null,
 * on failure to a new error object that the caller reads with apiException_code and
 * apiException_what and frees with apiObject_destructor. A null exception-handle address
 * makes the function return zero without doing anything. */
#ifndef VULTEX_VULTEX_H
#define VULTEX_VULTEX_H

#include <stdint.h>

#define VULTEX_PREFIX __9c2e61b07d5a4f38b1e04c7d2a96f5e3_vultex_v3_
#define VULTEX_CONCAT_(a, b) a##b
#define VULTEX_CONCAT(a, b) VULTEX_CONCAT_(a, b)
/* The exported name of an object-interface function: VULTEX_FN(VultexService_constructor2). */
#define VULTEX_FN(name) VULTEX_CONCAT(VULTEX_PREFIX, name)
#define VULTEX_STRINGIFY_(x) #x
#define VULTEX_STRINGIFY(x) VULTEX_STRINGIFY_(x)
/* The exported name as a string, for dlsym. */
#define VULTEX_FN_NAME(name) VULTEX_STRINGIFY(VULTEX_FN(name))

#define VULTEX_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

/* Caller byte streams: an opaque stream pointer with a callback. */
typedef void (*vultex_read_func)(void* stream, void* buffer, uint64_t bytes);
typedef void (*vultex_write_func)(void* stream, const void* buffer, uint64_t bytes);

/* Error objects and release. */
VULTEX_API int32_t VULTEX_FN(apiException_code)(void* exception);
VULTEX_API const char* VULTEX_FN(apiException_what)(void* exception);
VULTEX_API void VULTEX_FN(apiObject_destructor)(void* object);

/* Service. The configuration directory is the installation's conf/vultex folder. */
VULTEX_API void* VULTEX_FN(VultexService_constructor2)(const char* conf_dir, const char* unused1,
                                                      const char* unused2, void** out_exception);
VULTEX_API void* VULTEX_FN(VultexService_constructor3)(void* unused0, const char* conf_dir, const char* unused1,
                                                      const char* unused2, void** out_exception);
VULTEX_API void* VULTEX_FN(VultexService_constructor4)(const char* conf_dir, const char* unused1,
                                                      const char* unused2, void** out_exception);
VULTEX_API void* VULTEX_FN(VultexService_constructor5)(void* unused0, const char* conf_dir, const char* unused1,
                                                      const char* unused2, void** out_exception);
/* Writes "3.25.00" (7 bytes) with one call of write_func. */
VULTEX_API void VULTEX_FN(get_version)(void* stream, vultex_write_func write_func, void** out_exception);
/* Non-zero keeps loaded models cached; zero clears every algorithm cache. */
VULTEX_API void VULTEX_FN(VultexService_toggleAlgorithmsCacheKepp)(int32_t keep, void** out_exception);

/* Callback records of the video worker: 47 slots of 64 bits. */
VULTEX_API int64_t VULTEX_FN(StructStorage_get_int64)(void* record, int32_t field_id, void** out_exception);
VULTEX_API double VULTEX_FN(StructStorage_get_double)(void* record, int32_t field_id, void** out_exception);
VULTEX_API void* VULTEX_FN(StructStorage_get_pointer)(void* record, int32_t field_id, void** out_exception);

/* Writes into a stream the library handed to one of the caller's callbacks. */
VULTEX_API void VULTEX_FN(VideoWorker_errStreamWriteFunc)(void* stream, const void* buffer, uint64_t bytes);

#ifdef __cplusplus
}
#endif

#endif /* VULTEX_VULTEX_H */
