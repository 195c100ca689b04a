/* The contracts every kind of object the C interface hands out keeps, through the installed
 * library: a table with a row for each form of each kind (the kinds come from the library's own
 * list, api/handle_kinds_list.h) and a column for each contract. A kind of the list with no row,
 * and a row with no cell for a column, fail the suite, named: a kind added to the library fails
 * here until it keeps every contract.
 *
 * How to add a contract column: add it to `enum contract` and `contract_names`, write its check
 * (void check(const struct form* form, int rounds)), and give every row of `forms`, and the block
 * rows' BLOCK_CELLS (contract_blocks.h), a cell for it: the check, a check of the row's own, or
 * LEFT_OUT("why the contract does not apply").
 *
 * Arguments: LIBRARY PREFIX PORTRAIT QUALITY_DIR ROUNDS [CONTRACT [ROW]]: the installed library,
 * its installation (contract_tree's: the installed one with the tests' infrared network added),
 * the portrait, the face-quality fixture's folder (its conf/vultex/face_quality.yml), how many
 * rounds each cell runs (few in CI, 20 for the closing figures), and optionally the one column,
 * and the one row, to check. With the one argument "list" it lists the cells instead. The
 * contracts of processes (contract_processes.h) fork, and run the suite again in a process of its
 * own per run with the arguments LIBRARY PREFIX PORTRAIT QUALITY_DIR exit-row ROW DELAY_MS
 * main|other. */
#include "api/handle_kinds_list.h"
#include "contract_objects.h"

/* ---- the library's kinds ---- */

#define kWrongHandleCode WRONG_HANDLE
#define KIND_ID(id, ...) KIND_##id,
enum kind { VULTEX_HANDLE_KINDS(KIND_ID, KIND_ID) KINDS };
#define CHECKED_KIND_ROW(id, name, expression, explanation, code) {name, code},
#define UNCHECKED_KIND_ROW(id, name) {name, NO_ANSWER},
/* Each kind's name and the code a call reports once its object is released. */
static const struct {
    const char* name;
    uint32_t refused;
} kinds[KINDS] = {VULTEX_HANDLE_KINDS(CHECKED_KIND_ROW, UNCHECKED_KIND_ROW)};

/* ---- the contracts ---- */

enum contract {
    FOUR_THREADS,
    RELEASED_DURING_CALLS,
    RELEASED_IN_CALLBACK,
    SHARED_INDEX,
    MADE_BEFORE_FORK_CONTRACT,
    MADE_WHILE_EXITING_CONTRACT,
    CONTRACTS
};
static const char* const contract_names[CONTRACTS] = {"four-threads",         "released-during-calls",
                                                      "released-in-callback", "shared-index",
                                                      "made-before-fork",     "made-while-exiting"};

struct form;
typedef void (*check_fn)(const struct form* form, int rounds);
/* How a row keeps a contract: a check, or the reason it does not apply. */
struct cell {
    check_fn check;
    const char* left_out;
};
#define CHECKED_BY(check) {check, NULL}
#define LEFT_OUT(why) {NULL, why}

struct form {
    enum kind kind;
    const char* name;
    void* (*make)(void);
    /* One call; the code it reports, its answer in *answer. Variant 1 is a call the kind refuses
     * with an error of its own, where it has one (otherwise the same call as variant 0). */
    uint32_t (*call)(void* object, int variant, double* answer);
    void (*release)(void*); /* NULL: apiObject_destructor */
    uint32_t busy;          /* the refusal of a call while another runs, 0 for none */
    int threads;            /* callers at once while it is released: 1 for a kind one thread uses */
    /* A call that hands the caller's write callback a stream, for the release from inside it. */
    const write_to_fn* writing;
    struct cell cells[CONTRACTS];
};

/* A new object of the row: a row that cannot make one fails. */
static void* make_object(const struct form* form) {
    void* object = form->make();
    if (!object) fprintf(stderr, "%s: no object made\n", form->name);
    CHECK(object != NULL);
    return object;
}

static void release_object(const struct form* form, void* object) { (form->release ? form->release : destroy)(object); }

/* -- four threads on one object: every call answers as it does alone, or is refused as busy; a
 *    kind that refuses a second call as busy does so at least once (its mark is not skipped) -- */

struct answer {
    uint32_t code;
    double value;
};
struct four_threads_caller {
    const struct form* form;
    void* object;
    int calls, variant;
    const struct answer* alone;
    int wrong, busy;
    struct answer first_wrong;
};

static void* call_four_threads(void* arg) {
    struct four_threads_caller* c = (struct four_threads_caller*)arg;
    for (int i = 0; i < c->calls; ++i) {
        struct answer got = {0, 0};
        got.code = c->form->call(c->object, c->variant, &got.value);
        if (c->form->busy && got.code == c->form->busy) {
            ++c->busy;
        } else if (got.code != c->alone->code || (got.code == 0 && got.value != c->alone->value)) {
            if (!c->wrong++) c->first_wrong = got;
        }
    }
    return NULL;
}

/* Four threads making `calls` calls each; the calls refused as busy. */
static int four_threads_burst(const struct form* form, void* object, const struct answer* alone, int calls) {
    struct four_threads_caller callers[THREADS];
    pthread_t threads[THREADS];
    for (int t = 0; t < THREADS; ++t) {
        callers[t] = (struct four_threads_caller){form, object, calls, t % 2, &alone[t % 2], 0, 0, {0, 0}};
        CHECK(pthread_create(&threads[t], NULL, call_four_threads, &callers[t]) == 0);
    }
    int busy = 0;
    for (int t = 0; t < THREADS; ++t) {
        pthread_join(threads[t], NULL);
        if (callers[t].wrong)
            fprintf(stderr, "%s: %d wrong answers, the first 0x%08x %g where alone 0x%08x %g\n", form->name,
                    callers[t].wrong, callers[t].first_wrong.code, callers[t].first_wrong.value,
                    callers[t].alone->code, callers[t].alone->value);
        CHECK(callers[t].wrong == 0);
        busy += callers[t].busy;
    }
    return busy;
}

static void four_threads(const struct form* form, int rounds) {
    void* object = make_object(form);
    if (!object) return;
    struct answer alone[2] = {{0, 0}, {0, 0}};
    for (int variant = 0; variant < 2; ++variant) alone[variant].code = form->call(object, variant, &alone[variant].value);
    int busy = four_threads_burst(form, object, alone, 20 * rounds);
    /* Calls that never overlapped prove nothing of the mark: more bursts until one is refused. The
     * calibrator's call (its coverage) is too short to overlap on a loaded machine: its mark is held
     * by a call from inside its own read callback (CameraCalibrator's tests). */
    const int must_refuse = form->busy != 0 && form->kind != KIND_Calibrator;
    for (int burst = 0; must_refuse && busy == 0 && burst < 50; ++burst) busy += four_threads_burst(form, object, alone, 20);
    if (must_refuse && busy == 0) fprintf(stderr, "%s: no call refused as busy (0x%08x)\n", form->name, form->busy);
    CHECK(!must_refuse || busy > 0);
    release_object(form, object);
}

/* -- released while other threads are inside calls on it: the release waits for them, every
 *    later call is refused as the kind's -- */

struct release_caller {
    const struct form* form;
    void* object;
    int variant;
    uint32_t alone;      /* the code of the call alone */
    int calls;           /* calls made, refused as busy or not */
    int other_failures;  /* codes of neither the call alone, nor busy, nor refused */
    uint32_t other_code;
    const int* released; /* set once the object is released */
    int ended;           /* the caller stopped calling */
};

static void* call_until_refused(void* arg) {
    struct release_caller* c = (struct release_caller*)arg;
    const uint32_t refused = kinds[c->form->kind].refused;
    for (;;) {
        double answer;
        const uint32_t code = c->form->call(c->object, c->variant, &answer);
        if (code == refused) {
            /* Refused as released while it lives: a failure, and the release must not wait for it. */
            if (!__atomic_load_n(c->released, __ATOMIC_ACQUIRE)) c->other_code = code, ++c->other_failures;
            __atomic_store_n(&c->ended, 1, __ATOMIC_RELEASE);
            return NULL;
        }
        __atomic_add_fetch(&c->calls, 1, __ATOMIC_RELEASE);
        if (code != c->alone && code != c->form->busy) {
            c->other_code = code;
            if (++c->other_failures > 3) {
                __atomic_store_n(&c->ended, 1, __ATOMIC_RELEASE);
                return NULL;
            }
        }
    }
}

static void released_during_calls(const struct form* form, int rounds) {
    for (int round = 0; round < rounds; ++round) {
        void* object = make_object(form);
        if (!object) return;
        double answer;
        const uint32_t alone[2] = {form->call(object, 0, &answer), form->call(object, 1, &answer)};
        struct release_caller callers[THREADS];
        pthread_t threads[THREADS];
        int released = 0;
        for (int t = 0; t < form->threads; ++t) {
            callers[t] = (struct release_caller){form, object, t % 2, alone[t % 2], 0, 0, 0, &released, 0};
            CHECK(pthread_create(&threads[t], NULL, call_until_refused, &callers[t]) == 0);
        }
        /* Released once every caller has made a call (or stopped), so that calls are in progress. */
        for (int t = 0; t < form->threads; ++t)
            while (__atomic_load_n(&callers[t].calls, __ATOMIC_ACQUIRE) < 1 &&
                   !__atomic_load_n(&callers[t].ended, __ATOMIC_ACQUIRE))
                sched_yield();
        __atomic_store_n(&released, 1, __ATOMIC_RELEASE);
        release_object(form, object);
        for (int t = 0; t < form->threads; ++t) pthread_join(threads[t], NULL);
        for (int t = 0; t < form->threads; ++t) {
            if (callers[t].other_failures) fprintf(stderr, "%s: failed with 0x%08x\n", form->name, callers[t].other_code);
            CHECK(callers[t].other_failures == 0);
        }
        CHECK(form->call(object, 0, &answer) == kinds[form->kind].refused);
    }
}

/* -- released from inside a callback of a call on it: the release returns at once, the call
 *    goes on and the object is freed once it returns -- */

/* A call on the object whose callback releases it; the error it reports in *e. */
typedef void (*releasing_call_fn)(const struct form* form, void* object, void** e);

static void released_from_inside(const struct form* form, int rounds, releasing_call_fn call) {
    for (int round = 0; round < rounds; ++round) {
        void* object = make_object(form);
        if (!object) return;
        void* e = NULL;
        call(form, object, &e);
        CHECK(code_of(e) == 0);
        double answer;
        CHECK(form->call(object, 0, &answer) == kinds[form->kind].refused);
    }
}

static const struct form* releasing_form;
static void release_in_write(void* stream, const void* buffer, uint64_t count) {
    (void)buffer, (void)count;
    release_object(releasing_form, stream);
}
static void write_releasing(const struct form* form, void* object, void** e) {
    releasing_form = form;
    (*form->writing)(object, object, release_in_write, e);
}

static void release_capturer_inside(void* capturer, void** samples, uint64_t count) {
    for (uint64_t i = 0; i < count; ++i) destroy(samples[i]);
    destroy(capturer);
}
static void capture_releasing(const struct form* form, void* capturer, void** e) {
    (void)form;
    fn.capture(capturer, face_file.data, (int32_t)face_file.size, capturer, release_capturer_inside, e);
}

static void release_sample_inside(void* sample, const float* points, uint64_t count) {
    (void)points, (void)count;
    destroy(sample);
}
static void landmarks_releasing(const struct form* form, void* sample, void** e) {
    (void)form;
    fn.landmarks(sample, sample, release_sample_inside, e);
}

/* A stream whose first read releases the object reading it, then gives `bytes`. */
struct releasing_stream {
    const struct form* form;
    void* object;
    struct bytes bytes;
    int reads;
};
static void release_in_read(void* stream, void* buffer, uint64_t count) {
    struct releasing_stream* s = (struct releasing_stream*)stream;
    if (s->reads++ == 0) release_object(s->form, s->object);
    read_bytes(&s->bytes, buffer, count);
}
static void load_sample_releasing(const struct form* form, void* service, void** e) {
    const struct bytes* saved = shared_saved_sample();
    struct releasing_stream stream = {form, service, {saved->data, saved->size, 0}, 0};
    void* sample = fn.load_sample(service, &stream, release_in_read, e);
    if (sample) destroy(sample);
}
static void load_parameters_releasing(const struct form* form, void* calibrator, void** e) {
    struct releasing_stream stream = {form, calibrator, {camera_parameters, sizeof camera_parameters, 0}, 0};
    fn.load_parameters(calibrator, &stream, release_in_read, e);
}

static void released_in_write_callback(const struct form* form, int rounds) {
    released_from_inside(form, rounds, write_releasing);
}
static void capturer_released_in_callback(const struct form* form, int rounds) {
    released_from_inside(form, rounds, capture_releasing);
}
static void sample_released_in_callback(const struct form* form, int rounds) {
    released_from_inside(form, rounds, landmarks_releasing);
}
static void service_released_in_callback(const struct form* form, int rounds) {
    released_from_inside(form, rounds, load_sample_releasing);
}
static void calibrator_released_in_callback(const struct form* form, int rounds) {
    released_from_inside(form, rounds, load_parameters_releasing);
}

/* -- an index a Context holds, reached from several trees at once: one thread enrols into it
 *    while three search it with matcher blocks of their own, each thread with its own tree; every
 *    enrolment succeeds and every search finds the query at distance 0 -- */

struct index_reach {
    void* object;
    void (*into_tree)(void* object, void* tree);
    uint32_t (*enrol)(void* object, const char* uuid);
    int round, enrolments, failures;
    int* enrolling; /* searches go on while it is set */
};

static void* enrol_many(void* arg) {
    struct index_reach* r = (struct index_reach*)arg;
    for (int i = 0; i < r->enrolments; ++i) {
        char uuid[48];
        snprintf(uuid, sizeof uuid, "round %d, enrolment %d", r->round, i);
        const uint32_t code = r->enrol(r->object, uuid);
        if (code) fprintf(stderr, "enrolment: 0x%08x\n", code);
        r->failures += code != 0;
    }
    __atomic_store_n(r->enrolling, 0, __ATOMIC_RELEASE);
    return NULL;
}

static void* search_many(void* arg) {
    struct index_reach* r = (struct index_reach*)arg;
    void* matcher = new_matcher();
    void* e = NULL;
    void* tree = f.context_create(&e);
    r->into_tree(r->object, tree);
    fn.put_template(f.insert(tree, "queries", &e), face_template, &e);
    f.put_long(f.insert(tree, "knn", &e), 1, &e);
    do {
        f.process(matcher, tree, &e);
        double distance = -1;
        if (!e) distance = f.get_double(f.by_key(f.by_index(f.by_key(tree, "results", &e), 0, &e), "distance", &e), &e);
        const uint32_t code = code_of(e);
        e = NULL;
        if (code || distance != 0) fprintf(stderr, "search: 0x%08x, distance %g\n", code, distance);
        r->failures += code != 0 || distance != 0;
    } while (__atomic_load_n(r->enrolling, __ATOMIC_ACQUIRE));
    f.context_destroy(tree);
    release_block(matcher);
    return NULL;
}

static void shared_index(const struct form* form, int rounds, void (*into_tree)(void*, void*),
                         uint32_t (*enrol)(void*, const char*)) {
    for (int round = 0; round < rounds; ++round) {
        void* object = make_object(form);
        if (!object) return;
        struct index_reach reach[THREADS];
        pthread_t threads[THREADS];
        int enrolling = 1;
        for (int t = 0; t < THREADS; ++t) {
            reach[t] = (struct index_reach){object, into_tree, enrol, round, 500, 0, &enrolling};
            CHECK(pthread_create(&threads[t], NULL, t == 0 ? enrol_many : search_many, &reach[t]) == 0);
        }
        for (int t = 0; t < THREADS; ++t) pthread_join(threads[t], NULL);
        for (int t = 0; t < THREADS; ++t) CHECK(reach[t].failures == 0);
        release_object(form, object);
    }
}
static void shared_block_index(const struct form* form, int rounds) {
    shared_index(form, rounds, index_of_block, enrol_by_block);
}
static void shared_dynamic_index(const struct form* form, int rounds) {
    shared_index(form, rounds, index_by_address, enrol_by_add);
}

#include "contract_processes.h"

/* -- the table -- */

/* The face-attributes estimator's refusal of a second call while one runs. */
#define ATTRIBUTES_BUSY 0x5c1f3a72u

#define NOT_AN_INDEX LEFT_OUT("not an index")
#define NO_CALLBACK LEFT_OUT("no call of it calls the caller back")
/* A row of a kind's form with threads of its own, for the contracts of processes. */
#define THREADS_FORM_OF(row) LEFT_OUT("the " row " row checks it; this form adds threads of its own, for the forks and exits")

static const struct form forms[] = {
    {KIND_Service, "service", new_service, call_service, NULL, 0, THREADS, NULL,
     {CHECKED_BY(four_threads), CHECKED_BY(released_during_calls), CHECKED_BY(service_released_in_callback),
      NOT_AN_INDEX, CHECKED_BY(made_before_fork), CHECKED_BY(made_while_exiting)}},
    {KIND_Sample, "sample", new_sample, call_sample, NULL, 0, THREADS, NULL,
     {CHECKED_BY(four_threads), CHECKED_BY(released_during_calls), CHECKED_BY(sample_released_in_callback),
      NOT_AN_INDEX,
      CHECKED_BY(made_before_fork), CHECKED_BY(made_while_exiting)}},
    {KIND_Sample, "sample given to estimators", new_sample, call_sample_argument, NULL, 0, THREADS, NULL,
     {CHECKED_BY(four_threads), CHECKED_BY(released_during_calls), LEFT_OUT("the sample row checks its callbacks"),
      NOT_AN_INDEX,
      CHECKED_BY(made_before_fork), LEFT_OUT("the sample row makes it the same way")}},
    {KIND_Capturer, "capturer", new_capturer, call_capturer, NULL, 0xb0d7dc14u, THREADS, NULL,
     {CHECKED_BY(four_threads), CHECKED_BY(released_during_calls), CHECKED_BY(capturer_released_in_callback),
      NOT_AN_INDEX,
      CHECKED_BY(made_before_fork), CHECKED_BY(made_while_exiting)}},
    {KIND_Capturer, "tracking capturer", new_tracking_capturer, call_tracking_capturer, NULL, 0, 1, NULL,
     {THREADS_FORM_OF("capturer"), THREADS_FORM_OF("capturer"), THREADS_FORM_OF("capturer"), NOT_AN_INDEX,
      CHECKED_BY(made_before_fork_on_threads), CHECKED_BY(made_while_exiting)}},
    {KIND_Template, "template", new_template, call_template, NULL, 0, THREADS, &fn.template_save,
     {CHECKED_BY(four_threads), CHECKED_BY(released_during_calls), CHECKED_BY(released_in_write_callback),
      NOT_AN_INDEX,
      CHECKED_BY(made_before_fork), CHECKED_BY(made_while_exiting)}},
    {KIND_Index, "templates index", new_index, call_index, NULL, 0, THREADS, &fn.index_method,
     {CHECKED_BY(four_threads), CHECKED_BY(released_during_calls), CHECKED_BY(released_in_write_callback),
      LEFT_OUT("no Context holds it: only its recognizer searches it"),
      CHECKED_BY(made_before_fork), CHECKED_BY(made_while_exiting)}},
    {KIND_Index, "templates index with search threads", new_threaded_index, call_index_search, NULL, 0, 1, NULL,
     {THREADS_FORM_OF("templates index"), THREADS_FORM_OF("templates index"), THREADS_FORM_OF("templates index"),
      LEFT_OUT("no Context holds it: only its recognizer searches it"), CHECKED_BY(made_before_fork_on_threads),
      CHECKED_BY(made_while_exiting)}},
    {KIND_Recognizer, "recognizer", new_recognizer, call_recognizer, NULL, 0xdcb77898u, THREADS, &fn.recognizer_method,
     {CHECKED_BY(four_threads), CHECKED_BY(released_during_calls), CHECKED_BY(released_in_write_callback),
      NOT_AN_INDEX,
      CHECKED_BY(made_before_fork), CHECKED_BY(made_while_exiting)}},
    {KIND_Calibrator, "camera calibrator", new_calibrator, call_calibrator, NULL, 0xdf47e925u, THREADS, NULL,
     {CHECKED_BY(four_threads), CHECKED_BY(released_during_calls), CHECKED_BY(calibrator_released_in_callback),
      NOT_AN_INDEX, CHECKED_BY(made_before_fork), CHECKED_BY(made_while_exiting)}},
    {KIND_VideoWorker, "video worker", new_worker, call_worker, NULL, 0, THREADS, &fn.worker_method,
     {CHECKED_BY(four_threads), CHECKED_BY(released_during_calls), CHECKED_BY(released_in_write_callback),
      NOT_AN_INDEX,
      CHECKED_BY(fed_before_fork), CHECKED_BY(made_while_exiting)}},
    {KIND_Record, "video worker record", new_record, call_record, release_record, 0, THREADS, NULL,
     {CHECKED_BY(four_threads), CHECKED_BY(released_during_calls), NO_CALLBACK, NOT_AN_INDEX,
      CHECKED_BY(made_before_fork), CHECKED_BY(made_while_exiting)}},
    {KIND_ContextTemplate, "ContextTemplate", new_context_template, call_context_template, release_context_template,
     0, THREADS, &fn.context_template_save,
     {CHECKED_BY(four_threads), CHECKED_BY(released_during_calls), CHECKED_BY(released_in_write_callback),
      NOT_AN_INDEX,
      CHECKED_BY(made_before_fork), CHECKED_BY(made_while_exiting)}},
    {KIND_DynamicIndex, "dynamic index", new_sync_index, call_sync_index, release_dynamic_index, 0x92a4d244u,
     THREADS, &fn.dynamic_index_method,
     {CHECKED_BY(four_threads), CHECKED_BY(released_during_calls), CHECKED_BY(released_in_write_callback),
      CHECKED_BY(shared_dynamic_index), CHECKED_BY(made_before_fork), CHECKED_BY(made_while_exiting)}},
    {KIND_DynamicIndex, "async dynamic index", new_async_index, call_dynamic_index, release_dynamic_index, 0, THREADS,
     &fn.dynamic_index_method,
     {CHECKED_BY(four_threads), CHECKED_BY(released_during_calls), CHECKED_BY(released_in_write_callback),
      CHECKED_BY(shared_dynamic_index),
      CHECKED_BY(enrolled_before_fork), CHECKED_BY(made_while_exiting)}},
    {KIND_Block, "face-attributes block", new_attributes_block, call_attributes_block, release_block, 0x5c1f3a73u,
     THREADS, NULL, {CHECKED_BY(four_threads), CHECKED_BY(released_during_calls), NO_CALLBACK, NOT_AN_INDEX,
      CHECKED_BY(made_before_fork), CHECKED_BY(made_while_exiting)}},
    {KIND_Block, "template index block", new_index_block, call_index_block, release_index_block, 0, THREADS, NULL,
     {LEFT_OUT("the block registry's row \"TEMPLATE_INDEX 1000 1\" checks its busy mark"),
      LEFT_OUT("the block registry's row \"TEMPLATE_INDEX 1000 1\" checks its release"), NO_CALLBACK,
      CHECKED_BY(shared_block_index), CHECKED_BY(made_before_fork), CHECKED_BY(made_while_exiting)}},
    {KIND_Context, "Context", new_context, call_context, release_context, 0, 1, NULL,
     {LEFT_OUT("one thread at a time uses a tree, as the header says"),
      LEFT_OUT("one thread at a time uses a tree, destroy included"), NO_CALLBACK,
      LEFT_OUT("the index rows reach their indexes through Contexts"),
      CHECKED_BY(made_before_fork), CHECKED_BY(made_while_exiting)}},
    {KIND_AgeGender, "age-gender estimator", new_age_gender, call_age_gender, NULL, 0x36aedc74u, THREADS, NULL,
     {CHECKED_BY(four_threads), CHECKED_BY(released_during_calls), NO_CALLBACK, NOT_AN_INDEX,
      CHECKED_BY(made_before_fork), CHECKED_BY(made_while_exiting)}},
    {KIND_Emotions, "emotions estimator", new_emotions, call_emotions, NULL, 0x89ed48d8u, THREADS, &emotions_writer,
     {CHECKED_BY(four_threads), CHECKED_BY(released_during_calls), CHECKED_BY(released_in_write_callback),
      NOT_AN_INDEX,
      CHECKED_BY(made_before_fork), CHECKED_BY(made_while_exiting)}},
    {KIND_Quality, "quality estimator", new_quality, call_quality, NULL, 0xd0d8d9d2u, THREADS, NULL,
     {CHECKED_BY(four_threads), CHECKED_BY(released_during_calls), NO_CALLBACK, NOT_AN_INDEX,
      CHECKED_BY(made_before_fork), CHECKED_BY(made_while_exiting)}},
    {KIND_FaceQuality, "face quality estimator", new_face_quality, call_face_quality, NULL, 0, THREADS, NULL,
     {CHECKED_BY(four_threads), CHECKED_BY(released_during_calls), NO_CALLBACK, NOT_AN_INDEX,
      CHECKED_BY(made_before_fork), CHECKED_BY(made_while_exiting)}},
    {KIND_FaceAttributes, "face-attributes estimator", new_attributes, call_attributes, NULL, ATTRIBUTES_BUSY, THREADS,
     &fn.task_name,
     {CHECKED_BY(four_threads), CHECKED_BY(released_during_calls), CHECKED_BY(released_in_write_callback),
      NOT_AN_INDEX,
      CHECKED_BY(made_before_fork), CHECKED_BY(made_while_exiting)}},
    {KIND_DepthLiveness, "depth liveness estimator", new_depth_liveness, call_depth_liveness, NULL, 0xff90fe57u,
     THREADS, NULL, {CHECKED_BY(four_threads), CHECKED_BY(released_during_calls), NO_CALLBACK, NOT_AN_INDEX,
      CHECKED_BY(made_before_fork), CHECKED_BY(made_while_exiting)}},
    {KIND_IRLiveness, "IR liveness estimator", new_ir_liveness, call_ir_liveness, NULL, 0x083b8a4fu, THREADS, NULL,
     {CHECKED_BY(four_threads), CHECKED_BY(released_during_calls), NO_CALLBACK, NOT_AN_INDEX,
      CHECKED_BY(made_before_fork), CHECKED_BY(made_while_exiting)}},
    {KIND_Liveness2D, "2D liveness estimator", new_liveness_2d, call_liveness_2d, NULL, 0xdd858affu, THREADS, NULL,
     {CHECKED_BY(four_threads), CHECKED_BY(released_during_calls), NO_CALLBACK, NOT_AN_INDEX,
      CHECKED_BY(made_before_fork), CHECKED_BY(made_while_exiting)}},
    {KIND_Liveness, "tracked liveness estimator", new_tracked_liveness, call_tracked_liveness, NULL, 0x54835bfbu,
     THREADS, NULL,
     {CHECKED_BY(four_threads), CHECKED_BY(released_during_calls), NO_CALLBACK, NOT_AN_INDEX,
      CHECKED_BY(made_before_fork), CHECKED_BY(made_while_exiting)}},
    {KIND_ErrorObject, "error object", new_error_object, call_error_object, NULL, 0, THREADS, NULL,
     {CHECKED_BY(four_threads), CHECKED_BY(released_during_calls), NO_CALLBACK, NOT_AN_INDEX,
      CHECKED_BY(made_before_fork), CHECKED_BY(made_while_exiting)}},
};
#define FORMS (sizeof forms / sizeof forms[0])

/* The processing blocks of the service's factory: a row for each row of the block registry. */
#include "contract_blocks.h"
#define ALL_FORMS (FORMS + BLOCK_ROWS)
static const struct form* form_at(size_t r) { return r < FORMS ? &forms[r] : &block_forms[r - FORMS]; }

/* Every kind of the library's list has a row, and every row a cell for every column. */
static void check_table(void) {
    for (int k = 0; k < KINDS; ++k) {
        int rows = 0;
        for (size_t r = 0; r < FORMS; ++r) rows += forms[r].kind == (enum kind)k;
        if (!rows) fprintf(stderr, "the kind \"%s\" has no row in the contract table\n", kinds[k].name);
        CHECK(rows > 0);
    }
    check_block_rows();
    for (size_t r = 0; r < ALL_FORMS; ++r)
        for (int c = 0; c < CONTRACTS; ++c) {
            const struct cell* cell = &form_at(r)->cells[c];
            const int filled = (cell->check != NULL) != (cell->left_out != NULL);
            if (!filled) fprintf(stderr, "\"%s\" has no cell for the contract %s\n", form_at(r)->name, contract_names[c]);
            CHECK(filled);
        }
}

/* The row named `name`, or NULL. */
static const struct form* row_named(const char* name) {
    for (size_t r = 0; r < ALL_FORMS; ++r)
        if (strcmp(form_at(r)->name, name) == 0) return form_at(r);
    return NULL;
}

int main(int argc, char** argv) {
    const int listing = argc == 2 && strcmp(argv[1], "list") == 0;
    /* The hidden mode of the runs made while exiting: LIBRARY PREFIX PORTRAIT QUALITY_DIR exit-row
     * ROW DELAY_MS main|other. */
    const int exit_run = argc == 9 && strcmp(argv[5], "exit-row") == 0;
    if (!listing && (exit_run ? !row_named(argv[6]) || (strcmp(argv[8], "main") != 0 && strcmp(argv[8], "other") != 0)
                              : argc < 6 || argc > 8)) {
        fprintf(stderr, "usage: %s LIBRARY PREFIX PORTRAIT QUALITY_DIR ROUNDS [CONTRACT [ROW]]\n       %s list\n",
                argv[0], argv[0]);
        return 2;
    }
    check_table();
    /* The cells, a line each: column, row, and "check" or "left out: " and why, tab-separated. */
    for (int c = 0; listing && c < CONTRACTS; ++c)
        for (size_t r = 0; r < ALL_FORMS; ++r) {
            const struct cell* cell = &form_at(r)->cells[c];
            printf("%s\t%s\t%s%s\n", contract_names[c], form_at(r)->name, cell->check ? "check" : "left out: ",
                   cell->check ? "" : cell->left_out);
        }
    if (listing) return failed == 0 ? 0 : 1;
    suite_path = argv[0];
    suite_arguments = argv + 1;
    lib = open_library(argv[1]);
    if (!lib || !resolve_objects() || !make_shared_objects(argv[2], argv[3], argv[4], !exit_run)) return 1;
    if (exit_run) return exit_row(row_named(argv[6]), atoi(argv[7]), argv[8]);
    const int rounds = atoi(argv[5]);
    const char* only_contract = argc > 6 ? argv[6] : NULL;
    const char* only_row = argc > 7 ? argv[7] : NULL;
    for (int c = 0; c < CONTRACTS; ++c) {
        if (only_contract && strcmp(only_contract, contract_names[c]) != 0) continue;
        for (size_t r = 0; r < ALL_FORMS; ++r) {
            const struct form* form = form_at(r);
            const struct cell* cell = &form->cells[c];
            if (!cell->check || (only_row && strcmp(only_row, form->name) != 0)) continue;
            const int before = failed;
            /* A hang is a failure: the process ends on the alarm. */
            alarm(120 + 30 * rounds);
            cell->check(form, rounds);
            alarm(0);
            printf("%s, %s: %s\n", contract_names[c], form->name, failed == before ? "ok" : "FAILED");
            fflush(stdout);
        }
    }
    release_block_rows();
    release_shared_objects();
    printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
