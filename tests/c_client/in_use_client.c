/* Objects released while other threads still use them, through the installed library. One part a
 * run:
 *   blocks:   face detectors destroyed while other threads run them: the destroy waits for the run
 *             in progress, every later run is refused as no block;
 *   indexes:  an index concatenated into another and destroyed at once while four threads still
 *             call it: those calls are refused (handed over, then no index; the synchronous kind's
 *             also as busy while another of its calls runs), none crashes;
 *   contexts: trees used by one thread at a time and destroyed once their last call returned, while
 *             other threads make and write trees: the stale handles are refused and reach no new
 *             tree;
 *   releases: a second release of an error object whose memory could have gone to a new one frees
 *             nothing. */
#include <pthread.h>
#include <sched.h>

#include "block_functions.h"

#define WRONG_HANDLE 0x4b494e44u
#define HANDED_OVER 0x7c6e5a01u
#define INDEX_BUSY 0x92a4d244u
#define THREADS 4

static struct block_functions f;
static void* lib;

static void start_threads(pthread_t* threads, void* (*body)(void*), void* args, size_t arg_size) {
    for (int t = 0; t < THREADS; ++t) CHECK(pthread_create(&threads[t], NULL, body, (char*)args + t * arg_size) == 0);
}

static void join_threads(pthread_t* threads) {
    for (int t = 0; t < THREADS; ++t) pthread_join(threads[t], NULL);
}

/* Spins until `*value` reaches `at_least`. */
static void wait_for(const int* value, int at_least) {
    while (__atomic_load_n(value, __ATOMIC_ACQUIRE) < at_least) sched_yield();
}

/* ---- blocks ---- */

struct runner {
    void* block;
    void* context;
    int runs;            /* runs that succeeded */
    uint32_t last_code;  /* the code that stopped the thread */
    int other_failures;  /* failures of another code */
};

static void* run_until_refused(void* arg) {
    struct runner* r = (struct runner*)arg;
    for (;;) {
        void* e = NULL;
        f.process(r->block, r->context, &e);
        const uint32_t code = code_of(e);
        if (code == 0) {
            __atomic_add_fetch(&r->runs, 1, __ATOMIC_RELEASE);
            continue;
        }
        r->last_code = code;
        if (code == WRONG_HANDLE) return NULL;
        if (++r->other_failures > 3) return NULL;
    }
}

/* Each of four blocks runs on a thread of its own (a block runs on one thread at a time) and is
 * destroyed from the main thread while it runs. */
static void check_blocks(void* service) {
    typedef void* (*from_frame_fn)(const unsigned char*, int32_t, int32_t, int32_t, void**);
    const from_frame_fn from_frame = (from_frame_fn)resolve(lib, "QELContext_createFromFrame");
    if (!from_frame) return;
    enum { W = 160, H = 120 };
    static unsigned char gray[W * H];
    for (int i = 0; i < W * H; ++i) gray[i] = (unsigned char)(i * 7);
    for (int round = 0; round < 2; ++round) {
        void* configs[THREADS];
        struct runner runners[THREADS];
        for (int t = 0; t < THREADS; ++t) {
            void* block = create_named_block(&f, service, "FACE_DETECTOR", "uld", &configs[t]);
            if (!block) return;
            void* e = NULL;
            void* image = from_frame(gray, W, H, 0, &e);
            runners[t] = (struct runner){block, f.context_create(&e), 0, 0, 0};
            f.copy(image, f.insert(runners[t].context, "image", &e), &e);
            f.context_destroy(image);
            CHECK(e == NULL);
        }
        pthread_t threads[THREADS];
        start_threads(threads, run_until_refused, runners, sizeof runners[0]);
        /* Every block has run and runs again: a run is in progress, or about to start, when it is
         * destroyed. */
        for (int t = 0; t < THREADS; ++t) {
            wait_for(&runners[t].runs, 1);
            f.destroy_block(runners[t].block);
        }
        join_threads(threads);
        for (int t = 0; t < THREADS; ++t) {
            CHECK(runners[t].last_code == WRONG_HANDLE && runners[t].other_failures == 0);
            if (runners[t].other_failures) fprintf(stderr, "a run failed with 0x%x\n", runners[t].last_code);
            void* e = NULL;
            void* objects = f.by_key(runners[t].context, "objects", &e);
            CHECK(e == NULL && objects != NULL);
            f.context_destroy(runners[t].context);
            f.context_destroy(configs[t]);
        }
    }
}

/* ---- indexes ---- */

typedef void* (*make_index_fn)(void*, void*, void**);
typedef void (*put_bool_fn)(void*, int32_t, void**);
typedef void (*concatenate_fn)(void*, void*, void**);
typedef int64_t (*index_long_fn)(void*, void**);
typedef void (*index_remove_fn)(void*, const char*, void**);
typedef void* (*index_at_uuid_fn)(void*, const char*, void**);
typedef void (*index_name_fn)(void*, void*, vultex_write_func, void**);

static make_index_fn make_index;
static put_bool_fn put_bool;
static concatenate_fn concatenate;
static index_long_fn index_size, index_capacity;
static index_remove_fn index_remove;
static index_at_uuid_fn index_at_uuid;
static index_name_fn index_name;
static free_fn index_free;

struct caller {
    void* index;
    int calls;           /* calls that succeeded */
    int handed_over;     /* calls refused as handed over */
    int other_failures;  /* failures of another code */
};

static void discard_bytes(void* stream, const void* buffer, uint64_t count) {
    (void)stream;
    (void)buffer;
    (void)count;
}

/* One of the index's calls, by turn; the code it reports. A uuid the index does not hold is
 * refused by the index itself (not counted as a failure of the call's entry). */
static uint32_t call_index(void* index, int turn) {
    void* e = NULL;
    switch (turn % 5) {
        case 0: index_size(index, &e); break;
        case 1: index_capacity(index, &e); break;
        case 2: index_remove(index, "nobody", &e); break;
        case 3: index_name(index, &turn, discard_bytes, &e); break;
        default: {
            void* found = index_at_uuid(index, "nobody", &e);
            if (found) destroy(found);
            const int32_t code = e ? exc_code(e) : 0;
            if (code && code != (int32_t)WRONG_HANDLE && code != (int32_t)HANDED_OVER && code != (int32_t)INDEX_BUSY) {
                destroy(e);
                return 0;
            }
        }
    }
    return code_of(e);
}

static void* call_until_refused(void* arg) {
    struct caller* c = (struct caller*)arg;
    for (int turn = 0;; ++turn) {
        const uint32_t code = call_index(c->index, turn);
        if (code == 0) {
            __atomic_add_fetch(&c->calls, 1, __ATOMIC_RELEASE);
        } else if (code == HANDED_OVER) {
            ++c->handed_over;
        } else if (code == WRONG_HANDLE) {
            return NULL;
        } else if (code != INDEX_BUSY && ++c->other_failures > 3) {
            return NULL;
        }
    }
}

static int resolve_index_functions(void) {
    make_index = (make_index_fn)resolve(lib, VULTEX_FN_NAME(VultexService_createDynamicTemplateIndex_2));
    put_bool = (put_bool_fn)resolve(lib, "QELContext_putBool");
    concatenate = (concatenate_fn)resolve(lib, VULTEX_FN_NAME(DynamicTemplateIndex_concatenate));
    index_size = (index_long_fn)resolve(lib, VULTEX_FN_NAME(DynamicTemplateIndex_size));
    index_capacity = (index_long_fn)resolve(lib, VULTEX_FN_NAME(DynamicTemplateIndex_capacity));
    index_remove = (index_remove_fn)resolve(lib, VULTEX_FN_NAME(DynamicTemplateIndex_remove_1));
    index_at_uuid = (index_at_uuid_fn)resolve(lib, VULTEX_FN_NAME(DynamicTemplateIndex_at_by_uuid));
    index_name = (index_name_fn)resolve(lib, VULTEX_FN_NAME(DynamicTemplateIndex_getMethodName));
    index_free = (free_fn)resolve(lib, VULTEX_FN_NAME(DynamicTemplateIndex_destructor));
    return failed == 0;
}

static void* new_index(void* service, int async) {
    void* e = NULL;
    void* config = f.context_create(&e);
    f.put_str(f.insert(config, "model_version", &e), "1000_1", &e);
    put_bool(f.insert(config, "async", &e), async, &e);
    void* index = make_index(service, config, &e);
    CHECK(index != NULL && e == NULL);
    f.context_destroy(config);
    return index;
}

static void check_indexes(void* service) {
    if (!resolve_index_functions()) return;
    for (int round = 0; round < 12; ++round) {
        void* target = new_index(service, round % 2);
        void* other = new_index(service, round % 2);
        struct caller callers[THREADS];
        for (int t = 0; t < THREADS; ++t) callers[t] = (struct caller){other, 0, 0, 0};
        pthread_t threads[THREADS];
        start_threads(threads, call_until_refused, callers, sizeof callers[0]);
        for (int t = 0; t < THREADS; ++t) wait_for(&callers[t].calls, 1);
        void* e = NULL;
        concatenate(target, other, &e);
        CHECK(code_of(e) == 0);
        index_free(other);
        join_threads(threads);
        for (int t = 0; t < THREADS; ++t) CHECK(callers[t].other_failures == 0);
        CHECK(call_index(other, 0) == WRONG_HANDLE);
        CHECK(call_index(target, 0) == 0);
        index_free(target);
    }
}

/* ---- contexts ---- */

/* Each thread, round after round, makes a tree {"n": round} and hands it to the next thread, which
 * destroys it once this thread's calls on it have returned (the hand-over orders them) and makes a
 * tree of its own at once; this thread then writes through its stale handles, and the next thread
 * finds its new tree as it made it. */
struct tree_owner {
    int id;
    void* handed;        /* this round's root, for the next thread to destroy */
    int handed_round;    /* -1 while none */
    int destroyed_round; /* round whose root the next thread destroyed */
    int stale_round;     /* round whose stale handles this thread wrote through */
    int stale_refused;   /* writes through stale handles refused as wrong handles */
    int fresh_intact;    /* trees made after a destroy that kept their value */
    int failures;        /* calls on live trees that failed */
};

#define ROUNDS 200
static struct tree_owner owners[THREADS];

static void* own_trees(void* arg) {
    struct tree_owner* self = (struct tree_owner*)arg;
    struct tree_owner* previous = &owners[(self->id + THREADS - 1) % THREADS];
    for (int round = 0; round < ROUNDS; ++round) {
        void* e = NULL;
        void* root = f.context_create(&e);
        void* member = f.insert(root, "n", &e);
        f.put_long(member, round, &e);
        self->failures += e != NULL;
        self->handed = root;
        __atomic_store_n(&self->handed_round, round, __ATOMIC_RELEASE);

        wait_for(&previous->handed_round, round);
        f.context_destroy(previous->handed);
        void* fresh = f.context_create(&e);
        f.put_long(f.insert(fresh, "n", &e), 1000 + round, &e);
        self->failures += e != NULL;
        __atomic_store_n(&previous->destroyed_round, round, __ATOMIC_RELEASE);

        wait_for(&self->destroyed_round, round);
        f.put_long(member, -1, &e);
        self->stale_refused += code_of(e) == WRONG_HANDLE;
        e = NULL;
        f.put_long(root, -1, &e);
        self->stale_refused += code_of(e) == WRONG_HANDLE;
        e = NULL;
        __atomic_store_n(&self->stale_round, round, __ATOMIC_RELEASE);

        wait_for(&previous->stale_round, round);
        self->fresh_intact += f.get_long(f.by_key(fresh, "n", &e), &e) == 1000 + round;
        self->failures += code_of(e) != 0;
        f.context_destroy(fresh);
    }
    return NULL;
}

static void check_contexts(void) {
    pthread_t threads[THREADS];
    for (int t = 0; t < THREADS; ++t) owners[t] = (struct tree_owner){t, NULL, -1, -1, -1, 0, 0, 0};
    start_threads(threads, own_trees, owners, sizeof owners[0]);
    join_threads(threads);
    for (int t = 0; t < THREADS; ++t) {
        CHECK(owners[t].failures == 0);
        CHECK(owners[t].stale_refused == 2 * ROUNDS);
        CHECK(owners[t].fresh_intact == ROUNDS);
    }
}

/* ---- releases ---- */

/* A new error object (an empty Context read as a number). */
static void* new_error(void) {
    void* e = NULL;
    void* empty = f.context_create(&e);
    f.get_long(empty, &e);
    f.context_destroy(empty);
    return e;
}

static void check_releases(void) {
    void* freed = new_error();
    CHECK(freed != NULL);
    const int32_t code = f.error_code(freed);
    destroy(freed);
    int reused = 0, still_live = 0;
    for (int k = 0; k < 100; ++k) {
        void* next = new_error();
        reused += next == freed;
        destroy(freed);
        f.delete_exception(freed);
        still_live += f.error_code(next) == code;
        destroy(next);
    }
    CHECK(reused == 0);
    CHECK(still_live == 100);
}

int main(int argc, char** argv) {
    void* service = start_block_client(argc, argv, "blocks|indexes|contexts|releases", &lib, &f);
    if (!service) return 1;
    const char* part = argv[3];
    if (strcmp(part, "blocks") == 0) {
        check_blocks(service);
    } else if (strcmp(part, "indexes") == 0) {
        check_indexes(service);
    } else if (strcmp(part, "contexts") == 0) {
        check_contexts();
    } else if (strcmp(part, "releases") == 0) {
        check_releases();
    } else {
        fprintf(stderr, "no part %s\n", part);
        return 1;
    }
    destroy(service);
    printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
