/* The processing blocks' C functions through the installed library: every plain name resolves;
 * the installed face-attributes block (mask) on the portrait's face from the installed default
 * capturer gives the same results through processSparse as through processContext; a run without
 * a sample records its error, read and freed through QELException_*; block creation names an
 * unknown unit type, modification or version and a missing model file, each with its own code. */
#include "block_functions.h"

/* Loads the library, captures one sample from the portrait and runs the same mask block on it
   through two entry points, comparing their JSON text. The sample reaches the block as its address
   written in decimal, so it has to stay alive until the last run that names it. Creation and run
   errors of the block are kept inside it and fetched with get_exception, while the other calls
   report through the shared exception variable. CHECK only counts, so a failed check does not stop
   the run; the counts decide the exit status. */
typedef void* (*ctor_fn)(const char*, const char*, const char*, void**);
typedef void* (*create_capturer_fn)(void*, const char*, int32_t, const char* const*, const double*, void**);
typedef void (*capture_encoded_fn)(void*, const void*, int32_t, void*, vultex_samples_func, void**);
typedef void* (*by_config_fn)(const char*);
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
    "QELContext_getContextTemplate", "QELContext_putDynamicTemplateIndex", "QELContext_isDynamicTemplateIndex",
    "QELContext_getDynamicTemplateIndex", "QELException_getMessage", "QELException_getErrorCode",
    "QELException_deleteException"};

/* Takes over the captured samples: the first goes out through result, which is the address of the
   caller's pointer, and the others are destroyed here because nobody else holds them. With count 0
   nothing is written, so the caller's pointer stays NULL and its check fails. */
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
    /* resolve counts a missing name and goes on, so one run lists every plain name that is absent
       instead of stopping at the first. */
    for (size_t i = 0; i < sizeof plain_names / sizeof plain_names[0]; ++i) resolve(lib, plain_names[i]);
    ctor_fn make_service = (ctor_fn)resolve(lib, VULTEX_FN_NAME(VultexService_constructor2));
    create_capturer_fn create_capturer = (create_capturer_fn)resolve(lib, VULTEX_FN_NAME(VultexService_createCapturerE));
    capture_encoded_fn capture = (capture_encoded_fn)resolve(lib, VULTEX_FN_NAME(Capturer_capture_encoded_image));
    struct block_functions f = {0};
    if (!resolve_block_functions(lib, &f)) return 1;
    /* Plain dlsym here, because the loop over plain_names has already counted this name if it is
       missing and resolve would count it twice. */
    by_config_fn by_config = (by_config_fn)dlsym(lib, "QELFaceAttributesEstimator_createByConfig");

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
    /* A 64-bit address takes at most 20 decimal digits, so the 64-byte buffer holds it with its
       terminating zero. */
    snprintf(address, sizeof address, "%llu", (unsigned long long)(uintptr_t)sample);

    snprintf(json, sizeof json, "{\"config\": \"%s/face_mask_estimator.xml\"}", conf_dir);
    void* block = by_config(json);
    /* A non-null block alone does not prove success, since a block can be returned with its
       creation error recorded inside; both have to be checked. */
    CHECK(block != NULL && f.get_exception(block) == NULL);

    /* processContext, its results read through the Context functions, its JSON text saved. */
    void* context = f.context_create(&exception);
    /* insert gives the handle of the value under the key, and put_str then fills that value with
       the sample's address. */
    f.put_str(f.insert(context, "raw_sample_ptr_str", &exception), address, &exception);
    f.process(block, context, &exception);
    CHECK(exception == NULL && f.get_exception(block) == NULL);
    CHECK(strcmp(f.get_str(f.by_key(context, "task_name", &exception), &exception), "masked_face") == 0);
    const int32_t verdict = f.get_bool(f.by_key(context, "mask_verdict", &exception), &exception);
    CHECK(exception == NULL && verdict == 0);
    /* Only the presence of the score is checked here; its value is covered by the text comparison
       with processSparse below. */
    CHECK(f.contains(context, "mask_score", &exception) == 1);
    snprintf(path, sizeof path, "%s/context.json", argv[4]);
    f.save(context, path, &exception);
    CHECK(exception == NULL);
    struct bytes saved = read_file(path);
    /* Appends the one zero byte of the empty string, because read_file adds no terminator and
       strcmp and printf below need one. If the file could not be read, this leaves an empty
       string, which then fails the comparison. */
    write_bytes(&saved, "", 1);

    /* processSparse on the same input gives the same text. */
    snprintf(json, sizeof json, "{\"raw_sample_ptr_str\":\"%s\"}", address);
    char* result = f.sparse(block, json, &exception);
    /* The order of the conditions matters: strcmp is reached only when both texts exist. The
       comparison is exact, so key order and number formatting have to agree too. */
    CHECK(exception == NULL && result != NULL && saved.data && strcmp(result, (const char*)saved.data) == 0);
    printf("processContext: %s\nprocessSparse:  %s\n", saved.data ? (const char*)saved.data : "", result ? result : "");
    /* The text was allocated by the library, so it goes back through the library's own function
       and not through free. */
    f.free_text(result);

    /* Without a sample: the error is recorded, read and freed; the Context keeps what it had. */
    void* empty = f.context_create(&exception);
    f.put_str(f.insert(empty, "other", &exception), "kept", &exception);
    f.process(block, empty, &exception);
    /* The failed run leaves the call's own error variable at NULL; the error has to be looked for
       in the block. */
    CHECK(exception == NULL);
    void* error = f.get_exception(block);
    CHECK(error != NULL && f.error_code(error) != 0 && f.message(error) != NULL && strlen(f.message(error)) > 0);
    if (error) printf("recorded error: 0x%08x %s\n", (unsigned)f.error_code(error), f.message(error));
    /* The error object belongs to the caller once fetched, and its message is read before this
       point because it goes with the object. */
    f.delete_exception(error);
    CHECK(f.length(empty, &exception) == 1 && strcmp(f.get_str(f.by_key(empty, "other", &exception), &exception), "kept") == 0);

    /* Block creation names what is unknown or missing; the work folder holds no model files. */
    static const struct {
        /* The rows go one step deeper each time: every row after the first uses a known unit type,
           and the last two a known modification as well, so that the refusal falls on the next
           field. */
        const char* unit;
        const char* modification; /* NULL: none given */
        int64_t version;          /* 0: none given */
        int empty_root;           /* "@sdk_path" the work folder */
        uint32_t code;
        /* Text the error message has to contain: the refused value itself or, in the last row, the
           tail of the model path looked for under the work folder. */
        const char* named;
    } creations[] = {
        {"NO_SUCH_UNIT", NULL, 0, 0, 0x836504b1u, "NO_SUCH_UNIT"},
        {"FACE_DETECTOR", "no_such_modification", 0, 0, 0x836504b2u, "no_such_modification"},
        {"FACE_DETECTOR", "ssyv", 99, 0, 0x836504b3u, "99"},
        {"FACE_DETECTOR", "ssyv", 1, 1, 0x836504b4u, "/share/processing_block/face_detector/ssyv/1.enc"},
    };
    for (size_t i = 0; i < sizeof creations / sizeof creations[0]; ++i) {
        void* config = f.context_create(&exception);
        f.put_str(f.insert(config, "unit_type", &exception), creations[i].unit, &exception);
        if (creations[i].modification) f.put_str(f.insert(config, "modification", &exception), creations[i].modification, &exception);
        if (creations[i].version) f.put_long(f.insert(config, "version", &exception), creations[i].version, &exception);
        if (creations[i].empty_root) f.put_str(f.insert(config, "@sdk_path", &exception), argv[4], &exception);
        CHECK(exception == NULL);
        void* made = f.create_block(service, config, &exception);
        CHECK(made == NULL && exception != NULL);
        if (exception) {
            /* Code and message are read while the error object still exists; it is destroyed only
               after the check. */
            const uint32_t code = (uint32_t)exc_code(exception);
            printf("creation %zu: 0x%08x %s\n", i, (unsigned)code, exc_what(exception));
            CHECK(code == creations[i].code && strstr(exc_what(exception), creations[i].named) != NULL);
            destroy(exception);
            /* Without this reset the freed handle would stay in the variable, and the next row's
               check that building its configuration raised no error could trip on it. */
            exception = NULL;
        }
        f.destroy_block(made);
        f.context_destroy(config);
    }
    /* The installed tree holds that model: the same configuration makes a block. */
    void* config = f.context_create(&exception);
    f.put_str(f.insert(config, "unit_type", &exception), "FACE_DETECTOR", &exception);
    f.put_str(f.insert(config, "modification", &exception), "ssyv", &exception);
    /* Neither a version nor "@sdk_path" is given this time, so both are left to the library, which
       has to find the model in the installed tree. */
    void* made = f.create_block(service, config, &exception);
    CHECK(made != NULL && exception == NULL);
    f.destroy_block(made);

    /* Released in the reverse order of use: the contexts and the block go before the sample whose
       address they were given, then the capturer, and the service last. */
    f.context_destroy(config);
    f.context_destroy(empty);
    f.context_destroy(context);
    f.destroy_block(block);
    free(saved.data);
    destroy(sample);
    destroy(capturer);
    destroy(service);
    free(portrait.data);
    printf("%d passed, %d failed\n", passed, failed);
    /* Missing exports count as failures as well, so an otherwise good run still exits with 1 when
       a name did not resolve. */
    return failed == 0 ? 0 : 1;
}
