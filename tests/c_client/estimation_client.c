/* The estimation blocks through the installed library's C functions: the age and gender blocks
 * made by createProcessingBlock from the installed files, run on the portrait's hand-marked face
 * box, the mask block there and the eye block on the marked eyes; after a run the Context holds the caller's keys and the results only (no working key); a
 * failed run leaves "image" and "objects" as the caller gave them; a unit whose model file the
 * installation lacks is refused at creation with the missing-model code. */
#include "c_check.h"
#include "support/portrait_eyes.h"

typedef void* (*ctor_fn)(const char*, const char*, const char*, void**);
typedef void* (*create_block_fn)(void*, void*, void**);
typedef void (*process_fn)(void*, void*, void**);
typedef void (*free_fn)(void*);
typedef void* (*encoded_fn)(const unsigned char*, uint64_t, void**);
typedef void* (*context_fn)(void**);
typedef void* (*by_key_fn)(void*, const char*, void**);
typedef void* (*by_index_fn)(void*, int64_t, void**);
typedef void (*put_str_fn)(void*, const char*, void**);
typedef void (*put_long_fn)(void*, int64_t, void**);
typedef void (*put_double_fn)(void*, double, void**);
typedef void (*push_fn)(void*, void*, void**);
typedef void (*copy_fn)(void*, void*, void**);
typedef int64_t (*get_long_fn)(void*, void**);
typedef double (*get_double_fn)(void*, void**);
typedef int32_t (*get_bool_fn)(void*, void**);
typedef const char* (*get_str_fn)(void*, void**);
typedef uint64_t (*length_fn)(void*, void**);
typedef char** (*keys_fn)(void*, uint64_t*, void**);
typedef void (*free_text_fn)(char*);
typedef int32_t (*error_code_fn)(void*);
typedef const char* (*message_fn)(void*);

static by_key_fn by_key, insert;
static by_index_fn by_index;
static put_str_fn put_str;
static put_long_fn put_long;
static keys_fn keys_of;
static free_text_fn free_text;

/* Appends `count` doubles to the array `target`. */
static void push_doubles(void* target, const double* values, int count, context_fn new_context, free_fn context_destroy,
                         put_double_fn put_double, push_fn push_back) {
    void* exception = NULL;
    for (int k = 0; k < count; ++k) {
        void* value = new_context(&exception);
        put_double(value, values[k], &exception);
        push_back(target, value, &exception);
        context_destroy(value);
    }
}

/* Whether the map's member names are exactly `expected` (in any order). */
static int has_keys(void* map, const char* const* expected, uint64_t count) {
    void* exception = NULL;
    uint64_t n = 0;
    char** names = keys_of(map, &n, &exception);
    int same = exception == NULL && n == count;
    for (uint64_t i = 0; same && i < n; ++i) {
        int found = 0;
        for (uint64_t k = 0; k < count; ++k) found = found || strcmp(names[i], expected[k]) == 0;
        same = same && found && strchr(names[i], '@') == NULL;
    }
    free_text((char*)names);
    return same;
}

static void* block_of(create_block_fn create, void* service, const char* unit, const char* modification,
                      int64_t version, void* (*new_context)(void**), free_fn context_destroy, void** exception) {
    void* config = new_context(exception);
    put_str(insert(config, "unit_type", exception), unit, exception);
    put_str(insert(config, "modification", exception), modification, exception);
    put_long(insert(config, "version", exception), version, exception);
    void* block = create(service, config, exception);
    context_destroy(config);
    return block;
}

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s path/to/libvultex.so installation-prefix portrait.jpg\n", argv[0]);
        return 2;
    }
    void* lib = open_library(argv[1]);
    if (!lib) return 1;
    ctor_fn make_service = (ctor_fn)resolve(lib, VULTEX_FN_NAME(VultexService_constructor2));
    create_block_fn create_block =
        (create_block_fn)resolve(lib, VULTEX_FN_NAME(VultexService_ProcessingBlock_createProcessingBlock));
    process_fn process = (process_fn)resolve(lib, "QELProcessingBlock_processContext");
    free_fn destroy_block = (free_fn)resolve(lib, "QELProcessingBlock_destroy");
    encoded_fn from_encoded = (encoded_fn)resolve(lib, "QELContext_createFromEncodedImage");
    context_fn context_create = (context_fn)resolve(lib, "QELContext_create");
    free_fn context_destroy = (free_fn)resolve(lib, "QELContext_destroy");
    by_key = (by_key_fn)resolve(lib, "QELContext_getByKey");
    insert = (by_key_fn)resolve(lib, "QELContext_getOrInsertByKey");
    by_index = (by_index_fn)resolve(lib, "QELContext_getByIndex");
    put_str = (put_str_fn)resolve(lib, "QELContext_putStr");
    put_long = (put_long_fn)resolve(lib, "QELContext_putLong");
    put_double_fn put_double = (put_double_fn)resolve(lib, "QELContext_putDouble");
    push_fn push_back = (push_fn)resolve(lib, "QELContext_pushBack");
    copy_fn copy = (copy_fn)resolve(lib, "QELContext_copy");
    get_long_fn get_long = (get_long_fn)resolve(lib, "QELContext_getLong");
    get_double_fn get_double = (get_double_fn)resolve(lib, "QELContext_getDouble");
    get_bool_fn get_bool = (get_bool_fn)resolve(lib, "QELContext_getBool");
    get_str_fn get_str = (get_str_fn)resolve(lib, "QELContext_getStr");
    length_fn length = (length_fn)resolve(lib, "QELContext_getLength");
    keys_of = (keys_fn)resolve(lib, "QELContext_getKeys");
    free_text = (free_text_fn)resolve(lib, "qelFreeStr");
    error_code_fn error_code = (error_code_fn)resolve(lib, "QELException_getErrorCode");
    free_fn delete_exception = (free_fn)resolve(lib, "QELException_deleteException");
    message_fn message = (message_fn)resolve(lib, "QELException_getMessage");
    if (failed) return 1;

    char conf_dir[2048];
    snprintf(conf_dir, sizeof conf_dir, "%s/conf/vultex", argv[2]);
    void* exception = NULL;
    void* service = make_service(conf_dir, NULL, NULL, &exception);
    CHECK(service != NULL && exception == NULL);
    struct bytes portrait = read_file(argv[3]);

    /* The portrait as the caller's Context: its image and one face object with a box around the
     * hand-marked eyes (fractions of the image). */
    void* image = from_encoded(portrait.data, portrait.size, &exception);
    CHECK(image != NULL && exception == NULL);
    void* caller = context_create(&exception);
    copy(image, insert(caller, "image", &exception), &exception);
    context_destroy(image);
    void* shape = by_key(by_key(caller, "image", &exception), "shape", &exception);
    const double height = (double)get_long(by_index(shape, 0, &exception), &exception);
    const double width = (double)get_long(by_index(shape, 1, &exception), &exception);
    const double eyes = PORTRAIT_RIGHT_EYE_X - PORTRAIT_LEFT_EYE_X;
    const double box[4] = {(PORTRAIT_LEFT_EYE_X - 0.7 * eyes) / width, (PORTRAIT_LEFT_EYE_Y - 0.9 * eyes) / height,
                           (PORTRAIT_RIGHT_EYE_X + 0.7 * eyes) / width, (PORTRAIT_LEFT_EYE_Y + 1.7 * eyes) / height};
    void* face = context_create(&exception);
    push_doubles(insert(face, "bbox", &exception), box, 4, context_create, context_destroy, put_double, push_back);
    push_back(insert(caller, "objects", &exception), face, &exception);
    context_destroy(face);
    CHECK(exception == NULL);

    /* Age and gender: the results beside the caller's keys, nothing else. */
    static const char* const top[] = {"image", "objects"};
    static const char* const aged[] = {"bbox", "age"};
    static const char* const both[] = {"bbox", "age", "gender"};
    void* age = block_of(create_block, service, "AGE_ESTIMATOR", "light", 1, context_create, context_destroy, &exception);
    CHECK(age != NULL && exception == NULL);
    process(age, caller, &exception);
    if (exception) printf("age: %s\n", message(exception));  /* shown before the check fails */
    CHECK(exception == NULL);
    void* object = by_index(by_key(caller, "objects", &exception), 0, &exception);
    const int64_t years = get_long(by_key(object, "age", &exception), &exception);
    CHECK(exception == NULL && years > 10 && years < 90);
    CHECK(has_keys(caller, top, 2) && has_keys(object, aged, 2));
    void* gender = block_of(create_block, service, "GENDER_ESTIMATOR", "light", 1, context_create, context_destroy, &exception);
    CHECK(gender != NULL && exception == NULL);
    process(gender, caller, &exception);
    if (exception) printf("gender: %s\n", message(exception));
    CHECK(exception == NULL);
    object = by_index(by_key(caller, "objects", &exception), 0, &exception);
    const char* verdict = get_str(by_key(object, "gender", &exception), &exception);
    CHECK(exception == NULL && verdict != NULL && (strcmp(verdict, "MALE") == 0 || strcmp(verdict, "FEMALE") == 0));
    CHECK(has_keys(caller, top, 2) && has_keys(object, both, 3));
    printf("portrait: age %lld, %s\n", (long long)years, verdict ? verdict : "(none)");

    /* Version 2 cuts by key points the object lacks: the run fails, the Context stays whole. */
    void* by_points = block_of(create_block, service, "AGE_ESTIMATOR", "light", 2, context_create, context_destroy, &exception);
    CHECK(by_points != NULL && exception == NULL);
    process(by_points, caller, &exception);
    CHECK(exception != NULL);
    if (exception) printf("a face without key points: 0x%08x\n", (unsigned)error_code(exception));
    delete_exception(exception);
    exception = NULL;
    object = by_index(by_key(caller, "objects", &exception), 0, &exception);
    CHECK(exception == NULL && has_keys(caller, top, 2) && has_keys(object, both, 3));
    CHECK(length(by_key(object, "bbox", &exception), &exception) == 4 && exception == NULL);
    CHECK(length(by_key(by_key(caller, "image", &exception), "shape", &exception), &exception) == 3);

    /* The mask block: no mask on the portrait. The eye block on the hand-marked eyes: both open. */
    void* mask = block_of(create_block, service, "MASK_ESTIMATOR", "light", 1, context_create, context_destroy, &exception);
    CHECK(mask != NULL && exception == NULL);
    process(mask, caller, &exception);
    CHECK(exception == NULL);
    object = by_index(by_key(caller, "objects", &exception), 0, &exception);
    const double mask_score = get_double(by_key(by_key(object, "has_medical_mask", &exception), "confidence", &exception), &exception);
    CHECK(exception == NULL && mask_score <= 0.1 && get_bool(by_key(by_key(object, "has_medical_mask", &exception), "value", &exception), &exception) == 0);
    void* keypoints = insert(object, "keypoints", &exception);
    const double left_eye[2] = {PORTRAIT_LEFT_EYE_X / width, PORTRAIT_LEFT_EYE_Y / height};
    const double right_eye[2] = {PORTRAIT_RIGHT_EYE_X / width, PORTRAIT_RIGHT_EYE_Y / height};
    push_doubles(insert(insert(keypoints, "left_eye", &exception), "proj", &exception), left_eye, 2, context_create,
                 context_destroy, put_double, push_back);
    push_doubles(insert(insert(keypoints, "right_eye", &exception), "proj", &exception), right_eye, 2, context_create,
                 context_destroy, put_double, push_back);
    void* eye_block = block_of(create_block, service, "EYE_OPENNESS_ESTIMATOR", "light", 1, context_create, context_destroy, &exception);
    CHECK(eye_block != NULL && exception == NULL);
    process(eye_block, caller, &exception);
    if (exception) printf("eyes: %s\n", message(exception));
    CHECK(exception == NULL);
    object = by_index(by_key(caller, "objects", &exception), 0, &exception);
    static const char* const all[] = {"bbox", "age", "gender", "has_medical_mask", "keypoints", "is_left_eye_open",
                                      "is_right_eye_open"};
    CHECK(has_keys(caller, top, 2) && has_keys(object, all, 7));
    const double left_open = get_double(by_key(by_key(object, "is_left_eye_open", &exception), "confidence", &exception), &exception);
    const double right_open = get_double(by_key(by_key(object, "is_right_eye_open", &exception), "confidence", &exception), &exception);
    CHECK(exception == NULL && get_bool(by_key(by_key(object, "is_left_eye_open", &exception), "value", &exception), &exception) == 1);
    CHECK(get_bool(by_key(by_key(object, "is_right_eye_open", &exception), "value", &exception), &exception) == 1);
    printf("portrait: mask %.4f, eyes open %.3f %.3f\n", mask_score, left_open, right_open);

    /* Units whose files this installation does not hold. */
    static const char* const missing[][2] = {{"EMOTION_ESTIMATOR", "light"}, {"GLASSES_ESTIMATOR", "anyglasses"},
                                             {"GLASSES_ESTIMATOR", "sunglasses"}, {"HUMAN_POSE_ESTIMATOR", "heavy"},
                                             {"QUALITY_ASSESSMENT_ESTIMATOR", "estimation"}};
    for (size_t i = 0; i < sizeof missing / sizeof missing[0]; ++i) {
        void* none = block_of(create_block, service, missing[i][0], missing[i][1], 1, context_create, context_destroy, &exception);
        CHECK(none == NULL && exception != NULL && code_of(exception) == 0x836504b4u);
        exception = NULL;
    }

    destroy_block(eye_block);
    destroy_block(mask);
    destroy_block(by_points);
    destroy_block(gender);
    destroy_block(age);
    context_destroy(caller);
    destroy(service);
    free(portrait.data);
    printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
