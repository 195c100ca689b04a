/* The contract suite's rows of the processing blocks the service's factory makes: one for each row
 * of the library's block registry, each version apart (block_registry_rows.h, written from the
 * registry at build time), named "<unit type> <modification> <version>". A block is made with
 * {"unit_type", "modification", "version"} (and the keys its entry adds) and released by the
 * block's destroy; a call runs it on a copy of a Context of what it reads (variant 1: on an empty
 * Context), its answer the code and a checksum of the tree it leaves. Every registry row needs an
 * entry here: made, or left out with the reason; a row without one fails the suite, named. The
 * rows whose block runs the code of another row on a model of its own (and one slow row) are made
 * only when VULTEX_EVERY_BLOCK_ROW is set, for the closing figures. Included once, by the suite,
 * after its table of forms and checks. */
#pragma once
#include "block_registry_rows.h"

/* ---- the registry's rows ---- */

/* What a row's blocks read, as the registry declares it. */
enum block_reads {
    BLOCK_READS_UNDECLARED,
    BLOCK_READS_IMAGE,      /* "image": a detector, which writes "objects" anew */
    BLOCK_READS_FACES,      /* "image" and the faces of "objects" */
    BLOCK_READS_BODIES,     /* "image" and the bodies of "objects" */
    BLOCK_READS_OTHER_KEYS, /* keys of its own: its entry gives them */
};

struct block_row {
    const char* unit_type;
    const char* modification;
    int64_t version;
    enum block_reads reads;
};
#define BLOCK_ROW(index, unit, modification, version, reads) {unit, modification, version, reads},
static const struct block_row block_rows[] = {VULTEX_BLOCK_REGISTRY_ROWS(BLOCK_ROW)};
#define BLOCK_ROWS (sizeof block_rows / sizeof block_rows[0])

/* ---- what the blocks are given ---- */

static struct {
    __typeof__(&QELContext_isObject) is_object, is_array, is_string, is_long, is_double, is_bool, is_template;
} tree;

/* The portrait as "image", its face (the "uld" detector's, with the "fda" fitter's keypoints) and a
 * body, made once. */
static void* scene_image;
static void* scene_face;
static void* scene_body;

static void run_named_block(const char* unit, const char* modification, void* context) {
    void* config = NULL;
    void* block = create_named_block(&f, service, unit, modification, &config);
    f.context_destroy(config);
    void* e = NULL;
    if (block) f.process(block, context, &e);
    CHECK(code_of(e) == 0);
    release_block(block);
}

/* Appends a copy of `item` to the array at `array`; `item` is freed. */
static void push_freed(void* array, void* item) {
    void* e = NULL;
    f.push_back(array, item, &e);
    f.context_destroy(item);
    CHECK(code_of(e) == 0);
}
static void* double_context(double value) {
    void* e = NULL;
    void* number = f.context_create(&e);
    f.put_double(number, value, &e);
    CHECK(code_of(e) == 0);
    return number;
}
static void* long_context(int64_t value) {
    void* e = NULL;
    void* number = f.context_create(&e);
    f.put_long(number, value, &e);
    CHECK(code_of(e) == 0);
    return number;
}

static int make_scene(void) {
    if (scene_image) return 1;
#define RESOLVE_TREE(field, name) tree.field = (__typeof__(tree.field))resolve(lib, #name)
    RESOLVE_TREE(is_object, QELContext_isObject);
    RESOLVE_TREE(is_array, QELContext_isArray);
    RESOLVE_TREE(is_string, QELContext_isString);
    RESOLVE_TREE(is_long, QELContext_isLong);
    RESOLVE_TREE(is_double, QELContext_isDouble);
    RESOLVE_TREE(is_bool, QELContext_isBool);
    RESOLVE_TREE(is_template, QELContext_isContextTemplate);
#undef RESOLVE_TREE
    if (failed) return 0;
    void* e = NULL;
    scene_image = f.from_encoded_image(face_file.data, face_file.size, &e);
    void* found = f.context_create(&e);
    f.copy(scene_image, f.insert(found, "image", &e), &e);
    CHECK(code_of(e) == 0);
    run_named_block("FACE_DETECTOR", "uld", found);
    run_named_block("FACE_FITTER", "fda", found);
    scene_face = f.clone(f.by_index(f.by_key(found, "objects", &e), 0, &e), &e);
    f.context_destroy(found);
    if (!checked_object(scene_face, e, "the portrait's face")) return 0;
    scene_body = f.context_create(&e);
    f.put_long(f.insert(scene_body, "id", &e), 7, &e);
    f.put_str(f.insert(scene_body, "class", &e), "body", &e);
    void* bbox = f.insert(scene_body, "bbox", &e);
    const double box[4] = {0.05, 0.1, 0.95, 0.98};
    for (int i = 0; i < 4; ++i) push_freed(bbox, double_context(box[i]));
    return checked_object(scene_body, e, "the body") != NULL;
}

/* The portrait as "image", with a copy of `object` (NULL: none) as the only one of "objects". */
static void* scene_with(void* object) {
    void* e = NULL;
    void* context = f.context_create(&e);
    f.copy(scene_image, f.insert(context, "image", &e), &e);
    if (object) push_freed(f.insert(context, "objects", &e), f.clone(object, &e));
    CHECK(code_of(e) == 0);
    return context;
}

/* A template object of the portrait's face template (the method "1000_1"). */
static void* face_template_object(const char* uuid) {
    void* e = NULL;
    void* object = f.context_create(&e);
    fill_template_object(object, uuid);
    return object;
}

/* Per row: the Context every call copies (made with the row's first block), and what it holds on to. */
static struct {
    const struct block_entry* entry;
    void* input;
    void* index_block;
    void* gallery;
} block_state[BLOCK_ROWS];

static int reads_the_scene(enum block_reads reads) {
    return reads == BLOCK_READS_IMAGE || reads == BLOCK_READS_FACES || reads == BLOCK_READS_BODIES;
}
static void* input_by_reads(size_t row) {
    switch (block_rows[row].reads) {
    case BLOCK_READS_IMAGE:
        return scene_with(NULL);
    case BLOCK_READS_FACES:
        return scene_with(scene_face);
    case BLOCK_READS_BODIES:
        return scene_with(scene_body);
    default:
        return NULL;
    }
}

static void* verification_input(size_t row) {
    (void)row;
    void* e = NULL;
    void* context = f.context_create(&e);
    fill_template_object(f.insert(context, "template1", &e), "first");
    fill_template_object(f.insert(context, "template2", &e), "second");
    return context;
}

static void* index_input(size_t row) {
    (void)row;
    void* e = NULL;
    void* context = f.context_create(&e);
    void* templates = f.insert(context, "templates", &e);
    push_freed(templates, face_template_object("first"));
    push_freed(templates, face_template_object("second"));
    return context;
}

/* The index a TEMPLATE_INDEX block of the row's modification made of index_input, and the face
 * template as the query. */
static void* matcher_input(size_t row) {
    void* config = NULL;
    void* indexer = create_named_block(&f, service, "TEMPLATE_INDEX", block_rows[row].modification, &config);
    f.context_destroy(config);
    void* gallery = index_input(row);
    block_state[row].index_block = indexer;
    block_state[row].gallery = gallery;
    void* e = NULL;
    if (indexer) f.process(indexer, gallery, &e);
    void* context = f.context_create(&e);
    f.copy(f.by_key(gallery, "template_index", &e), f.insert(context, "template_index", &e), &e);
    fn.put_template(f.insert(context, "queries", &e), face_template, &e);
    f.put_long(f.insert(context, "knn", &e), 2, &e);
    CHECK(code_of(e) == 0);
    return context;
}

/* The block adds to an index of its own: each call's templates get uuids of their own, which it
 * does not hold yet. */
static void uuids_not_held(void* context) {
    static int64_t calls;
    const int64_t call = __atomic_fetch_add(&calls, 1, __ATOMIC_RELAXED);
    void* e = NULL;
    void* templates = f.by_key(context, "templates", &e);
    const uint64_t count = f.length(templates, &e);
    for (uint64_t i = 0; i < count; ++i) {
        char uuid[48];
        snprintf(uuid, sizeof uuid, "call %lld, template %llu", (long long)call, (unsigned long long)i);
        f.put_str(f.by_key(f.by_index(templates, (int64_t)i, &e), "uuid", &e), uuid, &e);
    }
    (void)code_of(e); /* a uuid not set is a refusal of the call, held against its answer alone */
}

/* Three frames of the face: too few for an analysis, which the block answers as such. */
static void* pattern_input(size_t row) {
    (void)row;
    void* e = NULL;
    void* context = f.context_create(&e);
    void* frames = f.insert(context, "video_frames", &e);
    void* pattern = f.insert(context, "pattern", &e);
    void* pts = f.insert(context, "pts", &e);
    for (int i = 0; i < 3; ++i) {
        push_freed(frames, scene_with(scene_face));
        push_freed(pattern, double_context(i % 2));
        push_freed(pts, long_context(40 * i));
    }
    CHECK(code_of(e) == 0);
    return context;
}

/* The cascade of the installed "uld" detector alone. */
static void uld_cascade(void* config) {
    void* e = NULL;
    void* detector = f.context_create(&e);
    f.put_str(f.insert(detector, "modification", &e), "uld", &e);
    push_freed(f.insert(config, "face_detectors", &e), detector);
}

/* ---- how each row is made, or why it is not ---- */

struct block_entry {
    const char* unit_type;
    const char* modification;
    int64_t version;                 /* 0: every version of the modification */
    const char* left_out;            /* why no block of the row is made here; NULL: one is */
    void (*configure)(void* config); /* keys the block needs beside the row's; NULL: none */
    void* (*input)(size_t row);      /* the Context its calls copy; NULL: what the row reads */
    void (*each_call)(void* copy);   /* sets what must differ from call to call; NULL: nothing */
    /* Why it is made only when VULTEX_EVERY_BLOCK_ROW is set (the closing figures), not in every
     * run; NULL: in every run. */
    const char* every_row_only;
};
#define MADE(unit, modification) {unit, modification, 0, NULL, NULL, NULL, NULL, NULL}
#define MADE_WITH(unit, modification, configure, input) {unit, modification, 0, NULL, configure, input, NULL, NULL}
#define NOT_MADE(unit, modification, why) {unit, modification, 0, why, NULL, NULL, NULL, NULL}
#define EVERY_ROW_ONLY(unit, modification, version, why) {unit, modification, version, NULL, NULL, NULL, NULL, why}
/* A block made by the code of a row made in every run, on a model of its own. */
#define SIBLING_OF(row) "its block runs the code of \"" row "\" on a model of its own"

#define NO_MODEL "its model does not ship in the installation"
#define NO_TEMPLATE "no extractor of its method ships, so nothing installed makes a template of its form"
#define NO_ROC_TABLE "no ROC table of its method ships (nor an extractor of its method)"
/* The rows of a recognition method whose extractor does not ship. */
#define METHOD_NOT_INSTALLED(method, roc_table_why)                                                        \
    NOT_MADE("FACE_TEMPLATE_EXTRACTOR", method, NO_MODEL), NOT_MADE("VERIFICATION_MODULE", method, roc_table_why), \
        NOT_MADE("MATCHER_MODULE", method, roc_table_why), NOT_MADE("TEMPLATE_INDEX", method, NO_TEMPLATE)

static const struct block_entry block_entries[] = {
    MADE("FACE_FITTER", "mesh"),
    EVERY_ROW_ONLY("FACE_FITTER", "fda", 0, SIBLING_OF("FACE_FITTER mesh 1")),
    NOT_MADE("FACE_FITTER", "tddfa", NO_MODEL),
    NOT_MADE("FACE_FITTER", "tddfa_faster", NO_MODEL),
    MADE("FACE_DETECTOR", "ssyv"),
    EVERY_ROW_ONLY("FACE_DETECTOR", "ssyv_light", 0, SIBLING_OF("FACE_DETECTOR ssyv 1")),
    MADE("FACE_DETECTOR", "uld"),
    MADE("FACE_DETECTOR", "plain"),
    MADE("FACE_DETECTOR", "blf_front"),
    EVERY_ROW_ONLY("FACE_DETECTOR", "blf_back", 0, SIBLING_OF("FACE_DETECTOR blf_front 1")),
    MADE_WITH("FACE_DETECTOR", "cascade", uld_cascade, NULL),
    MADE("HUMAN_BODY_DETECTOR", "ssyv"),
    MADE("OBJECT_DETECTOR", "ssyv"),
    EVERY_ROW_ONLY("AGE_ESTIMATOR", "light", 2, SIBLING_OF("AGE_ESTIMATOR light 1")),
    MADE("AGE_ESTIMATOR", "light"),
    EVERY_ROW_ONLY("GENDER_ESTIMATOR", "light", 2, SIBLING_OF("GENDER_ESTIMATOR light 1")),
    EVERY_ROW_ONLY("GENDER_ESTIMATOR", "light", 3, SIBLING_OF("GENDER_ESTIMATOR light 1")),
    MADE("GENDER_ESTIMATOR", "light"),
    MADE("EMOTION_ESTIMATOR", "light"),
    EVERY_ROW_ONLY("MASK_ESTIMATOR", "light", 2, SIBLING_OF("MASK_ESTIMATOR light 1")),
    MADE("MASK_ESTIMATOR", "light"),
    MADE("GLASSES_ESTIMATOR", "anyglasses"),
    NOT_MADE("GLASSES_ESTIMATOR", "sunglasses", NO_MODEL),
    MADE("EYE_OPENNESS_ESTIMATOR", "light"),
    MADE("HUMAN_POSE_ESTIMATOR", "heavy"),
    NOT_MADE("QUALITY_ASSESSMENT_ESTIMATOR", "estimation", NO_MODEL),
    NOT_MADE("QUALITY_ASSESSMENT_ESTIMATOR", "assessment",
             "the portrait-quality configuration it reads (quality_assessment.xml) does not ship"),
    MADE("FACE_TEMPLATE_EXTRACTOR", "1000"),
    MADE_WITH("VERIFICATION_MODULE", "1000", NULL, verification_input),
    MADE_WITH("MATCHER_MODULE", "1000", NULL, matcher_input),
    {"TEMPLATE_INDEX", "1000", 0, NULL, NULL, index_input, uuids_not_held, NULL},
    METHOD_NOT_INSTALLED("1000m", NO_TEMPLATE),
    METHOD_NOT_INSTALLED("100", NO_ROC_TABLE),
    METHOD_NOT_INSTALLED("50", NO_ROC_TABLE),
    METHOD_NOT_INSTALLED("30", NO_ROC_TABLE),
    METHOD_NOT_INSTALLED("100m", NO_ROC_TABLE),
    METHOD_NOT_INSTALLED("50m", NO_ROC_TABLE),
    METHOD_NOT_INSTALLED("30m", NO_ROC_TABLE),
    NOT_MADE("LIVENESS_ESTIMATOR", "2d", NO_MODEL),
    NOT_MADE("LIVENESS_ESTIMATOR", "2d_light", NO_MODEL),
    NOT_MADE("LIVENESS_ESTIMATOR", "2d_ensemble", NO_MODEL),
    NOT_MADE("LIVENESS_ESTIMATOR", "2d_ensemble_light", NO_MODEL),
    NOT_MADE("LIVENESS_ESTIMATOR", "2d_ensemble_heavy", NO_MODEL),
    EVERY_ROW_ONLY("LIVENESS_ESTIMATOR", "2d_additional_check", 0,
                   "a call captures the face and estimates its liveness: 40 s of a cell under AddressSanitizer; "
                   "its own client (CClientLivenessBlock) runs it in every build"),
    MADE_WITH("PATTERN_DETECTOR", "default", NULL, pattern_input),
};
#define BLOCK_ENTRIES (sizeof block_entries / sizeof block_entries[0])

static const struct block_entry* entry_of(const struct block_row* row) {
    for (size_t i = 0; i < BLOCK_ENTRIES; ++i) {
        const struct block_entry* entry = &block_entries[i];
        if (strcmp(entry->unit_type, row->unit_type) == 0 && strcmp(entry->modification, row->modification) == 0 &&
            (entry->version == 0 || entry->version == row->version))
            return entry;
    }
    return NULL;
}

/* ---- a call: the code reported, and a checksum of the tree the block left ---- */

static uint64_t fnv(uint64_t hash, const void* data, size_t size) {
    const unsigned char* bytes = (const unsigned char*)data;
    for (size_t i = 0; i < size; ++i) hash = (hash ^ bytes[i]) * 0x100000001b3ull;
    return hash;
}

/* Every member (in any order, "uuid" aside: new on every run), element and value the C getters
 * read; of an image's bytes and a block's index, their kind alone. */
static uint64_t tree_checksum(void* node, void** e) {
    uint64_t hash = 0xcbf29ce484222325ull;
    if (tree.is_object(node, e)) {
        uint64_t count = 0, members = 0;
        char** keys = f.get_keys(node, &count, e);
        for (uint64_t k = 0; k < count; ++k)
            if (strcmp(keys[k], "uuid") != 0) members += fnv(tree_checksum(f.by_key(node, keys[k], e), e), keys[k], strlen(keys[k]));
        f.free_text((char*)keys);
        return fnv(hash ^ 'o', &members, sizeof members);
    }
    if (tree.is_array(node, e)) {
        const uint64_t length = f.length(node, e);
        hash = fnv(hash ^ 'a', &length, sizeof length);
        for (uint64_t i = 0; i < length; ++i) {
            const uint64_t element = tree_checksum(f.by_index(node, (int64_t)i, e), e);
            hash = fnv(hash, &element, sizeof element);
        }
        return hash;
    }
    if (tree.is_string(node, e)) {
        const char* text = f.get_str(node, e);
        return text ? fnv(hash ^ 's', text, strlen(text)) : hash;
    }
    if (tree.is_long(node, e)) {
        const int64_t value = f.get_long(node, e);
        return fnv(hash ^ 'l', &value, sizeof value);
    }
    if (tree.is_double(node, e)) {
        const double value = f.get_double(node, e);
        return fnv(hash ^ 'd', &value, sizeof value);
    }
    if (tree.is_bool(node, e)) return hash ^ (f.get_bool(node, e) ? 'T' : 'F');
    if (tree.is_template(node, e)) {
        void* templ = fn.get_template(node, e);
        struct bytes saved = {NULL, 0, 0};
        if (templ) fn.context_template_save(templ, &saved, write_bytes, e), fn.context_template_free(templ);
        hash = fnv(hash ^ 't', saved.data, saved.size);
        free(saved.data);
    }
    return hash;
}

static pthread_mutex_t block_input_lock = PTHREAD_MUTEX_INITIALIZER;

/* Variant 0 runs on a copy of the row's input, variant 1 on an empty Context (refused by the blocks
 * that need an input). */
static uint32_t call_registry_block(size_t row, void* block, int variant, double* answer) {
    void* e = NULL;
    /* One thread at a time uses a tree, also to copy it. */
    pthread_mutex_lock(&block_input_lock);
    void* context = variant ? f.context_create(&e) : f.clone(block_state[row].input, &e);
    pthread_mutex_unlock(&block_input_lock);
    if (!variant && block_state[row].entry->each_call) block_state[row].entry->each_call(context);
    f.process(block, context, &e);
    if (!e) *answer = (double)(tree_checksum(context, &e) >> 11);
    f.context_destroy(context);
    return code_of(e);
}

static void* new_registry_block(size_t row) {
    const struct block_entry* entry = entry_of(&block_rows[row]);
    if (!entry || !make_scene()) return NULL;
    void* e = NULL;
    void* config = f.context_create(&e);
    f.put_str(f.insert(config, "unit_type", &e), block_rows[row].unit_type, &e);
    f.put_str(f.insert(config, "modification", &e), block_rows[row].modification, &e);
    f.put_long(f.insert(config, "version", &e), block_rows[row].version, &e);
    if (entry->configure) entry->configure(config);
    void* block = f.create_block(service, config, &e);
    f.context_destroy(config);
    block_state[row].entry = entry;
    if (block && !block_state[row].input) block_state[row].input = (entry->input ? entry->input : input_by_reads)(row);
    char name[200];
    snprintf(name, sizeof name, "%s %s %lld", block_rows[row].unit_type, block_rows[row].modification,
             (long long)block_rows[row].version);
    return checked_object(block, e, name);
}

static void release_block_rows(void) {
    for (size_t r = 0; r < BLOCK_ROWS; ++r) {
        f.context_destroy(block_state[r].input);
        f.context_destroy(block_state[r].gallery);
        if (block_state[r].index_block) release_block(block_state[r].index_block);
    }
    if (scene_image) {
        f.context_destroy(scene_body);
        f.context_destroy(scene_face);
        f.context_destroy(scene_image);
    }
}

/* ---- the rows ---- */

/* The factory's blocks' refusal of a second run while one is in progress. */
#define BLOCK_BUSY 0xff837ac1u
/* Every block row's cells: a row the suite makes keeps every contract the factory's blocks keep. */
#define BLOCK_CELLS                                                                                        \
    {CHECKED_BY(four_threads), CHECKED_BY(released_during_calls), NO_CALLBACK,                             \
     LEFT_OUT("it holds no index of its own: the template index block row checks one a Context holds, "    \
              "which TEMPLATE_INDEX and MATCHER_MODULE blocks reach"),                                     \
     CHECKED_BY(made_before_fork), CHECKED_BY(made_while_exiting)}

#define BLOCK_CALLS(index, unit, modification, version, reads)                                  \
    static void* new_block_##index(void) { return new_registry_block(index); }                 \
    static uint32_t call_block_##index(void* block, int variant, double* answer) {             \
        return call_registry_block(index, block, variant, answer);                            \
    }
VULTEX_BLOCK_REGISTRY_ROWS(BLOCK_CALLS)

#define BLOCK_FORM(index, unit, modification, version, reads)                                                \
    {KIND_Block, unit " " modification " " #version, new_block_##index, call_block_##index, release_block, \
     BLOCK_BUSY, THREADS, NULL, BLOCK_CELLS},
/* A row not made here has every cell left out with its entry's reason. */
static struct form block_forms[BLOCK_ROWS] = {VULTEX_BLOCK_REGISTRY_ROWS(BLOCK_FORM)};

/* Every registry row has an entry: made (with the keys of its own it reads), or left out with the
 * reason. */
static void check_block_rows(void) {
    const int every_row = getenv("VULTEX_EVERY_BLOCK_ROW") != NULL;
    int held_back = 0;
    for (size_t r = 0; r < BLOCK_ROWS; ++r) {
        const char* name = block_forms[r].name;
        const struct block_entry* entry = entry_of(&block_rows[r]);
        if (!entry) fprintf(stderr, "the block registry's row \"%s\" has no entry in the contract suite\n", name);
        CHECK(entry != NULL);
        const int given = !entry || entry->left_out || entry->input || reads_the_scene(block_rows[r].reads);
        if (!given) fprintf(stderr, "the block registry's row \"%s\" reads keys of its own: its entry gives none\n", name);
        CHECK(given);
        const char* left_out = !entry ? "it has no entry" : !given ? "its entry gives no input" : entry->left_out;
        if (!left_out && !every_row && entry->every_row_only) left_out = entry->every_row_only, ++held_back;
        if (left_out)
            for (int c = 0; c < CONTRACTS; ++c) block_forms[r].cells[c] = (struct cell)LEFT_OUT(left_out);
    }
    if (held_back) fprintf(stderr, "%d block rows are made with VULTEX_EVERY_BLOCK_ROW=1 only\n", held_back);
}
