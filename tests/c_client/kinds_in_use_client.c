/* Objects of every kind the object interface hands out, released while other threads call them,
 * through the installed library: the release waits for the calls in progress, every later call is
 * refused with the kind's wrong-handle code, and nothing crashes. Four threads call each object
 * (one for the kinds one thread at a time uses). A round makes each object anew; the rounds are the
 * third argument. Also an object released from inside its own call (the caller's callback of a
 * capture and of a sample's landmarks): the call goes on, the object is freed once it returns.
 * A fifth argument names the one kind to check (the releases from inside a call are then left out). */
#include <pthread.h>
#include <sched.h>

#include "c_check.h"

/* The most callers that run on one object at once. It also sizes the pool of age-gender estimators
   and the caller arrays, so a row of the kinds table may not ask for more threads than this. */
#define THREADS 4
/* Six rows of the kinds table share this code as their refusal: the two face estimators of
   age-gender and emotions, the face-attributes, 2D liveness and tracked liveness estimators, and
   ContextTemplate. The remaining kinds each report a code of their own, so the expected code has
   to be looked up per kind. */
#define WRONG_HANDLE 0x4b494e44u
#define WRONG_SAMPLE 0x6001ae69u

typedef void* (*service_ctor_fn)(const char*, const char*, const char*, void**);
typedef void* (*create_fn)(void*, const char*, void**);
typedef void* (*create_overridden_fn)(void*, const char*, int32_t, const char* const*, const double*, void**);
typedef void* (*create_plain_fn)(void*, void**);
typedef void* (*create_recognizer_fn)(void*, const char*, int32_t, const char* const*, const double*, int32_t,
                                      int32_t, int32_t, void**);
typedef void (*capture_fn)(void*, const void*, int32_t, void*, vultex_samples_func, void**);
typedef void* (*to_context_fn)(void*, void**);
typedef void (*landmarks_fn)(void*, void*, vultex_landmarks_func, void**);
typedef void (*context_free_fn)(void*);
typedef void (*age_gender_fn)(void*, void*, int32_t*, int32_t*, float*, void**);
typedef int32_t (*emotions_fn)(void*, void*, void*, vultex_write_func, void**);
typedef void (*quality_fn)(void*, void*, int32_t*, int32_t*, int32_t*, int32_t*, void**);
typedef void (*verdict_score_fn)(void*, void*, int32_t*, float*, void**);
typedef void* (*processing_fn)(void*, void*, void**);
typedef void (*write_to_fn)(void*, void*, vultex_write_func, void**);
typedef void* (*create_index_fn)(void*, uint64_t, void* const*, int32_t, void**);
typedef uint64_t (*index_size_fn)(void*, void**);
typedef void* (*context_template_load_fn)(void*, vultex_read_func, void**);
typedef int64_t (*context_template_size_fn)(void*, void**);
typedef float (*cover_fn)(void*, void**);
typedef int32_t (*tracked_liveness_fn)(void*, void**);

/* Shared by the makers and callers below and filled in order by main: the library, then the
   service, then the face sample made with that service. The caller threads only read these, so
   they need no lock. */
static void* lib;
static void* service;
static char conf_dir[1024];
/* The face the capturer kind captures, and a sample of it the other kinds read. */
static struct bytes face_file;
static void* face_sample;
/* A saved block template of the "30_1" form: its begin label, 512 and 32 four-bit values, its end
 * label (the ContextTemplate kind loads it). */
static unsigned char block_template[4 + 256 + 16 + 4];

/* The library's entry points, filled once by resolve_all before any thread starts and only read
   afterwards. Fields with the same signature share a type, so a wrong pairing of field and symbol
   within one type would compile without a warning. */
static struct {
    create_overridden_fn create_capturer, create_attributes, create_liveness_2d;
    create_fn create_age_gender, create_emotions;
    create_plain_fn create_calibrator, create_tracked_liveness;
    create_recognizer_fn create_recognizer;
    capture_fn capture;
    to_context_fn to_context;
    landmarks_fn landmarks;
    context_free_fn context_free, context_template_free;
    age_gender_fn age_gender;
    emotions_fn emotions;
    verdict_score_fn masked_face, liveness_2d;
    processing_fn processing;
    write_to_fn template_save;
    create_index_fn create_index;
    index_size_fn index_size;
    context_template_load_fn context_template_load;
    context_template_size_fn context_template_size;
    cover_fn cover;
    tracked_liveness_fn tracked_liveness;
} fn;

/* Receives what the library writes and drops it: the emotions and template calls are made only for
   the code they report. As the stream argument is ignored, callers may pass any non-null address
   for it. */
static void discard_bytes(void* stream, const void* buffer, uint64_t count) {
    (void)stream;
    (void)buffer;
    (void)count;
}

/* Frees every sample of a capture but the first when *result is null: that one goes there. */
static void take_samples(void* result, void** samples, uint64_t count) {
    /* With *result null and three samples, the first is handed to the caller, who then owns it,
       and the other two are destroyed. With *result already set, all three are destroyed. No
       sample of a capture is left without an owner either way. */
    for (uint64_t i = 0; i < count; ++i) {
        if (i == 0 && !*(void**)result)
            *(void**)result = samples[i];
        else
            destroy(samples[i]);
    }
}

/* Makes an object from a file of the configuration folder. On failure it prints the reason and
   counts a failed check but still returns what it got, so a caller must be ready for null;
   check_kind then gives up on that kind. */
static void* conf_object(create_fn create, const char* file) {
    char path[1200];
    snprintf(path, sizeof path, "%s/%s", conf_dir, file);
    void* e = NULL;
    void* object = create(service, path, &e);
    if (e) fprintf(stderr, "%s: %s\n", file, exc_what(e));
    CHECK(object != NULL && code_of(e) == 0);
    return object;
}

static void* conf_object_overridden(create_overridden_fn create, const char* file) {
    char path[1200];
    snprintf(path, sizeof path, "%s/%s", conf_dir, file);
    void* e = NULL;
    /* A count of 0 with two null arrays: no overrides are passed, so the object takes its settings
       from the file alone. */
    void* object = create(service, path, 0, NULL, NULL, &e);
    if (e) fprintf(stderr, "%s: %s\n", file, exc_what(e));
    CHECK(object != NULL && code_of(e) == 0);
    return object;
}

/* For the kinds made from the service alone, with no configuration file. */
static void* plain_object(create_plain_fn create) {
    void* e = NULL;
    void* object = create(service, &e);
    CHECK(object != NULL && code_of(e) == 0);
    return object;
}

static void* new_recognizer(void) {
    char path[1200];
    snprintf(path, sizeof path, "%s/method6v5_recognizer.xml", conf_dir);
    void* e = NULL;
    void* recognizer = fn.create_recognizer(service, path, 0, NULL, NULL, 1, 1, 0, &e);
    if (e) fprintf(stderr, "recognizer: %s\n", exc_what(e));
    CHECK(recognizer != NULL && code_of(e) == 0);
    return recognizer;
}

/* ---- the kinds: how each is made and called (a stream the callbacks ignore is any address) ---- */

static void* new_capturer(void) { return conf_object_overridden(fn.create_capturer, "common_capturer_uld_mesh.xml"); }
/* Starts from a null sample so that take_samples keeps the first face found; a picture in which no
   face is found leaves it null and fails the check. The capturer is destroyed before the return,
   so the sample has to remain usable without it. */
static void* new_sample(void) {
    void* sample = NULL;
    void* capturer = new_capturer();
    void* e = NULL;
    fn.capture(capturer, face_file.data, (int32_t)face_file.size, &sample, take_samples, &e);
    CHECK(code_of(e) == 0 && sample != NULL);
    destroy(capturer);
    return sample;
}
static void* new_age_gender(void) { return conf_object(fn.create_age_gender, "age_gender_estimator.xml"); }
static void* new_emotions(void) { return conf_object(fn.create_emotions, "emotions_estimator.xml"); }
static void* new_attributes(void) { return conf_object_overridden(fn.create_attributes, "face_mask_estimator.xml"); }
static void* new_liveness_2d(void) { return conf_object_overridden(fn.create_liveness_2d, "liveness_2d_estimator_v2.xml"); }
static void* new_calibrator(void) { return plain_object(fn.create_calibrator); }
static void* new_tracked_liveness(void) { return plain_object(fn.create_tracked_liveness); }
/* Builds a recognizer for one template and destroys it before returning, so the rounds also rely
   on a template outliving the recognizer that made it. */
static void* new_template(void) {
    void* recognizer = new_recognizer();
    void* e = NULL;
    void* made = fn.processing(recognizer, face_sample, &e);
    CHECK(made != NULL && code_of(e) == 0);
    destroy(recognizer);
    return made;
}
/* Made once by main before any kind runs, since new_index needs a recognizer while it builds; it
   is destroyed only after the last round. */
static void* index_recognizer;
static void* new_index(void) {
    /* Both templates are destroyed as soon as the index exists, so later calls on the index run
       when the caller no longer holds handles to them. */
    void* templates[2] = {new_template(), new_template()};
    void* e = NULL;
    void* index = fn.create_index(index_recognizer, 2, templates, 1, &e);
    CHECK(index != NULL && code_of(e) == 0);
    destroy(templates[0]);
    destroy(templates[1]);
    return index;
}
static void* new_context_template(void) {
    /* The stream lives on this function's stack, so the load must have read all it needs by the
       time it returns; nothing may read through it later. */
    struct bytes stream = {block_template, sizeof block_template, 0};
    void* e = NULL;
    void* made = fn.context_template_load(&stream, read_bytes, &e);
    CHECK(made != NULL && code_of(e) == 0);
    return made;
}

/* Each of the call functions below makes one call on the given object and returns the code it
   reports, 0 for success. They free what the call hands back, because they run in a tight loop on
   several threads, and they keep their results in locals so that the threads share nothing but the
   object and the inputs. */
static uint32_t call_capturer(void* capturer) {
    void* e = NULL;
    void* kept = &e;  /* any result address: the samples are freed */
    /* kept is not null, so take_samples sees its slot as taken and destroys each sample, the first
       included. */
    fn.capture(capturer, face_file.data, (int32_t)face_file.size, &kept, take_samples, &e);
    return code_of(e);
}
static uint32_t call_sample(void* sample) {
    void* e = NULL;
    void* context = fn.to_context(sample, &e);
    /* A refused call gives no context, so there is something to free only when the pointer is set. */
    if (context) fn.context_free(context);
    return code_of(e);
}
static uint32_t call_age_gender(void* estimator) {
    int32_t age, gender;
    float years;
    void* e = NULL;
    fn.age_gender(estimator, face_sample, &age, &gender, &years, &e);
    return code_of(e);
}
static uint32_t call_emotions(void* estimator) {
    /* The address of e stands in for the stream as well: discard_bytes never looks at it, so the
       two uses do not clash. */
    void* e = NULL;
    fn.emotions(estimator, face_sample, &e, discard_bytes, &e);
    return code_of(e);
}
static uint32_t call_attributes(void* estimator) {
    int32_t verdict;
    float score;
    void* e = NULL;
    fn.masked_face(estimator, face_sample, &verdict, &score, &e);
    return code_of(e);
}
static uint32_t call_liveness_2d(void* estimator) {
    int32_t verdict;
    float score;
    void* e = NULL;
    fn.liveness_2d(estimator, face_sample, &verdict, &score, &e);
    return code_of(e);
}
static uint32_t call_recognizer(void* recognizer) {
    void* e = NULL;
    void* made = fn.processing(recognizer, face_sample, &e);
    if (made) destroy(made);
    return code_of(e);
}
static uint32_t call_template(void* templ) {
    void* e = NULL;
    fn.template_save(templ, &e, discard_bytes, &e);
    return code_of(e);
}
static uint32_t call_index(void* index) {
    void* e = NULL;
    fn.index_size(index, &e);
    return code_of(e);
}
static uint32_t call_context_template(void* templ) {
    void* e = NULL;
    fn.context_template_size(templ, &e);
    return code_of(e);
}
static uint32_t call_calibrator(void* calibrator) {
    void* e = NULL;
    fn.cover(calibrator, &e);
    return code_of(e);
}
static uint32_t call_tracked_liveness(void* estimator) {
    void* e = NULL;
    fn.tracked_liveness(estimator, &e);
    return code_of(e);
}
/* The sample as the argument of an estimation: each thread has an age-gender estimator of its own. */
static void* sample_estimators[THREADS];
/* Counts the estimators handed out so far; it is never reset between rounds, as only its value
   modulo THREADS matters. */
static int next_estimator;
static uint32_t call_sample_argument(void* sample) {
    static __thread void* estimator;
    /* A new thread takes the next number once and keeps its estimator for its lifetime. Four
       callers started together draw consecutive numbers, such as 5, 6, 7, 8, giving slots 1, 2, 3,
       0, so no two share an estimator. Sharing would bring the estimator's busy code, which this
       kind does not allow. The main thread takes a slot too, but calls only after the callers are
       joined. Relaxed order is enough, since only the uniqueness of the number matters. */
    if (!estimator) estimator = sample_estimators[__atomic_fetch_add(&next_estimator, 1, __ATOMIC_RELAXED) % THREADS];
    int32_t age, gender;
    float years;
    void* e = NULL;
    fn.age_gender(estimator, sample, &age, &gender, &years, &e);
    return code_of(e);
}
/* ContextTemplate has a destructor of its own; the wrapper reads the pointer when called, because
   the constant table below cannot hold a value that is resolved at run time. */
static void release_context_template(void* templ) { fn.context_template_free(templ); }

/* One row of the test: how to make an object, call it and release it, and which codes are
   acceptable meanwhile. A new kind needs a make and a call function and a row in the table. */
struct kind {
    const char* name;
    int threads;             /* callers at once */
    void* (*make)(void);
    uint32_t (*call)(void*); /* one call; the code it reports */
    uint32_t refused;        /* the code of a call on the released object */
    uint32_t busy;           /* the refusal of a call while another runs, 0 for none */
    void (*release)(void*);  /* NULL: apiObject_destructor */
};

/* A busy code of 0 means that concurrent calls must all succeed, as for samples and templates; a
   non-zero one allows the object to turn away a call while another runs. The rows with one thread
   still test release against a call, as the main thread does the releasing. The names are also
   what the KIND argument is compared with. */
static const struct kind kinds[] = {
    {"sample", THREADS, new_sample, call_sample, WRONG_SAMPLE, 0, NULL},
    {"sample given to estimators", THREADS, new_sample, call_sample_argument, WRONG_SAMPLE, 0, NULL},
    {"capturer", THREADS, new_capturer, call_capturer, 0x1fb41270u, 0xb0d7dc14u, NULL},
    {"age-gender estimator", THREADS, new_age_gender, call_age_gender, WRONG_HANDLE, 0x36aedc74u, NULL},
    {"emotions estimator", THREADS, new_emotions, call_emotions, WRONG_HANDLE, 0x89ed48d8u, NULL},
    {"face-attributes estimator", 1, new_attributes, call_attributes, WRONG_HANDLE, 0, NULL},
    {"2D liveness estimator", 1, new_liveness_2d, call_liveness_2d, WRONG_HANDLE, 0, NULL},
    {"tracked liveness estimator", 1, new_tracked_liveness, call_tracked_liveness, WRONG_HANDLE, 0, NULL},
    {"recognizer", THREADS, new_recognizer, call_recognizer, 0x3b9e6d16u, 0xdcb77898u, NULL},
    {"template", THREADS, new_template, call_template, 0x2b086de7u, 0, NULL},
    {"templates index", THREADS, new_index, call_index, 0x610f8926u, 0, NULL},
    {"ContextTemplate", THREADS, new_context_template, call_context_template, WRONG_HANDLE, 0,
     release_context_template},
    {"camera calibrator", THREADS, new_calibrator, call_calibrator, 0xa7f5e603u, 0xdf47e925u, NULL},
};

/* What one thread is given and what it reports. While the thread runs, the main thread reads only
   calls, through atomics; the failure fields are plain and are read after the join. */
struct caller {
    const struct kind* kind;
    void* object;
    int calls;           /* calls made, refused as busy or not */
    int other_failures;  /* failures of neither the busy nor the refused code */
    uint32_t other_code;
};

/* Nothing tells a caller to stop: it calls in a loop until the released object answers with the
   refusal code, which is the expected end and is not counted as a call. */
static void* call_until_refused(void* arg) {
    struct caller* c = (struct caller*)arg;
    for (;;) {
        const uint32_t code = c->kind->call(c->object);
        if (code == c->kind->refused) return NULL;
        /* Counted before the code is judged, so that a caller which later gives up on failures has
           still let the main thread past its wait. The release order pairs with the acquire load
           in check_kind. */
        __atomic_add_fetch(&c->calls, 1, __ATOMIC_RELEASE);
        /* For a kind whose busy code is 0, any code other than success and the refusal is a
           failure. */
        if (code != 0 && code != c->kind->busy) {
            c->other_code = code;
            /* The fourth unexpected failure ends the thread, so an object that keeps failing
               cannot hold up the join for ever; the last such code is kept for the message. */
            if (++c->other_failures > 3) return NULL;
        }
    }
}

/* One round is make, start the callers, wait until each has called, release, join, then inspect.
   The caller records are on this function's stack, so the join must come before the round ends. */
static void check_kind(const struct kind* kind, int rounds) {
    for (int round = 0; round < rounds; ++round) {
        void* object = kind->make();
        if (!object) return;
        struct caller callers[THREADS];
        pthread_t threads[THREADS];
        for (int t = 0; t < kind->threads; ++t) {
            callers[t] = (struct caller){kind, object, 0, 0, 0};
            CHECK(pthread_create(&threads[t], NULL, call_until_refused, &callers[t]) == 0);
        }
        /* Released once every caller has made a call, so that calls are in progress. */
        for (int t = 0; t < kind->threads; ++t)
            while (__atomic_load_n(&callers[t].calls, __ATOMIC_ACQUIRE) < 1) sched_yield();
        (kind->release ? kind->release : destroy)(object);
        /* Joining comes first because it proves that each caller has ended and makes its plain
           failure fields readable here without a race. */
        for (int t = 0; t < kind->threads; ++t) pthread_join(threads[t], NULL);
        for (int t = 0; t < kind->threads; ++t) {
            if (callers[t].other_failures) fprintf(stderr, "%s: failed with 0x%08x\n", kind->name, callers[t].other_code);
            CHECK(callers[t].other_failures == 0);
        }
        /* With the callers gone, one more call from this thread shows that the refusal lasts and
           was not just a passing state of the release. */
        CHECK(kind->call(object) == kind->refused);
    }
}

/* ---- released from inside its own call ---- */

static void release_capturer_inside(void* capturer, void** samples, uint64_t count) {
    /* The capturer itself comes in as the result argument. The samples belong to the callback and
       are freed first; then the capturer is released while its capture is still on the stack
       below. */
    for (uint64_t i = 0; i < count; ++i) destroy(samples[i]);
    destroy(capturer);
}

/* The stream argument is the sample whose landmarks are being delivered, so this releases the
   object in the middle of its own call. */
static void release_sample_inside(void* sample, const float* points, uint64_t count) {
    (void)points;
    (void)count;
    destroy(sample);
}

/* Runs on one thread, so the release cannot wait for the call in progress without blocking itself.
   The outer call must still report success, and only the next call on the same handle is refused. */
static void check_released_inside(void) {
    void* capturer = new_capturer();
    void* e = NULL;
    fn.capture(capturer, face_file.data, (int32_t)face_file.size, capturer, release_capturer_inside, &e);
    CHECK(code_of(e) == 0);
    CHECK(call_capturer(capturer) == 0x1fb41270u);
    void* sample = new_sample();
    fn.landmarks(sample, sample, release_sample_inside, &e);
    CHECK(code_of(e) == 0);
    CHECK(call_sample(sample) == WRONG_SAMPLE);
}

static int resolve_all(void) {
/* Casts each symbol to the type of the field it fills, so the signature is stated once, in the
   struct. */
#define RESOLVE(field, name) fn.field = (__typeof__(fn.field))resolve(lib, VULTEX_FN_NAME(name))
    RESOLVE(create_capturer, VultexService_createCapturerE);
    RESOLVE(create_attributes, VultexService_createFaceAttributesEstimator);
    RESOLVE(create_liveness_2d, VultexService_createLiveness2DEstimatorE);
    RESOLVE(create_age_gender, VultexService_createAgeGenderEstimator);
    RESOLVE(create_emotions, VultexService_createEmotionsEstimator);
    RESOLVE(create_calibrator, VultexService_createCameraCalibrator);
    RESOLVE(create_tracked_liveness, VultexService_createLivenessEstimator);
    RESOLVE(create_recognizer, VultexService_createRecognizer2);
    RESOLVE(capture, Capturer_capture_encoded_image);
    RESOLVE(to_context, RawSample_toContext);
    RESOLVE(landmarks, RawSample_getLandmarks);
    RESOLVE(context_template_free, ContextTemplate_destructor);
    RESOLVE(age_gender, AgeGenderEstimator_estimateAgeGender);
    RESOLVE(emotions, EmotionsEstimator_estimateEmotions);
    RESOLVE(masked_face, FaceAttributesEstimator_estimateMaskedFace);
    RESOLVE(liveness_2d, Liveness2DEstimator_estimateLiveness);
    RESOLVE(processing, Recognizer_processing);
    RESOLVE(template_save, Template_save);
    RESOLVE(create_index, Recognizer_createIndex);
    RESOLVE(index_size, TemplatesIndex_size);
    RESOLVE(context_template_load, ContextTemplate_loadTemplate);
    RESOLVE(context_template_size, ContextTemplate_size);
    RESOLVE(cover, CameraCalibrator_getPatternSpaceCoverProgress);
    RESOLVE(tracked_liveness, LivenessEstimator_estimateLiveness);
#undef RESOLVE
    /* This symbol is looked up by its plain name, not through VULTEX_FN_NAME as the others are. */
    fn.context_free = (context_free_fn)resolve(lib, "QELContext_destroy");
    /* Looks at the shared failure count, so main goes on only if nothing has failed by now. */
    return failed == 0;
}

int main(int argc, char** argv) {
    if (argc != 5 && argc != 6) {
        fprintf(stderr, "usage: %s LIBRARY PREFIX FACE_IMAGE ROUNDS [KIND]\n", argv[0]);
        return 2;
    }
    lib = open_library(argv[1]);
    if (!lib || !resolve_all()) return 1;
    snprintf(conf_dir, sizeof conf_dir, "%s/conf/vultex", argv[2]);
    face_file = read_file(argv[3]);
    CHECK(face_file.size > 0);
    const int rounds = atoi(argv[4]);
    service_ctor_fn make_service = (service_ctor_fn)resolve(lib, VULTEX_FN_NAME(VultexService_constructor2));
    void* e = NULL;
    /* A missing constructor leaves the service null and is caught by the check below instead of
       being called through a null pointer. */
    service = make_service ? make_service(conf_dir, NULL, NULL, &e) : NULL;
    CHECK(service != NULL && code_of(e) == 0);
    if (!service || !face_file.size) return 1;

    /* Needs the service, the configuration folder and the picture, and must itself exist before a
       template is made or an estimator is called. */
    face_sample = new_sample();
    const uint32_t labels[2] = {0xac188a67u, 0xdcdc2d95u};
    memcpy(block_template, &labels[0], 4);
    /* The block is 280 bytes: 4 for the begin label, 256 + 16 of values, 4 for the end label. The
       fill covers 280 - 8 = 272 bytes from offset 4, leaving the last four for the label; each
       0x5a holds the two four-bit values 5 and 10. */
    memset(block_template + 4, 0x5a, sizeof block_template - 8);
    memcpy(block_template + sizeof block_template - 4, &labels[1], 4);
    index_recognizer = new_recognizer();
    for (int t = 0; t < THREADS; ++t) sample_estimators[t] = new_age_gender();
    /* Any failure so far ends the run, because the kinds would otherwise be tested with null or
       broken shared objects. */
    if (failed) return 1;

    const char* only = argc == 6 ? argv[5] : NULL;
    for (size_t k = 0; k < sizeof kinds / sizeof kinds[0]; ++k) {
        if (only && strcmp(only, kinds[k].name) != 0) continue;
        /* The failure count is shared by the whole run, so the kind's own result is whether it
           grew during check_kind. */
        const int before = failed;
        check_kind(&kinds[k], rounds);
        printf("%s: %s\n", kinds[k].name, failed == before ? "ok" : "FAILED");
        /* Flushed after each kind, so that if a later one crashes the process, the results so far
           are still in a redirected output. */
        fflush(stdout);
    }
    if (!only) check_released_inside();

    /* The shared objects go in the reverse of the order they were made, the service last; by now
       all caller threads have been joined. */
    for (int t = 0; t < THREADS; ++t) destroy(sample_estimators[t]);
    destroy(index_recognizer);
    destroy(face_sample);
    destroy(service);
    free(face_file.data);
    printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
