/* The processing blocks' C functions through the installed library: every plain name resolves;
 * the installed face-attributes block (mask) on the portrait's face from the installed default
 * capturer gives the same results through processSparse as through processContext; a run without
 * a sample records its error, read and freed through QELException_*; block creation names an
 * unknown unit type, modification or version and a missing model file, each with its own code. */
#include "c_check.h"

typedef void* (*ctor_fn)(const char*, const char*, const char*, void**);
typedef void* (*create_capturer_fn)(void*, const char*, int32_t, const char* const*, const double*, void**);
typedef void (*capture_encoded_fn)(void*, const void*, int32_t, void*, vultex_samples_func, void**);
typedef void* (*by_config_fn)(const char*);
typedef void* (*create_block_fn)(void*, void*, void**);
typedef void (*process_fn)(void*, void*, void**);
typedef char* (*sparse_fn)(void*, const char*, void**);
typedef void* (*handle_fn)(void*);
typedef void (*free_fn)(void*);
typedef void (*free_text_fn)(char*);
typedef const char* (*message_fn)(void*);
typedef int32_t (*error_code_fn)(void*);
typedef void* (*context_fn)(void**);
typedef void* (*by_key_fn)(void*, const char*, void**);
typedef void (*put_str_fn)(void*, const char*, void**);
typedef void (*put_long_fn)(void*, int64_t, void**);
typedef void (*save_fn)(void*, const char*, void**);
typedef int32_t (*context_int_fn)(void*, void**);
typedef const char* (*get_str_fn)(void*, void**);
typedef int32_t (*contains_fn)(void*, const char*, void**);

static const char* const plain_names[] = {
    "QELFaceAttributesEstimator_createByConfig", "QELProcessingBlock_processSparse", "QELProcessingBlock_getException",
    "QELProcessingBlock_destroy", "qelFreeStr", "QELProcessingBlock_processContext", "QELProcessingBlock_destroyBlock",
    "QELContext_create", "QELContext_destroy", "QELContext_createFromEncodedImage", "QELContext_createFromFrame",
    "QELContext_createFromJsonFile", "QELContext_saveToJsonFile", "QELContext_getByIndex", "QELContext_getByKey",
    "QELContext_getOrInsertByKey", "QELContext_copy", "QELContext_clone", "QELContext_clear", "QELContext_erase",
    "QELContext_reserve", "QELContext_contains", "QELContext_empty", "QELContext_compare", "QELContext_putStr",
    "QELContext_putLong", "QELContext_putDouble", "QELContext_putBool", "QELContext_allocDataPtr",
    "QELContext_putDataPtr", "QELContext_putConstDataPtr", "QELContext_putContextTemplate", "QELContext_pushBack",
    "QELContext_getLength", "QELContext_getKeys", "QELContext_isNone", "QELContext_isArray", "QELContext_isObject",
    "QELContext_isBool", "QELContext_isLong", "QELContext_isDouble", "QELContext_isString", "QELContext_isDataPtr",
    "QELContext_isContextTemplate", "QELContext_getStr", "QELContext_getStrSize", "QELContext_freePtr",
    "QELContext_getLong", "QELContext_getDouble", "QELContext_getBool", "QELContext_getDataPtr",
    "QELContext_getContextTemplate", "QELException_getMessage", "QELException_getErrorCode",
    "QELException_deleteException"};

static void keep_first_sample(void* result, void** samples, uint64_t count) {
    for (uint64_t i = 0; i < count; ++i) {
        if (i == 0)
            *(void**)result = samples[0];
        else
            destroy(samples[i]);
    }
}

int main(int argc, char** argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: %s path/to/libvultex.so installation-prefix portrait.jpg work-dir\n", argv[0]);
        return 2;
    }
    void* lib = open_library(argv[1]);
    if (!lib) return 1;
    for (size_t i = 0; i < sizeof plain_names / sizeof plain_names[0]; ++i) resolve(lib, plain_names[i]);
    ctor_fn make_service = (ctor_fn)resolve(lib, VULTEX_FN_NAME(VultexService_constructor2));
    create_capturer_fn create_capturer = (create_capturer_fn)resolve(lib, VULTEX_FN_NAME(VultexService_createCapturerE));
    capture_encoded_fn capture = (capture_encoded_fn)resolve(lib, VULTEX_FN_NAME(Capturer_capture_encoded_image));
    create_block_fn create_block =
        (create_block_fn)resolve(lib, VULTEX_FN_NAME(VultexService_ProcessingBlock_createProcessingBlock));
    if (failed) return 1;
    by_config_fn by_config = (by_config_fn)dlsym(lib, "QELFaceAttributesEstimator_createByConfig");
    process_fn process = (process_fn)dlsym(lib, "QELProcessingBlock_processContext");
    sparse_fn sparse = (sparse_fn)dlsym(lib, "QELProcessingBlock_processSparse");
    handle_fn get_exception = (handle_fn)dlsym(lib, "QELProcessingBlock_getException");
    free_fn destroy_block = (free_fn)dlsym(lib, "QELProcessingBlock_destroy");
    free_text_fn free_text = (free_text_fn)dlsym(lib, "qelFreeStr");
    message_fn message = (message_fn)dlsym(lib, "QELException_getMessage");
    error_code_fn error_code = (error_code_fn)dlsym(lib, "QELException_getErrorCode");
    free_fn delete_exception = (free_fn)dlsym(lib, "QELException_deleteException");
    context_fn context_create = (context_fn)dlsym(lib, "QELContext_create");
    free_fn context_destroy = (free_fn)dlsym(lib, "QELContext_destroy");
    by_key_fn insert = (by_key_fn)dlsym(lib, "QELContext_getOrInsertByKey");
    by_key_fn by_key = (by_key_fn)dlsym(lib, "QELContext_getByKey");
    put_str_fn put_str = (put_str_fn)dlsym(lib, "QELContext_putStr");
    put_long_fn put_long = (put_long_fn)dlsym(lib, "QELContext_putLong");
    save_fn save = (save_fn)dlsym(lib, "QELContext_saveToJsonFile");
    context_int_fn get_bool = (context_int_fn)dlsym(lib, "QELContext_getBool");
    context_int_fn length = (context_int_fn)dlsym(lib, "QELContext_getLength");
    get_str_fn get_str = (get_str_fn)dlsym(lib, "QELContext_getStr");
    contains_fn contains = (contains_fn)dlsym(lib, "QELContext_contains");

    char conf_dir[2048], path[4096], json[4096], address[64];
    snprintf(conf_dir, sizeof conf_dir, "%s/conf/vultex", argv[2]);
    struct bytes portrait = read_file(argv[3]);
    void* exception = NULL;
    void* service = make_service(conf_dir, NULL, NULL, &exception);
    CHECK(service != NULL && exception == NULL);
    snprintf(path, sizeof path, "%s/common_capturer_uld_mesh.xml", conf_dir);
    void* capturer = create_capturer(service, path, 0, NULL, NULL, &exception);
    void* sample = NULL;
    if (capturer) capture(capturer, portrait.data, (int32_t)portrait.size, &sample, keep_first_sample, &exception);
    CHECK(sample != NULL && exception == NULL);
    snprintf(address, sizeof address, "%llu", (unsigned long long)(uintptr_t)sample);

    snprintf(json, sizeof json, "{\"config\": \"%s/face_mask_estimator.xml\"}", conf_dir);
    void* block = by_config(json);
    CHECK(block != NULL && get_exception(block) == NULL);

    /* processContext, its results read through the Context functions, its JSON text saved. */
    void* context = context_create(&exception);
    put_str(insert(context, "raw_sample_ptr_str", &exception), address, &exception);
    process(block, context, &exception);
    CHECK(exception == NULL && get_exception(block) == NULL);
    CHECK(strcmp(get_str(by_key(context, "task_name", &exception), &exception), "masked_face") == 0);
    const int32_t verdict = get_bool(by_key(context, "mask_verdict", &exception), &exception);
    CHECK(exception == NULL && verdict == 0);
    CHECK(contains(context, "mask_score", &exception) == 1);
    snprintf(path, sizeof path, "%s/context.json", argv[4]);
    save(context, path, &exception);
    CHECK(exception == NULL);
    struct bytes saved = read_file(path);
    write_bytes(&saved, "", 1);

    /* processSparse on the same input gives the same text. */
    snprintf(json, sizeof json, "{\"raw_sample_ptr_str\":\"%s\"}", address);
    char* result = sparse(block, json, &exception);
    CHECK(exception == NULL && result != NULL && saved.data && strcmp(result, (const char*)saved.data) == 0);
    printf("processContext: %s\nprocessSparse:  %s\n", saved.data ? (const char*)saved.data : "", result ? result : "");
    free_text(result);

    /* Without a sample: the error is recorded, read and freed; the Context keeps what it had. */
    void* empty = context_create(&exception);
    put_str(insert(empty, "other", &exception), "kept", &exception);
    process(block, empty, &exception);
    CHECK(exception == NULL);
    void* error = get_exception(block);
    CHECK(error != NULL && error_code(error) != 0 && message(error) != NULL && strlen(message(error)) > 0);
    if (error) printf("recorded error: 0x%08x %s\n", (unsigned)error_code(error), message(error));
    delete_exception(error);
    CHECK(length(empty, &exception) == 1 && strcmp(get_str(by_key(empty, "other", &exception), &exception), "kept") == 0);

    /* Block creation names what is unknown or missing; the work folder holds no model files. */
    static const struct {
        const char* unit;
        const char* modification; /* NULL: none given */
        int64_t version;          /* 0: none given */
        int empty_root;           /* "@sdk_path" the work folder */
        uint32_t code;
        const char* named;
    } creations[] = {
        {"NO_SUCH_UNIT", NULL, 0, 0, 0x836504b1u, "NO_SUCH_UNIT"},
        {"FACE_DETECTOR", "no_such_modification", 0, 0, 0x836504b2u, "no_such_modification"},
        {"FACE_DETECTOR", "ssyv", 99, 0, 0x836504b3u, "99"},
        {"FACE_DETECTOR", "ssyv", 1, 1, 0x836504b4u, "/share/processing_block/face_detector/ssyv/1.enc"},
    };
    for (size_t i = 0; i < sizeof creations / sizeof creations[0]; ++i) {
        void* config = context_create(&exception);
        put_str(insert(config, "unit_type", &exception), creations[i].unit, &exception);
        if (creations[i].modification) put_str(insert(config, "modification", &exception), creations[i].modification, &exception);
        if (creations[i].version) put_long(insert(config, "version", &exception), creations[i].version, &exception);
        if (creations[i].empty_root) put_str(insert(config, "@sdk_path", &exception), argv[4], &exception);
        CHECK(exception == NULL);
        void* made = create_block(service, config, &exception);
        CHECK(made == NULL && exception != NULL);
        if (exception) {
            const uint32_t code = (uint32_t)exc_code(exception);
            printf("creation %zu: 0x%08x %s\n", i, (unsigned)code, exc_what(exception));
            CHECK(code == creations[i].code && strstr(exc_what(exception), creations[i].named) != NULL);
            destroy(exception);
            exception = NULL;
        }
        destroy_block(made);
        context_destroy(config);
    }
    /* The installed tree holds that model: the same configuration makes a block. */
    void* config = context_create(&exception);
    put_str(insert(config, "unit_type", &exception), "FACE_DETECTOR", &exception);
    put_str(insert(config, "modification", &exception), "ssyv", &exception);
    void* made = create_block(service, config, &exception);
    CHECK(made != NULL && exception == NULL);
    destroy_block(made);

    context_destroy(config);
    context_destroy(empty);
    context_destroy(context);
    destroy_block(block);
    free(saved.data);
    destroy(sample);
    destroy(capturer);
    destroy(service);
    free(portrait.data);
    printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
