/* The objects of the contract suite (contracts_client.c): how an object of each kind is made,
 * called once (the code it reports, and its answer as a number) and released, through the
 * installed library. Included once, by the suite. */
#pragma once
#include <math.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include "block_functions.h"

typedef void* (*create_fn)(void*, const char*, void**);
typedef void* (*create_overridden_fn)(void*, const char*, int32_t, const char* const*, const double*, void**);
typedef void* (*create_plain_fn)(void*, void**);
typedef void* (*create_recognizer_fn)(void*, const char*, int32_t, const char* const*, const double*, int32_t,
                                      int32_t, int32_t, void**);
typedef void (*capture_fn)(void*, const void*, int32_t, void*, vultex_samples_func, void**);
typedef void* (*to_context_fn)(void*, void**);
typedef void (*landmarks_fn)(void*, void*, vultex_landmarks_func, void**);
typedef void (*age_gender_fn)(void*, void*, int32_t*, int32_t*, float*, void**);
typedef int32_t (*emotions_fn)(void*, void*, void*, vultex_write_func, void**);
typedef void (*grades_fn)(void*, void*, int32_t*, int32_t*, int32_t*, int32_t*, void**);
typedef float (*score_fn)(void*, void*, void**);
typedef void (*verdict_score_fn)(void*, void*, int32_t*, float*, void**);
typedef int32_t (*depth_fn)(void*, void*, int32_t, int32_t, float, float, float, float, float, float, float,
                            const uint16_t*, int32_t, void**);
typedef void* (*processing_fn)(void*, void*, void**);
typedef void (*write_to_fn)(void*, void*, vultex_write_func, void**);
typedef void* (*create_index_fn)(void*, uint64_t, void* const*, int32_t, void**);
typedef uint64_t (*index_size_fn)(void*, void**);
typedef int64_t (*signed_size_fn)(void*, void**);
typedef void* (*context_template_load_fn)(void*, vultex_read_func, void**);
typedef float (*cover_fn)(void*, void**);
typedef void (*add_sample_fn)(void*, void*, void**);
typedef void* (*at_uuid_fn)(void*, const char*, void**);
typedef int32_t (*streams_count_fn)(void*, void**);
typedef void* (*create_worker_fn)(void*, vultex_tracking_trampoline, vultex_template_created_trampoline,
                                  vultex_match_found_trampoline, vultex_tracking_lost_trampoline, const char*,
                                  int32_t, const char* const*, const double*, const char*, int32_t, int32_t,
                                  int32_t, void**);
typedef int32_t (*add_callback_fn)(void*, void*, void*, void**);
typedef void (*set_this_fn)(void*, void*, void**);
typedef int32_t (*add_frame_fn)(void*, const void*, int32_t, int32_t, int32_t, int32_t, void**);
typedef const void* (*poll_fn)(void*, int32_t, void**);
typedef int64_t (*get_int64_fn)(void*, int32_t, void**);
typedef void* (*get_pointer_fn)(void*, int32_t, void**);
typedef void* (*dynamic_index_fn)(void*, void*, void**);
typedef void (*index_add_fn)(void*, void*, const char*, void**);
typedef void (*index_remove_fn)(void*, const char*, void**);
typedef void* (*by_config_fn)(const char*);
typedef void (*put_bool_fn)(void*, int32_t, void**);
typedef void (*put_template_fn)(void*, void*, void**);
typedef void (*put_index_fn)(void*, void*, void**);
typedef void* (*get_template_fn)(void*, void**);
typedef void* (*load_sample_fn)(void*, void*, vultex_read_func, void**);
typedef void (*read_from_fn)(void*, void*, vultex_read_func, void**);
typedef void (*save_sample_fn)(void*, void*, vultex_write_func, int32_t, void**);
typedef int32_t (*ir_fn)(void*, void*, int32_t, int32_t, float, float, float, float, float, float, const void*,
                         int32_t, void**);
typedef void (*save_bare_fn)(void*, void*, vultex_write_func, double, double, double, void**);
typedef void* (*load_on_image_fn)(void*, void*, vultex_read_func, const void*, int32_t, double, double, double, void**);
typedef void (*original_image_fn)(void*, int32_t*, int32_t*, int32_t*, const void**, void**);
typedef void (*search_fn)(void*, int32_t, int32_t, void* const*, void*, uint64_t, int64_t*, float*, float*, float*,
                          void**);

#define THREADS 4
#define WRONG_HANDLE 0x4b494e44u
/* What a call on an object of a kind that answers a wrong handle with nothing reports then. */
#define NO_ANSWER 0xffffffffu

static void* lib;
static void* service;
static char conf_dir[1024];
/* The portrait. The objects the rows' calls read beside it are made at their first use (see
 * make_shared_objects): a process of the suite that checks one row makes only what that row reads. */
static struct bytes face_file;
/* A saved block template of the "30_1" form: its begin label, 512 and 32 four-bit values, its end
 * label (the ContextTemplate kind loads it). */
static unsigned char block_template[4 + 256 + 16 + 4];
static struct block_functions f;
static struct bytes saved_sample;
/* A camera-parameter form of a 640 x 480 camera without distortion: the calibrator's row loads it. */
static unsigned char camera_parameters[(7 + 9 + 1 + 5 + 1) * 4];

static struct {
    create_overridden_fn create_capturer, create_attributes, create_liveness_2d, create_ir;
    create_fn create_age_gender, create_emotions, create_quality, create_face_quality, create_depth;
    create_plain_fn create_calibrator, create_tracked_liveness;
    create_recognizer_fn create_recognizer;
    create_worker_fn create_worker;
    dynamic_index_fn create_dynamic_index;
    by_config_fn attributes_block;
    capture_fn capture;
    to_context_fn to_context;
    landmarks_fn landmarks;
    free_fn context_template_free, dynamic_index_free;
    age_gender_fn age_gender;
    emotions_fn emotions;
    grades_fn quality;
    score_fn face_quality;
    verdict_score_fn masked_face, liveness_2d;
    depth_fn depth_liveness;
    processing_fn processing;
    write_to_fn template_save, context_template_save, index_method, recognizer_method, worker_method,
        dynamic_index_method, task_name;
    create_index_fn create_index;
    index_size_fn index_size;
    signed_size_fn context_template_size, dynamic_index_size;
    index_add_fn dynamic_index_add;
    index_remove_fn dynamic_index_remove;
    context_template_load_fn context_template_load;
    cover_fn cover;
    add_sample_fn tracked_add;
    at_uuid_fn dynamic_index_at;
    streams_count_fn streams_count;
    add_callback_fn add_tracking;
    set_this_fn set_this;
    add_frame_fn add_frame;
    poll_fn poll;
    get_int64_fn get_int64;
    get_pointer_fn get_pointer;
    put_bool_fn put_bool;
    put_template_fn put_template;
    put_index_fn put_index;
    get_template_fn get_template;
    load_sample_fn load_sample;
    read_from_fn load_parameters;
    save_sample_fn save_sample;
    ir_fn ir_liveness;
    original_image_fn original_image;
    save_bare_fn save_without_image;
    load_on_image_fn load_on_image;
    search_fn search;
} fn;

/* Frees every sample of a capture but the first when *result is null: that one goes there. */
static void take_samples(void* result, void** samples, uint64_t count) {
    for (uint64_t i = 0; i < count; ++i) {
        if (i == 0 && !*(void**)result)
            *(void**)result = samples[i];
        else
            destroy(samples[i]);
    }
}

/* What a failed making does where the program may be exiting (contract_processes.h); NULL where
 * the failure is only a failed check. */
static void (*making_failed)(uint32_t code, const char* message, const char* what);

static void* checked_object(void* object, void* e, const char* what) {
    if ((e || !object) && making_failed) making_failed(e ? (uint32_t)exc_code(e) : 0, e ? exc_what(e) : NULL, what);
    if (e || !object) fprintf(stderr, "%s: %s\n", what, e ? exc_what(e) : "no object");
    CHECK(object != NULL && code_of(e) == 0);
    return object;
}

static const char* conf_path(const char* file) {
    static __thread char path[1200];
    snprintf(path, sizeof path, "%s/%s", conf_dir, file);
    return path;
}

static void* conf_object(create_fn create, const char* file) {
    void* e = NULL;
    void* made = create(service, conf_path(file), &e);
    return checked_object(made, e, file);
}

static void* conf_object_overridden(create_overridden_fn create, const char* file) {
    void* e = NULL;
    void* made = create(service, conf_path(file), 0, NULL, NULL, &e);
    return checked_object(made, e, file);
}

static void* plain_object(create_plain_fn create) {
    void* e = NULL;
    void* made = create(service, &e);
    return checked_object(made, e, "object");
}

static void* new_recognizer(void) {
    void* e = NULL;
    void* made = fn.create_recognizer(service, conf_path("method6v5_recognizer.xml"), 0, NULL, NULL, 1, 1, 0, &e);
    return checked_object(made, e, "recognizer");
}

/* ---- makers ---- */

static void* new_service(void) {
    service_ctor_fn make = (service_ctor_fn)resolve(lib, VULTEX_FN_NAME(VultexService_constructor2));
    void* e = NULL;
    void* made = make ? make(conf_dir, NULL, NULL, &e) : NULL;
    return checked_object(made, e, "service");
}
static void* capturer_of(const char* file) { return conf_object_overridden(fn.create_capturer, file); }
static void* new_capturer(void) { return capturer_of("common_capturer_uld_mesh.xml"); }
/* A capturer that tracks on threads of its own. */
static void* new_tracking_capturer(void) { return capturer_of("video_capturer_uld_mesh.xml"); }
/* The first sample of the portrait's face: a tracking capturer gives one after a few frames. */
static void* sample_by(void* capturer) {
    void* sample = NULL;
    void* e = NULL;
    for (int frame = 0; frame < 10 && !sample && !e; ++frame)
        fn.capture(capturer, face_file.data, (int32_t)face_file.size, &sample, take_samples, &e);
    destroy(capturer);
    return checked_object(sample, e, "sample");
}
static void* new_sample(void) { return sample_by(new_capturer()); }
static void* new_age_gender(void) { return conf_object(fn.create_age_gender, "age_gender_estimator.xml"); }
static void* new_emotions(void) { return conf_object(fn.create_emotions, "emotions_estimator.xml"); }
/* The quality estimators of the face-quality fixture's files. */
static char quality_dir[1024];
static void* fixture_object(create_fn create, const char* file) {
    char path[1200];
    snprintf(path, sizeof path, "%s/conf/vultex/%s", quality_dir, file);
    void* e = NULL;
    void* made = create(service, path, &e);
    return checked_object(made, e, path);
}
static void* new_quality(void) { return fixture_object(fn.create_quality, "iso.yml"); }
static void* new_face_quality(void) { return fixture_object(fn.create_face_quality, "face_quality.yml"); }
static void* new_attributes(void) { return conf_object_overridden(fn.create_attributes, "face_mask_estimator.xml"); }
static void* new_attributes_block(void) {
    char config[1400];
    snprintf(config, sizeof config, "{\"config\": \"%s\"}", conf_path("face_mask_estimator.xml"));
    void* block = fn.attributes_block(config);
    void* error = block ? f.get_exception(block) : NULL;
    if ((error || !block) && making_failed)
        making_failed(error ? (uint32_t)f.error_code(error) : 0, error ? f.message(error) : NULL, "face-attributes block");
    if (error) fprintf(stderr, "face-attributes block: %s\n", f.message(error)), f.delete_exception(error);
    CHECK(block != NULL && error == NULL);
    return block;
}
static void* new_liveness_2d(void) { return conf_object_overridden(fn.create_liveness_2d, "liveness_2d_estimator_v2.xml"); }
/* The infrared estimator of the tests' network (the suite's tree adds it: none ships). */
static void* new_ir_liveness(void) { return conf_object_overridden(fn.create_ir, "ir_test.yml"); }
static void* new_depth_liveness(void) { return conf_object(fn.create_depth, "depth_liveness_estimator.xml"); }
static void* new_calibrator(void) { return plain_object(fn.create_calibrator); }
/* A sample of a track (the tracking capturer's), made with the first tracked liveness estimator. */
static void* tracked_sample;
static void* new_tracked_liveness(void) {
    if (!tracked_sample) tracked_sample = sample_by(capturer_of("video_capturer_uld_mesh.xml"));
    return plain_object(fn.create_tracked_liveness);
}
static void* shared_face_sample(void);
static void* new_template(void) {
    void* recognizer = new_recognizer();
    void* e = NULL;
    void* made = fn.processing(recognizer, shared_face_sample(), &e);
    destroy(recognizer);
    return checked_object(made, e, "template");
}
static void* shared_index_recognizer(void);
static void* index_with_threads(int32_t search_threads) {
    void* templates[2] = {new_template(), new_template()};
    void* e = NULL;
    void* index = fn.create_index(shared_index_recognizer(), 2, templates, search_threads, &e);
    destroy(templates[0]);
    destroy(templates[1]);
    return checked_object(index, e, "templates index");
}
static void* new_index(void) { return index_with_threads(1); }
/* An index that searches on threads of its own. */
static void* new_threaded_index(void) { return index_with_threads(THREADS); }
static void* new_context_template(void) {
    struct bytes stream = {block_template, sizeof block_template, 0};
    void* e = NULL;
    void* made = fn.context_template_load(&stream, read_bytes, &e);
    return checked_object(made, e, "ContextTemplate");
}
static void* shared_face_template(void);
static void* dynamic_index(int async) {
    void* e = NULL;
    void* config = f.context_create(&e);
    fn.put_bool(f.insert(config, "async", &e), async, &e);
    void* index = fn.create_dynamic_index(service, config, &e);
    f.context_destroy(config);
    if (index) fn.dynamic_index_add(index, shared_face_template(), "first", &e);
    return checked_object(index, e, "dynamic index");
}
static void* new_sync_index(void) { return dynamic_index(0); }
static void* new_async_index(void) { return dynamic_index(1); }
/* A Context holding one number. */
static void* new_context(void) {
    void* e = NULL;
    void* context = f.context_create(&e);
    if (context) f.put_long(f.insert(context, "number", &e), 42, &e);
    return checked_object(context, e, "Context");
}
static void* new_error_object(void) {
    void* e = NULL;
    fn.age_gender(NULL, NULL, NULL, NULL, NULL, &e);
    CHECK(e != NULL);
    return e;
}

/* A video worker fed three black frames and polled: its last poll's record is `worker_record`. */
static void tracking_ignored(void* err, void* this_vw, const void* data, int32_t count, void* const* funcs,
                             void* const* user_data, int32_t count_u, void* const* funcs_u, void* const* user_data_u) {
    (void)err, (void)this_vw, (void)data, (void)count, (void)funcs, (void)user_data, (void)count_u, (void)funcs_u,
        (void)user_data_u;
}
static void match_ignored(void* err, void* this_vw, const void* data, int32_t count, void* const* funcs,
                          void* const* user_data, int32_t count_ext, void* const* funcs_ext, void* const* user_data_ext,
                          int32_t count_u, void* const* funcs_u, void* const* user_data_u) {
    (void)err, (void)this_vw, (void)data, (void)count, (void)funcs, (void)user_data, (void)count_ext,
        (void)funcs_ext, (void)user_data_ext, (void)count_u, (void)funcs_u, (void)user_data_u;
}
static void* worker_record;
static void* new_worker(void) {
    void* e = NULL;
    /* conf_path gives one buffer a thread: the worker's file is copied before the recognizer's. */
    char worker_file[1200];
    snprintf(worker_file, sizeof worker_file, "%s", conf_path("video_worker_uld_mesh.xml"));
    void* worker = fn.create_worker(service, tracking_ignored, tracking_ignored, match_ignored, tracking_ignored,
                                    worker_file, 0, NULL, NULL, conf_path("method6_recognizer.xml"), 1, 0, 0, &e);
    if (!checked_object(worker, e, "video worker")) return NULL;
    static int this_vw;
    fn.set_this(worker, &this_vw, &e);
    fn.add_tracking(worker, NULL, NULL, &e);
    CHECK(code_of(e) == 0);
    static unsigned char black[64 * 48 * 3];
    for (int frame = 0; frame < 3; ++frame) fn.add_frame(worker, black, 64, 48, 2, 0, &e);
    worker_record = (void*)fn.poll(worker, 600, &e);
    CHECK(worker_record != NULL && code_of(e) == 0);
    return worker;
}
/* A record of a worker's last poll; releasing it releases its worker. */
static void* record_worker;
static void* new_record(void) {
    record_worker = new_worker();
    return record_worker ? fn.get_pointer(worker_record, 42, &(void*){NULL}) : NULL;
}
static void release_record(void* record) {
    (void)record;
    destroy(record_worker);
}

/* ---- calls: the code reported, 0 for none; the answer in *answer ---- */

static uint32_t call_service(void* object, int variant, double* answer) {
    (void)variant, (void)answer;
    void* e = NULL;
    void* made = fn.create_tracked_liveness(object, &e);
    if (made) destroy(made);
    return code_of(e);
}
static uint32_t call_capturer(void* capturer, int variant, double* answer) {
    (void)variant;
    void* e = NULL;
    void* kept = NULL;
    fn.capture(capturer, face_file.data, (int32_t)face_file.size, &kept, take_samples, &e);
    *answer = kept != NULL;
    if (kept) destroy(kept);
    return code_of(e);
}
/* A capture of a capturer that tracks: whether it finds the face depends on its detection thread,
 * so only its code is the answer. */
static uint32_t call_tracking_capturer(void* capturer, int variant, double* answer) {
    const uint32_t code = call_capturer(capturer, variant, answer);
    *answer = 0;
    return code;
}
static uint32_t call_sample(void* sample, int variant, double* answer) {
    (void)variant, (void)answer;
    void* e = NULL;
    void* context = fn.to_context(sample, &e);
    if (context) f.context_destroy(context);
    return code_of(e);
}
/* Variant 1 gives the estimators the sample they refuse. */
static void* shared_profile_sample(void);
static void* sample_of(int variant) { return variant ? shared_profile_sample() : shared_face_sample(); }
static uint32_t call_age_gender(void* estimator, int variant, double* answer) {
    int32_t age, gender;
    float years = 0;
    void* e = NULL;
    fn.age_gender(estimator, sample_of(variant), &age, &gender, &years, &e);
    *answer = years;
    return code_of(e);
}
static uint32_t call_emotions(void* estimator, int variant, double* answer) {
    struct bytes written = {NULL, 0, 0};
    void* e = NULL;
    fn.emotions(estimator, sample_of(variant), &written, write_bytes, &e);
    float first = 0;
    if (written.size >= 8) memcpy(&first, written.data + 4, sizeof first);
    *answer = first;
    free(written.data);
    return code_of(e);
}
static uint32_t call_quality(void* estimator, int variant, double* answer) {
    int32_t grades[4] = {0, 0, 0, 0};
    void* e = NULL;
    fn.quality(estimator, sample_of(variant), &grades[0], &grades[1], &grades[2], &grades[3], &e);
    *answer = grades[0] + 8 * (grades[1] + 8 * (grades[2] + 8 * grades[3]));
    return code_of(e);
}
static uint32_t call_face_quality(void* estimator, int variant, double* answer) {
    void* e = NULL;
    *answer = fn.face_quality(estimator, sample_of(variant), &e);
    return code_of(e);
}
static uint32_t verdict_and_score(verdict_score_fn estimate, void* estimator, int variant, double* answer) {
    int32_t verdict = 0;
    float score = 0;
    void* e = NULL;
    estimate(estimator, sample_of(variant), &verdict, &score, &e);
    *answer = verdict + (double)score;
    return code_of(e);
}
static uint32_t call_attributes(void* estimator, int variant, double* answer) {
    return verdict_and_score(fn.masked_face, estimator, variant, answer);
}
static uint32_t call_liveness_2d(void* estimator, int variant, double* answer) {
    return verdict_and_score(fn.liveness_2d, estimator, variant, answer);
}
/* The block form of the face-attributes estimator: a run on the JSON text of the sample's address
 * (the score as the text gives it), then, when it wrote none, the block's error. */
static uint32_t call_attributes_block(void* block, int variant, double* answer) {
    char json[64];
    snprintf(json, sizeof json, "{\"raw_sample_ptr_str\": \"%lld\"}", (long long)(intptr_t)sample_of(variant));
    void* e = NULL;
    char* result = f.sparse(block, json, &e);
    uint32_t code = code_of(e);
    const char* score = result ? strstr(result, "\"mask_score\":") : NULL;
    if (score) *answer = strtod(score + strlen("\"mask_score\":"), NULL);
    if (result) f.free_text(result);
    if (code || score) return code;
    /* A run that wrote no score failed: its error is the block's, gone once the block is released. */
    void* error = f.get_exception(block);
    if (!error) return WRONG_HANDLE;
    code = (uint32_t)f.error_code(error);
    f.delete_exception(error);
    return code;
}
/* A 320 x 240 depth map of a plane 600 mm away, the portrait's face on it at scale 2. */
static uint16_t plane_depth[320 * 240];
static uint32_t call_depth_liveness(void* estimator, int variant, double* answer) {
    void* e = NULL;
    *answer = fn.depth_liveness(estimator, sample_of(variant), 240, 320, 0, 0, 2, 2, 60, 45, 1, plane_depth, 0, &e);
    return code_of(e);
}
/* A sample of the FDA fitter's 21 landmarks, which the infrared estimator compares, saved without
 * its image and loaded on the portrait, which it then holds as its original image, and an infrared
 * frame of its scene: a channel of that image, of even sides. */
static void* fda_sample;
static void* new_fda_sample(void) {
    void* captured = sample_by(capturer_of("common_capturer_uld_fda.xml"));
    struct bytes saved = {NULL, 0, 0};
    void* e = NULL;
    fn.save_without_image(captured, &saved, write_bytes, 0, 0, 1, &e);
    void* loaded = fn.load_on_image(service, &saved, read_bytes, face_file.data, (int32_t)face_file.size, 0, 0, 1, &e);
    destroy(captured);
    free(saved.data);
    return checked_object(loaded, e, "the FDA sample");
}
static unsigned char* infrared_frame;
static int32_t infrared_rows, infrared_cols;
static void make_infrared_frame(void) {
    if (!fda_sample) return;
    int32_t rows = 0, cols = 0, format = 0;
    const void* data = NULL;
    void* e = NULL;
    fn.original_image(fda_sample, &rows, &cols, &format, &data, &e);
    CHECK(code_of(e) == 0 && data != NULL && rows > 1 && cols > 1);
    if (!data) return;
    infrared_rows = rows & ~1, infrared_cols = cols & ~1;
    infrared_frame = (unsigned char*)malloc((size_t)infrared_rows * (size_t)infrared_cols);
    const unsigned char* pixels = (const unsigned char*)data;
    for (int32_t y = 0; y < infrared_rows; ++y)
        for (int32_t x = 0; x < infrared_cols; ++x)
            infrared_frame[y * infrared_cols + x] = pixels[((size_t)y * (size_t)cols + (size_t)x) * 3 + 1];
}
static void* shared_fda_sample(void) {
    if (!fda_sample) fda_sample = new_fda_sample(), make_infrared_frame();
    return fda_sample;
}
/* Variant 1 gives it the profile sample, which it refuses (it reads the FDA fitter's 21 landmarks). */
static uint32_t call_ir_liveness(void* estimator, int variant, double* answer) {
    void* e = NULL;
    void* sample = variant ? shared_profile_sample() : shared_fda_sample();
    *answer = fn.ir_liveness(estimator, sample, infrared_rows, infrared_cols, 0, 0, 0, 0,
                             0, 0, infrared_frame, 0, &e);
    return code_of(e);
}
static uint32_t call_recognizer(void* recognizer, int variant, double* answer) {
    (void)variant, (void)answer;
    void* e = NULL;
    void* made = fn.processing(recognizer, shared_face_sample(), &e);
    if (made) destroy(made);
    return code_of(e);
}
static uint32_t written_size(write_to_fn write, void* object, double* answer) {
    struct bytes written = {NULL, 0, 0};
    void* e = NULL;
    write(object, &written, write_bytes, &e);
    *answer = (double)written.size;
    free(written.data);
    return code_of(e);
}
static uint32_t call_template(void* templ, int variant, double* answer) {
    (void)variant;
    return written_size(fn.template_save, templ, answer);
}
static uint32_t call_index(void* index, int variant, double* answer) {
    (void)variant;
    void* e = NULL;
    *answer = (double)fn.index_size(index, &e);
    return code_of(e);
}
/* A search of the face's template in the index: the distance to the nearest. */
static void* shared_query(void);
static uint32_t call_index_search(void* index, int variant, double* answer) {
    (void)variant;
    void* query = shared_query();
    int64_t found = -1;
    float distance = -1, far = 0, frr = 0;
    void* e = NULL;
    fn.search(shared_index_recognizer(), 0, 1, &query, index, 1, &found, &distance, &far, &frr, &e);
    *answer = distance;
    return code_of(e);
}
static uint32_t call_context(void* context, int variant, double* answer) {
    (void)variant;
    void* e = NULL;
    void* number = f.by_key(context, "number", &e);
    if (!e) *answer = (double)f.get_long(number, &e);
    return code_of(e);
}
static uint32_t call_context_template(void* templ, int variant, double* answer) {
    (void)variant;
    void* e = NULL;
    *answer = (double)fn.context_template_size(templ, &e);
    return code_of(e);
}
static uint32_t call_dynamic_index(void* index, int variant, double* answer) {
    (void)variant;
    void* e = NULL;
    *answer = (double)fn.dynamic_index_size(index, &e);
    return code_of(e);
}
/* The synchronous index's calls on its tables, which it serves one at a time: an add of a uuid no
 * call gave before, or (variant 1) the template of a uuid it never holds. */
static uint32_t call_sync_index(void* index, int variant, double* answer) {
    static int next_uuid;
    void* e = NULL;
    *answer = 0;
    if (variant) {
        void* found = fn.dynamic_index_at(index, "never added", &e);
        if (found) fn.context_template_free(found);
    } else {
        char uuid[32];
        snprintf(uuid, sizeof uuid, "added %d", __atomic_fetch_add(&next_uuid, 1, __ATOMIC_RELAXED));
        fn.dynamic_index_add(index, shared_face_template(), uuid, &e);
    }
    return code_of(e);
}
static uint32_t call_calibrator(void* calibrator, int variant, double* answer) {
    (void)variant;
    void* e = NULL;
    *answer = fn.cover(calibrator, &e);
    return code_of(e);
}
/* A sample of the track (variant 1: a profile sample, which it refuses). */
static uint32_t call_tracked_liveness(void* estimator, int variant, double* answer) {
    void* e = NULL;
    fn.tracked_add(estimator, variant ? shared_profile_sample() : tracked_sample, &e);
    *answer = 0;
    return code_of(e);
}
static uint32_t call_worker(void* worker, int variant, double* answer) {
    (void)variant;
    void* e = NULL;
    *answer = fn.streams_count(worker, &e);
    return code_of(e);
}
/* Two of the record's getters: its frame (variant 0), a pointer field (variant 1). */
static uint32_t call_record(void* record, int variant, double* answer) {
    void* e = NULL;
    *answer = variant ? (double)(intptr_t)fn.get_pointer(record, 0, &e) : (double)fn.get_int64(record, 1, &e);
    return code_of(e);
}
static uint32_t call_error_object(void* error, int variant, double* answer) {
    (void)variant;
    *answer = (uint32_t)exc_code(error);
    return *answer == 0 ? NO_ANSWER : 0;
}
/* The sample as the argument of an estimation: each thread has an age-gender estimator of its own. */
static void** shared_sample_estimators(void);
static int next_estimator;
static uint32_t call_sample_argument(void* sample, int variant, double* answer) {
    (void)variant;
    static __thread void* estimator;
    if (!estimator)
        estimator = shared_sample_estimators()[__atomic_fetch_add(&next_estimator, 1, __ATOMIC_RELAXED) % THREADS];
    int32_t age, gender;
    float years = 0;
    void* e = NULL;
    fn.age_gender(estimator, sample, &age, &gender, &years, &e);
    *answer = years;
    return code_of(e);
}

static void release_context_template(void* templ) { fn.context_template_free(templ); }
static void release_context(void* context) { f.context_destroy(context); }
static void release_dynamic_index(void* index) { fn.dynamic_index_free(index); }
static void release_block(void* block) { f.destroy_block(block); }

/* Calls that hand a stream to the caller's write callback. */
static void emotions_writing(void* estimator, void* stream, vultex_write_func write, void** e) {
    fn.emotions(estimator, shared_face_sample(), stream, write, e);
}
static const write_to_fn emotions_writer = emotions_writing;
/* ---- indexes a Context holds: enrolled into by one thread while others search them ---- */

static void* extracted_template(void) {
    void* configs[3] = {NULL, NULL, NULL};
    void* blocks[3] = {create_named_block(&f, service, "FACE_DETECTOR", "uld", &configs[0]),
                       create_named_block(&f, service, "FACE_FITTER", "mesh", &configs[1]),
                       create_named_block(&f, service, "FACE_TEMPLATE_EXTRACTOR", "1000", &configs[2])};
    void* e = NULL;
    void* context = f.context_create(&e);
    void* image = f.from_encoded_image(face_file.data, face_file.size, &e);
    f.copy(image, f.insert(context, "image", &e), &e);
    for (int b = 0; b < 3; ++b) {
        if (blocks[b]) f.process(blocks[b], context, &e);
        release_block(blocks[b]);
        f.context_destroy(configs[b]);
    }
    void* leaf = f.by_key(f.by_key(f.by_index(f.by_key(context, "objects", &e), 0, &e), "face_template", &e),
                          "template", &e);
    void* made = fn.get_template(leaf, &e);
    f.context_destroy(image);
    f.context_destroy(context);
    return checked_object(made, e, "the portrait's face template");
}

static void* new_matcher(void) {
    void* config = NULL;
    void* block = create_named_block(&f, service, "MATCHER_MODULE", "1000", &config);
    f.context_destroy(config);
    return block;
}
/* Makes `object` a template object of the face template under `uuid`. */
static void fill_template_object(void* object, const char* uuid) {
    void* e = NULL;
    fn.put_template(f.insert(object, "template", &e), shared_face_template(), &e);
    f.put_str(f.insert(object, "uuid", &e), uuid, &e);
    CHECK(code_of(e) == 0);
}
/* Puts a template object of the face template under `uuid` into `tree`'s "template". */
static void put_template_object(void* tree, const char* uuid) {
    void* e = NULL;
    void* object = f.insert(tree, "template", &e);
    CHECK(code_of(e) == 0);
    fill_template_object(object, uuid);
}
/* The TEMPLATE_INDEX block's own index, published in `gallery`'s "template_index". */
static void* gallery;
static void* new_index_block(void) {
    void* config = named_block_config(&f, "TEMPLATE_INDEX", "1000");
    void* e = NULL;
    void* block = f.create_block(service, config, &e);
    f.context_destroy(config);
    if (!checked_object(block, e, "template index block")) return NULL;
    gallery = f.context_create(&e);
    put_template_object(gallery, "first");
    f.process(block, gallery, &e);
    CHECK(code_of(e) == 0);
    return block;
}
static void release_index_block(void* block) {
    f.destroy_block(block);
    f.context_destroy(gallery);
    gallery = NULL;
}
/* Puts the index the row's object stands for into `tree`'s "template_index" (none once it is
 * released). */
static void index_of_block(void* block, void* tree) {
    (void)block;
    if (!gallery) return;
    void* e = NULL;
    f.copy(f.by_key(gallery, "template_index", &e), f.insert(tree, "template_index", &e), &e);
    CHECK(code_of(e) == 0);
}
static void index_by_address(void* index, void* tree) {
    void* e = NULL;
    fn.put_index(f.insert(tree, "template_index", &e), index, &e);
    CHECK(code_of(e) == 0);
}
/* Enrols the face template under `uuid`; the code reported. */
static uint32_t enrol_by_block(void* block, const char* uuid) {
    void* e = NULL;
    void* tree = f.context_create(&e);
    index_of_block(block, tree);
    put_template_object(tree, uuid);
    f.process(block, tree, &e);
    f.context_destroy(tree);
    return code_of(e);
}
/* An enrolment under a name of its own. */
static uint32_t call_index_block(void* block, int variant, double* answer) {
    (void)variant;
    static int calls;
    char uuid[32];
    snprintf(uuid, sizeof uuid, "call %d", __atomic_add_fetch(&calls, 1, __ATOMIC_RELAXED));
    *answer = 0;
    return enrol_by_block(block, uuid);
}
static uint32_t enrol_by_add(void* index, const char* uuid) {
    void* e = NULL;
    fn.dynamic_index_add(index, shared_face_template(), uuid, &e);
    return code_of(e);
}

static int resolve_objects(void) {
    if (!resolve_block_functions(lib, &f)) return 0;
#define RESOLVE(field, name) fn.field = (__typeof__(fn.field))resolve(lib, VULTEX_FN_NAME(name))
    RESOLVE(create_capturer, VultexService_createCapturerE);
    RESOLVE(create_attributes, VultexService_createFaceAttributesEstimator);
    RESOLVE(create_liveness_2d, VultexService_createLiveness2DEstimatorE);
    RESOLVE(create_age_gender, VultexService_createAgeGenderEstimator);
    RESOLVE(create_emotions, VultexService_createEmotionsEstimator);
    RESOLVE(create_quality, VultexService_createQualityEstimator);
    RESOLVE(create_face_quality, VultexService_createFaceQualityEstimator);
    RESOLVE(create_depth, VultexService_createDepthLivenessEstimator);
    RESOLVE(create_calibrator, VultexService_createCameraCalibrator);
    RESOLVE(create_tracked_liveness, VultexService_createLivenessEstimator);
    RESOLVE(create_recognizer, VultexService_createRecognizer2);
    RESOLVE(create_worker, VultexService_createVideoWorker);
    RESOLVE(create_dynamic_index, VultexService_createDynamicTemplateIndex_2);
    RESOLVE(capture, Capturer_capture_encoded_image);
    RESOLVE(to_context, RawSample_toContext);
    RESOLVE(landmarks, RawSample_getLandmarks);
    RESOLVE(context_template_free, ContextTemplate_destructor);
    RESOLVE(dynamic_index_free, DynamicTemplateIndex_destructor);
    RESOLVE(age_gender, AgeGenderEstimator_estimateAgeGender);
    RESOLVE(emotions, EmotionsEstimator_estimateEmotions);
    RESOLVE(quality, QualityEstimator_estimateQuality);
    RESOLVE(face_quality, FaceQualityEstimator_estimateQuality);
    RESOLVE(masked_face, FaceAttributesEstimator_estimateMaskedFace);
    RESOLVE(liveness_2d, Liveness2DEstimator_estimateLiveness);
    RESOLVE(depth_liveness, DepthLivenessEstimator_estimateLiveness);
    RESOLVE(processing, Recognizer_processing);
    RESOLVE(template_save, Template_save);
    RESOLVE(context_template_save, ContextTemplate_save);
    RESOLVE(index_method, TemplatesIndex_getMethodName);
    RESOLVE(recognizer_method, Recognizer_getMethodName);
    RESOLVE(worker_method, VideoWorker_getMethodName);
    RESOLVE(dynamic_index_method, DynamicTemplateIndex_getMethodName);
    RESOLVE(task_name, FaceAttributesEstimator_getTaskName);
    RESOLVE(create_index, Recognizer_createIndex);
    RESOLVE(index_size, TemplatesIndex_size);
    RESOLVE(context_template_load, ContextTemplate_loadTemplate);
    RESOLVE(context_template_size, ContextTemplate_size);
    RESOLVE(dynamic_index_size, DynamicTemplateIndex_size);
    RESOLVE(dynamic_index_add, DynamicTemplateIndex_add_3);
    RESOLVE(dynamic_index_remove, DynamicTemplateIndex_remove_1);
    RESOLVE(cover, CameraCalibrator_getPatternSpaceCoverProgress);
    RESOLVE(tracked_add, LivenessEstimator_addSample);
    RESOLVE(dynamic_index_at, DynamicTemplateIndex_at_by_uuid);
    RESOLVE(streams_count, VideoWorker_getStreamsCount);
    RESOLVE(add_tracking, VideoWorker_addTrackingCallbackU);
    RESOLVE(set_this, VideoWorker_setThisVW);
    RESOLVE(add_frame, VideoWorker_addVideoFrame);
    RESOLVE(poll, VideoWorker_poolTrackResults);
    RESOLVE(get_int64, StructStorage_get_int64);
    RESOLVE(get_pointer, StructStorage_get_pointer);
    RESOLVE(load_sample, VultexService_loadRawSample);
    RESOLVE(load_parameters, CameraCalibrator_loadCameraParameters);
    RESOLVE(save_sample, RawSample_save);
    RESOLVE(create_ir, VultexService_createIRLivenessEstimatorE);
    RESOLVE(ir_liveness, IRLivenessEstimator_estimateLiveness);
    RESOLVE(original_image, RawSample_getOriginalImage);
    RESOLVE(save_without_image, RawSample_save_without_image);
    RESOLVE(load_on_image, VultexService_loadRawSampleWithoutImage_encoded_image);
    RESOLVE(search, Recognizer_search);
#undef RESOLVE
    fn.attributes_block = (by_config_fn)resolve(lib, "QELFaceAttributesEstimator_createByConfig");
    fn.put_bool = (put_bool_fn)resolve(lib, "QELContext_putBool");
    fn.put_template = (put_template_fn)resolve(lib, "QELContext_putContextTemplate");
    fn.put_index = (put_index_fn)resolve(lib, "QELContext_putDynamicTemplateIndex");
    fn.get_template = (get_template_fn)resolve(lib, "QELContext_getContextTemplate");
    return failed == 0;
}

/* ---- the objects the rows' calls read, made at their first use ---- */

static void* face_sample;
static void* profile_sample;
/* The portrait's face template of the recognition blocks' method "1000_1", as a ContextTemplate:
 * the indexes' rows enrol and search it. */
static void* face_template;
static void* index_recognizer;
static void* query_template;
static void* sample_estimators[THREADS];

static void* shared_face_sample(void) {
    if (!face_sample) face_sample = new_sample();
    return face_sample;
}
/* The portrait's sample as RawSample_save writes it (JPEG): the service's row loads it. */
static const struct bytes* shared_saved_sample(void) {
    if (!saved_sample.size) {
        void* e = NULL;
        fn.save_sample(shared_face_sample(), &saved_sample, write_bytes, 0, &e);
        CHECK(code_of(e) == 0 && saved_sample.size > 0);
    }
    return &saved_sample;
}
static void* shared_profile_sample(void) {
    if (!profile_sample) profile_sample = sample_by(capturer_of("common_capturer_profile_left.xml"));
    return profile_sample;
}
static void* shared_face_template(void) {
    if (!face_template) face_template = extracted_template();
    return face_template;
}
static void* shared_index_recognizer(void) {
    if (!index_recognizer) index_recognizer = new_recognizer();
    return index_recognizer;
}
static void* shared_query(void) {
    if (!query_template) query_template = new_template();
    return query_template;
}
static void** shared_sample_estimators(void) {
    for (int t = 0; t < THREADS; ++t)
        if (!sample_estimators[t]) sample_estimators[t] = new_age_gender();
    return sample_estimators;
}

/* The objects every kind's calls read, made once: all of them with `all`, else only the portrait
 * and the service, the rest at their first use (which must then come before a second thread's). */
static int make_shared_objects(const char* prefix, const char* portrait, const char* fixture_dir, int all) {
    snprintf(conf_dir, sizeof conf_dir, "%s/conf/vultex", prefix);
    snprintf(quality_dir, sizeof quality_dir, "%s", fixture_dir);
    face_file = read_file(portrait);
    CHECK(face_file.size > 0);
    service = new_service();
    if (!service || !face_file.size) return 0;
    const uint32_t labels[2] = {0xac188a67u, 0xdcdc2d95u};
    memcpy(block_template, &labels[0], 4);
    memset(block_template + 4, 0x5a, sizeof block_template - 8);
    memcpy(block_template + sizeof block_template - 4, &labels[1], 4);
    for (size_t i = 0; i < sizeof plane_depth / sizeof plane_depth[0]; ++i) plane_depth[i] = 600;
    /* begin label, version, width, height, rows, columns, matrix type; the matrix; the
     * coefficient count and coefficients; the end label */
    const int32_t head[7] = {0x50434d56, 1, 640, 480, 3, 3, 5};
    const float matrix[9] = {500, 0, 320, 0, 500, 240, 0, 0, 1};
    const int32_t coefficients = 5, end = 0x45434d56;
    unsigned char* at = camera_parameters;
    memcpy(at, head, sizeof head), at += sizeof head;
    memcpy(at, matrix, sizeof matrix), at += sizeof matrix;
    memcpy(at, &coefficients, 4), at += 4 + 5 * sizeof(float);
    memcpy(at, &end, 4);
    if (all) {
        shared_face_sample();
        shared_profile_sample();
        shared_fda_sample();
        shared_saved_sample();
        shared_index_recognizer();
        shared_face_template();
        shared_query();
        shared_sample_estimators();
    }
    return failed == 0;
}

static void release_shared_objects(void) {
    if (tracked_sample) destroy(tracked_sample);
    for (int t = 0; t < THREADS; ++t) destroy(sample_estimators[t]);
    destroy(query_template);
    destroy(index_recognizer);
    fn.context_template_free(face_template);
    destroy(profile_sample);
    destroy(fda_sample);
    free(infrared_frame);
    destroy(face_sample);
    free(saved_sample.data);
    destroy(service);
    free(face_file.data);
}
