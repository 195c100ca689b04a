/* A stand-in for the engine's library, for the client layer's tests: the functions the layer
 * calls, with behaviour the test sets through the stub_* functions, and counts of what the
 * layer did (objects made and freed, error objects freed, arguments received). */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vultex/vultex.h"

/* Default visibility keeps these names in the dynamic symbol table even when the build hides
   symbols, so the tests can find them with dlsym. */
#define STUB_API __attribute__((visibility("default")))

/* Kinds start at 1, so zeroed memory matches none of them. */
enum { KIND_SERVICE = 1, KIND_CAPTURER, KIND_ESTIMATOR, KIND_SAMPLE, KIND_ERROR };

/* One struct stands behind every handle given out, so a single destructor can free them all. index
   matters only for samples, code and text only for errors. */
typedef struct {
    int kind;
    int index;
    int32_t code;
    char text[256];
} StubObject;

static char version[64] = "3.25.00";
/* An empty name means that no failure is armed. */
static char fail_function[128];
static int32_t fail_code;
static char fail_text[256];
static int faces;
static int32_t verdict = 1;
static float score = 0.5f;
/* Counts error objects as well as services, capturers, estimators and samples. */
static int live_objects;
static int freed_errors;
static int capture_calls;
static int estimate_calls;
static int32_t last_width, last_height;
static char last_path[1024];
/* Kept apart from the last_ values because creating an estimator after the capturer overwrites
   those. */
static char capturer_path[1024];
static char capturer_key[64];
static double capturer_value;
static int capturer_overrides;
static char last_conf_dir[1024];
static char last_library_path[1024];
/* -1 tells "no create call since the reset" from a call with 0 overrides. */
static int last_override_count = -1;
static int last_keys_null, last_values_null;
static char last_keys[8][64];
static double last_values[8];
/* Kept only to be compared as an address; the stub never reads the pixels behind it. */
static const void* last_data;
static int32_t last_format, last_with_crop, last_crop[4];

/* Restores the settings and call counts but leaves live_objects alone, since objects made earlier
   may still be freed later and the count must stay balanced. Recorded paths, keys, sizes and crops
   also survive, so read them only after a call that sets them. Clearing the first character of
   fail_function is enough to disarm a failure, because its code and text are read only on a match. */
STUB_API void stub_reset(void) {
    strcpy(version, "3.25.00");
    fail_function[0] = 0;
    faces = 0;
    verdict = 1;
    score = 0.5f;
    capture_calls = 0;
    estimate_calls = 0;
    freed_errors = 0;
    last_override_count = -1;
}
STUB_API void stub_setVersion(const char* text) { snprintf(version, sizeof version, "%s", text); }
/* The next call of `function` (a short name such as "createCapturerE") reports an error. */
STUB_API void stub_failNext(const char* function, int32_t code, const char* text) {
    snprintf(fail_function, sizeof fail_function, "%s", function);
    fail_code = code;
    snprintf(fail_text, sizeof fail_text, "%s", text);
}
STUB_API void stub_setFaces(int count) { faces = count; }
STUB_API void stub_setVerdict(int32_t v, float s) {
    verdict = v;
    score = s;
}
STUB_API int stub_liveObjects(void) { return live_objects; }
STUB_API int stub_freedErrors(void) { return freed_errors; }
STUB_API int stub_captureCalls(void) { return capture_calls; }
STUB_API int stub_estimateCalls(void) { return estimate_calls; }
STUB_API int32_t stub_lastWidth(void) { return last_width; }
STUB_API int32_t stub_lastHeight(void) { return last_height; }
STUB_API const char* stub_lastPath(void) { return last_path; }
/* The last capturer's configuration path, override count and first override. */
STUB_API const char* stub_capturerPath(void) { return capturer_path; }
STUB_API int stub_capturerOverrides(void) { return capturer_overrides; }
STUB_API const char* stub_capturerKey(void) { return capturer_key; }
STUB_API double stub_capturerValue(void) { return capturer_value; }
STUB_API const char* stub_lastConfDir(void) { return last_conf_dir; }
STUB_API const char* stub_lastLibraryPath(void) { return last_library_path; }
STUB_API int stub_lastOverrideCount(void) { return last_override_count; }
/* Gives 1 only when both arrays were NULL; one NULL array alone gives 0. */
STUB_API int stub_lastArraysNull(void) { return last_keys_null && last_values_null; }
/* i must be 0 to 7, and only entries below the last override count belong to the last call; higher
   ones may be left from an earlier call. */
STUB_API const char* stub_lastKey(int i) { return last_keys[i]; }
STUB_API double stub_lastValue(int i) { return last_values[i]; }
STUB_API const void* stub_lastData(void) { return last_data; }
STUB_API int32_t stub_lastFormat(void) { return last_format; }
STUB_API int32_t stub_lastWithCrop(void) { return last_with_crop; }
STUB_API int32_t stub_lastCrop(int i) { return last_crop[i]; }

/* calloc leaves code at 0 and text empty. The receiver owns the object until it passes it to
   apiObject_destructor, which takes it off the count again. */
static StubObject* make(int kind, int index) {
    StubObject* object = calloc(1, sizeof *object);
    object->kind = kind;
    object->index = index;
    ++live_objects;
    return object;
}

/* Sets the error of a call named in stub_failNext; returns non-zero when it did. */
static int failing(const char* function, void** out) {
    *out = NULL;
    if (strcmp(function, fail_function) != 0) return 0;
    /* Disarmed before returning, so exactly one call fails and a repeat of it succeeds. A name
       that no call passes stays armed until the reset or the next stub_failNext. */
    fail_function[0] = 0;
    /* The error goes through make, so an error the layer forgets to free shows up in
       stub_liveObjects. */
    StubObject* error = make(KIND_ERROR, 0);
    error->code = fail_code;
    snprintf(error->text, sizeof error->text, "%s", fail_text);
    *out = error;
    return 1;
}

VULTEX_API int32_t VULTEX_FN(apiException_code)(void* exception) { return ((StubObject*)exception)->code; }
/* The text lies inside the error object, so the caller must copy it before freeing the error. */
VULTEX_API const char* VULTEX_FN(apiException_what)(void* exception) { return ((StubObject*)exception)->text; }
VULTEX_API void VULTEX_FN(apiObject_destructor)(void* object) {
    if (!object) return;
    StubObject* stub = object;
    /* The kind has to be read before the memset wipes it. */
    if (stub->kind == KIND_ERROR) ++freed_errors;
    memset(stub, 0, sizeof *stub);
    free(stub);
    --live_objects;
}

VULTEX_API void* VULTEX_FN(VultexService_constructor3)(void* unused0, const char* conf_dir, const char* library,
                                                      const char* unused2, void** out) {
    (void)unused0;
    (void)unused2;
    snprintf(last_conf_dir, sizeof last_conf_dir, "%s", conf_dir);
    snprintf(last_library_path, sizeof last_library_path, "%s", library);
    /* Arguments are recorded before this check, so a test can inspect them even when the call is
       made to fail. The name compared is the short one, not the exported symbol. */
    if (failing("constructor3", out)) return NULL;
    return make(KIND_SERVICE, 0);
}

VULTEX_API void VULTEX_FN(get_version)(void* stream, vultex_write_func write_func, void** out) {
    if (failing("get_version", out)) return;
    /* The length leaves out the terminating zero: "3.25.00" is written as 7 bytes. */
    write_func(stream, version, strlen(version));
}

/* Shared by both create functions, so the last_ values describe whichever ran later. The full
   count is recorded, but only the first 8 pairs are copied; with a count of 0 the arrays are not
   touched and may be NULL. */
static void keepOverrides(const char* path, int32_t count, const char* const* keys, const double* values) {
    snprintf(last_path, sizeof last_path, "%s", path);
    last_override_count = count;
    last_keys_null = keys == NULL;
    last_values_null = values == NULL;
    for (int i = 0; i < count && i < 8; ++i) {
        snprintf(last_keys[i], sizeof last_keys[i], "%s", keys[i]);
        last_values[i] = values[i];
    }
}

VULTEX_API void* VULTEX_FN(VultexService_createCapturerE)(void* service, const char* ini_file, int32_t count,
                                                         const char* const* keys, const double* values, void** out) {
    (void)service;
    keepOverrides(ini_file, count, keys, values);
    snprintf(capturer_path, sizeof capturer_path, "%s", ini_file);
    capturer_overrides = count;
    /* Without this, a capturer made with no overrides would still show the previous one's key.
       capturer_value is not cleared, so it means something only when the override count is above
       0. */
    capturer_key[0] = 0;
    if (count > 0) {
        snprintf(capturer_key, sizeof capturer_key, "%s", keys[0]);
        capturer_value = values[0];
    }
    if (failing("createCapturerE", out)) return NULL;
    return make(KIND_CAPTURER, 0);
}

VULTEX_API void* VULTEX_FN(VultexService_createLiveness2DEstimatorE)(void* service, const char* ini_file,
                                                                    int32_t count, const char* const* keys,
                                                                    const double* values, void** out) {
    (void)service;
    keepOverrides(ini_file, count, keys, values);
    if (failing("createLiveness2DEstimatorE", out)) return NULL;
    return make(KIND_ESTIMATOR, 0);
}

VULTEX_API void VULTEX_FN(Capturer_capture_raw_image_with_crop)(void* capturer, const void* data, int32_t width,
                                                               int32_t height, int32_t format, int32_t with_crop,
                                                               int32_t offset_x, int32_t offset_y, int32_t data_width,
                                                               int32_t data_height, void* result,
                                                               vultex_samples_func func, void** out) {
    (void)capturer;
    /* Counted before the failure check, so failed captures count too. */
    ++capture_calls;
    last_width = width;
    last_height = height;
    last_data = data;
    last_format = format;
    last_with_crop = with_crop;
    /* Stored as x offset, y offset, width, height, which is the index order of stub_lastCrop. */
    last_crop[0] = offset_x;
    last_crop[1] = offset_y;
    last_crop[2] = data_width;
    last_crop[3] = data_height;
    if (failing("capture", out)) return;
    void* samples[16];
    for (int i = 0; i < faces && i < 16; ++i) samples[i] = make(KIND_SAMPLE, i);
    /* The callback also runs when no face is set, with a count of 0. The array lives on this stack
       frame and is gone once the call returns, while the samples live on until each is passed to
       the destructor. */
    func(result, samples, (uint64_t)faces);
}

VULTEX_API void VULTEX_FN(Liveness2DEstimator_estimateLiveness)(void* estimator, void* sample, int32_t* v, float* s,
                                                               void** out) {
    (void)estimator;
    (void)sample;
    ++estimate_calls;
    /* On a failure the verdict and score outputs are left unwritten. */
    if (failing("estimateLiveness", out)) return;
    *v = verdict;
    *s = score;
}

/* Sample i has the rectangle (10 i, 20 i, 30 + i, 40 + i). */
VULTEX_API void VULTEX_FN(RawSample_getRectangle)(void* sample, int32_t* x, int32_t* y, int32_t* width,
                                                 int32_t* height, void** out) {
    if (failing("getRectangle", out)) return;
    /* The index given at capture picks the box: sample 2 gets (20, 40, 32, 42). */
    const int i = ((StubObject*)sample)->index;
    *x = 10 * i;
    *y = 20 * i;
    *width = 30 + i;
    *height = 40 + i;
}
