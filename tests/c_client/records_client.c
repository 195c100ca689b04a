/* The video worker's records through the installed library: the caller reads them but never
 * releases them. apiObject_destructor on the record a callback receives, on the record
 * VideoWorker_poolTrackResults returns and on its tracking record (field 42) leaves each alone and
 * readable; a null buffer given to VideoWorker_errStreamWriteFunc inside a callback is refused,
 * and the refusal comes back as the callback's error; a callback's stream written into once the
 * callback has returned (its worker released) is left alone. */
#include <pthread.h>
#include <unistd.h>

#include "c_check.h"

typedef int64_t (*get_int64_fn)(void*, int32_t, void**);
typedef void* (*get_pointer_fn)(void*, int32_t, void**);
typedef void (*err_write_fn)(void*, const void*, uint64_t);
typedef void* (*create_worker_fn)(void*, vultex_tracking_trampoline, vultex_template_created_trampoline,
                                  vultex_match_found_trampoline, vultex_tracking_lost_trampoline, const char*,
                                  int32_t, const char* const*, const double*, const char*, int32_t, int32_t,
                                  int32_t, void**);
typedef void (*set_this_fn)(void*, void*, void**);
typedef int32_t (*add_callback_fn)(void*, void*, void*, void**);
typedef int32_t (*add_frame_fn)(void*, const void*, int32_t, int32_t, int32_t, int32_t, void**);
typedef void (*check_fn)(void*, void**);
typedef const void* (*poll_fn)(void*, int32_t, void**);
typedef void* (*service_fn)(const char*, const char*, const char*, void**);

static get_int64_fn get_int64;
static get_pointer_fn get_pointer;
static err_write_fn err_write;

/* What the tracking trampoline saw, read by the main thread once the worker has stopped. */
struct seen {
    pthread_mutex_t lock;
    int events, readable_after_release;
    void* last_err; /* the error stream of the last callback */
};

static void tracking(void* err, void* this_vw, const void* data, int32_t count, void* const* funcs,
                     void* const* user_data, int32_t count_u, void* const* funcs_u, void* const* user_data_u) {
    (void)count, (void)funcs, (void)user_data, (void)count_u, (void)funcs_u, (void)user_data_u;
    struct seen* s = (struct seen*)this_vw;
    void* record = (void*)data;
    void* exception = NULL;
    const int64_t frame_id = get_int64(record, 1, &exception);
    destroy(record);
    const int readable = get_int64(record, 1, &exception) == frame_id && exception == NULL;
    err_write(err, NULL, 16);
    pthread_mutex_lock(&s->lock);
    ++s->events;
    s->readable_after_release += readable;
    s->last_err = err;
    pthread_mutex_unlock(&s->lock);
}

static void no_template(void* err, void* this_vw, const void* data, int32_t count, void* const* funcs,
                        void* const* user_data, int32_t count_u, void* const* funcs_u, void* const* user_data_u) {
    (void)err, (void)this_vw, (void)data, (void)count, (void)funcs, (void)user_data, (void)count_u, (void)funcs_u,
        (void)user_data_u;
}
static void no_match(void* err, void* this_vw, const void* data, int32_t count, void* const* funcs,
                     void* const* user_data, int32_t count_ext, void* const* funcs_ext, void* const* user_data_ext,
                     int32_t count_u, void* const* funcs_u, void* const* user_data_u) {
    (void)err, (void)this_vw, (void)data, (void)count, (void)funcs, (void)user_data, (void)count_ext,
        (void)funcs_ext, (void)user_data_ext, (void)count_u, (void)funcs_u, (void)user_data_u;
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s path/to/libvultex.so installation-prefix\n", argv[0]);
        return 1;
    }
    void* lib = open_library(argv[1]);
    if (!lib) return 1;
    get_int64 = (get_int64_fn)resolve(lib, VULTEX_FN_NAME(StructStorage_get_int64));
    get_pointer = (get_pointer_fn)resolve(lib, VULTEX_FN_NAME(StructStorage_get_pointer));
    err_write = (err_write_fn)resolve(lib, VULTEX_FN_NAME(VideoWorker_errStreamWriteFunc));
    service_fn make_service = (service_fn)resolve(lib, VULTEX_FN_NAME(VultexService_constructor2));
    create_worker_fn create_worker = (create_worker_fn)resolve(lib, VULTEX_FN_NAME(VultexService_createVideoWorker));
    set_this_fn set_this = (set_this_fn)resolve(lib, VULTEX_FN_NAME(VideoWorker_setThisVW));
    add_callback_fn add_tracking = (add_callback_fn)resolve(lib, VULTEX_FN_NAME(VideoWorker_addTrackingCallbackU));
    add_frame_fn add_frame = (add_frame_fn)resolve(lib, VULTEX_FN_NAME(VideoWorker_addVideoFrame));
    check_fn check_exceptions = (check_fn)resolve(lib, VULTEX_FN_NAME(VideoWorker_checkExceptions));
    poll_fn poll = (poll_fn)resolve(lib, VULTEX_FN_NAME(VideoWorker_poolTrackResults));
    if (failed) return 1;

    char conf_dir[2048], worker_file[2048], recognizer_file[2048];
    snprintf(conf_dir, sizeof conf_dir, "%s/conf/vultex", argv[2]);
    snprintf(worker_file, sizeof worker_file, "%s/conf/vultex/video_worker_uld_mesh.xml", argv[2]);
    snprintf(recognizer_file, sizeof recognizer_file, "%s/conf/vultex/method6_recognizer.xml", argv[2]);
    void* exception = NULL;
    void* service = make_service(conf_dir, NULL, NULL, &exception);
    CHECK(service != NULL && exception == NULL);
    if (!service) return 1;
    void* worker = create_worker(service, tracking, no_template, no_match, no_template, worker_file, 0, NULL, NULL,
                                 recognizer_file, 1, 0, 0, &exception);
    if (!worker) fprintf(stderr, "no worker: %s\n", exc_what(exception));
    CHECK(worker != NULL && exception == NULL);
    if (!worker) return 1;
    struct seen seen = {PTHREAD_MUTEX_INITIALIZER, 0, 0, NULL};
    set_this(worker, &seen, &exception);
    add_tracking(worker, NULL, NULL, &exception);
    CHECK(exception == NULL);

    /* Black frames: a tracking event each, without faces. Frame 0 is reported once frame 2 is in. */
    static unsigned char black[64 * 48 * 3];
    for (int frame = 0; frame < 3; ++frame) {
        add_frame(worker, black, 64, 48, 2, 0, &exception);
        CHECK(exception == NULL);
    }
    /* The polled record and its tracking record: released by mistake, both stay readable. */
    void* polled = (void*)poll(worker, 600, &exception);
    CHECK(polled != NULL && exception == NULL);
    void* polled_tracking = get_pointer(polled, 42, &exception);
    CHECK(polled_tracking != NULL && exception == NULL);
    const int64_t frame_id = get_int64(polled_tracking, 1, &exception);
    destroy(polled_tracking);
    destroy(polled);
    CHECK(get_pointer(polled, 42, &exception) == polled_tracking && exception == NULL);
    CHECK(get_int64(polled_tracking, 1, &exception) == frame_id && exception == NULL);

    /* The callback's refusal of the null buffer, stored as the worker's error. */
    void* refusal = NULL;
    for (int wait = 0; wait < 3000 && !refusal; ++wait) {
        check_exceptions(worker, &refusal);
        if (!refusal) usleep(10000);
    }
    CHECK(refusal != NULL && strstr(exc_what(refusal), "refused a null buffer of 16 bytes") != NULL);
    if (refusal) destroy(refusal);

    destroy(worker);
    CHECK(seen.events >= 1 && seen.readable_after_release == seen.events);
    err_write(seen.last_err, "late", 4);
    err_write(seen.last_err, NULL, 4);
    destroy(service);
    printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
