/* A C client of the installed library: loads it with dlopen, resolves the exports by their
 * full names and checks the error frame through the service's exports. */
#define _DEFAULT_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "c_check.h"
#include "support/portrait_eyes.h"
#include "vultex/vultex.h"

/* Calls the library's exports through pointers found by name and counts every expectation as
   passed or failed. The library path alone runs the version, constructor, cache switch and null
   handle checks; a prefix and a portrait add the checks on the installed files, and a fixture
   folder adds the recognizer. Errors come back through the last void** argument: success writes
   NULL there, failure a new error object that the client destroys. open_library has to run first,
   since it sets the exc_code, exc_what and destroy pointers used throughout. Contexts, blocks and
   context templates have destructors of their own; other handles go to destroy. */
typedef void* (*ctor_fn)(const char*, const char*, const char*, void**);
typedef void* (*ctor_skip_fn)(void*, const char*, const char*, const char*, void**);
typedef void (*version_fn)(void*, vultex_write_func, void**);
typedef void (*toggle_fn)(int32_t, void**);
typedef int64_t (*get_int64_fn)(void*, int32_t, void**);


/* A fixed stream for short texts such as names and the version; it has to start zeroed, because
   size is the offset of the next write. */
struct sink {
    char text[64];
    size_t size;
    /* Counts the callback's calls, including those whose data did not fit, so the checks can tell
       one write from several or from none. */
    int calls;
};

static void write_to_sink(void* stream, const void* buffer, uint64_t bytes) {
    struct sink* s = (struct sink*)stream;
    /* The limit is strict, so at most 63 bytes are kept. A write of 64 bytes into an empty sink
       gives 0 + 64 < 64, which is false: nothing is copied, size stays 0 and the caller's size
       check fails. */
    if (s->size + bytes < sizeof s->text) {
        memcpy(s->text + s->size, buffer, bytes);
        s->size += bytes;
    }
    s->calls++;
}

/* The error has `code` and exactly `message`; the error object is freed. */
static void expect_error(void* exception, uint32_t code, const char* message) {
    /* A missing error counts as one failure and ends here, because the reads below need an object. */
    CHECK(exception != NULL);
    if (!exception) return;
    /* The export returns a signed code, so the expected value is cast the same way: 0xd3d44e52 is
       above 0x7fffffff and compares as a negative number. */
    CHECK(exc_code(exception) == (int32_t)code);
    CHECK(strcmp(exc_what(exception), message) == 0);
    /* CHECK prints only the text of its condition, so the message actually received is printed
       separately. */
    if (strcmp(exc_what(exception), message) != 0) fprintf(stderr, "  got: %s\n", exc_what(exception));
    destroy(exception);
}

/* Runs the version export through success, a null handle address, a null stream and a null
   callback. One sink serves all of them, so its call count shows that only the first call reached
   the callback. */
static void check_version(version_fn get_version) {
    struct sink s = {{0}, 0, 0};
    void* exception = (void*)&s; /* any stale value is cleared by a successful call */
    get_version(&s, write_to_sink, &exception);
    CHECK(exception == NULL);
    /* The size is 7 because the text arrives without a terminating zero. This string ends in
       "25.00", while the error messages spell the same version "3.25.0". */
    CHECK(s.calls == 1 && s.size == 7 && memcmp(s.text, "3.25.00", 7) == 0);

    /* A null exception-handle address: nothing happens. */
    get_version(&s, write_to_sink, NULL);
    CHECK(s.calls == 1);

    get_version(NULL, write_to_sink, &exception);
    CHECK(exception && exc_code(exception) < 0); /* 0xd3d44e52 reads back negative */
    expect_error(exception,
                 0xd3d44e52u,
                 "Assertion 'stream' failed, error code: 0xd3d44e52. wrap code: 0x790d5848. sdk version: 3.25.0.");
    /* expect_error has freed the object that exception still points to; the variable is only
       overwritten by this call, so the old address does no harm. */
    get_version(&s, NULL, &exception);
    expect_error(exception, 0x419bd3ebu,
                 "Assertion 'write_func' failed, error code: 0x419bd3eb. wrap code: 0x790d5848. sdk version: 3.25.0.");
    CHECK(s.calls == 1);

    /* An old error object in the variable is replaced by null on success. */
    void* old = NULL;
    /* The error is held in a second variable because a later call replaces the pointer in
       exception without freeing the object. A caller that reuses the variable has to destroy the
       old error itself, as is done with old at the end. */
    get_version(NULL, write_to_sink, &old);
    exception = old;
    get_version(&s, write_to_sink, &exception);
    CHECK(exception == NULL);
    destroy(old);
}

/* Tests the constructors in two pairs: plain[i] and skip[i] go together and take the same folder
   arguments, the skip form with one more pointer in front. All four give the same error codes and
   differ in the wrap code, which is why the expected messages are built from plain_wrap and
   skip_wrap. */
static void check_constructors(void* lib) {
    const char* plain[2] = {VULTEX_FN_NAME(VultexService_constructor2), VULTEX_FN_NAME(VultexService_constructor4)};
    const uint32_t plain_wrap[2] = {0x3a41b0f0u, 0xc9529453u};
    const char* skip[2] = {VULTEX_FN_NAME(VultexService_constructor3), VULTEX_FN_NAME(VultexService_constructor5)};
    const uint32_t skip_wrap[2] = {0x2c55e162u, 0x0f307b2au};
    char message[768], folder[] = "/tmp/vultex-conf-XXXXXX", file[64];
    /* mkdtemp writes the unique suffix over the X characters, so folder has to be a writable array
       and file can be composed only after this call. The result is 23 characters long, and
       "/capturer.xml" adds 13, well inside 64. */
    CHECK(mkdtemp(folder) != NULL);
    snprintf(file, sizeof file, "%s/capturer.xml", folder);
    for (int i = 0; i < 2; ++i) {
        ctor_fn ctor = (ctor_fn)resolve(lib, plain[i]);
        ctor_skip_fn ctor_skip = (ctor_skip_fn)resolve(lib, skip[i]);
        /* resolve has already counted the missing export, so skipping the pair loses no failure. */
        if (!ctor || !ctor_skip) continue;
        void* exception = NULL;

        /* A folder that holds no configuration file (the installation root, its conf/) is refused
           by name; once it holds one, it is taken. */
        CHECK(ctor(folder, NULL, NULL, &exception) == NULL);
        /* The message repeats the folder exactly as it was passed and ends with the wrap code of
           the constructor under test. */
        snprintf(message, sizeof message,
                 "Assertion failed (the configuration folder holds no configuration file (.xml, .yml): '%s'; the "
                 "service takes the installation's conf/vultex folder ), error code: 0x4fc4b5bc. wrap code: "
                 "0x%08x. sdk version: 3.25.0.",
                 folder, plain_wrap[i]);
        expect_error(exception, 0x4fc4b5bcu, message);
        /* The file stays empty: a name with the right extension is enough for the constructor, and
           the content is not needed at this stage. */
        FILE* conf = fopen(file, "w");
        CHECK(conf != NULL);
        if (conf) fclose(conf);
        void* service = ctor(folder, "a", "b", &exception);
        CHECK(service != NULL && exception == NULL);
        destroy(service);
        service = ctor_skip(NULL, folder, NULL, NULL, &exception);
        CHECK(service != NULL && exception == NULL);
        destroy(service);
        /* Removing the file makes the folder empty again, which the refusal at the start of the
           next pass and the rmdir after the loop both depend on. */
        unlink(file);

        /* A folder that is not there is refused at once, by name (not at the first block, by a
           model file outside the installation). */
        CHECK(ctor("/opt/vultex-missing/conf/vultex", NULL, NULL, &exception) == NULL);
        snprintf(message, sizeof message,
                 "Assertion failed (the configuration folder cannot be found: '/opt/vultex-missing/conf/vultex' (No "
                 "such file or directory); the service takes the installation's conf/vultex folder ), error code: "
                 "0x4fc4b5ba. wrap code: 0x%08x. sdk version: 3.25.0.",
                 plain_wrap[i]);
        expect_error(exception, 0x4fc4b5bau, message);
        CHECK(ctor_skip(NULL, "/opt/vultex-missing/conf/vultex", NULL, NULL, &exception) == NULL);
        CHECK(code_of(exception) == 0x4fc4b5bau);
        /* code_of has freed the error, so the stale address is dropped before the variable is used
           again. */
        exception = NULL;

        /* Without a place for the error the constructor can only return NULL; the call must come
           back without writing anywhere. */
        CHECK(ctor("conf", NULL, NULL, NULL) == NULL);

        CHECK(ctor(NULL, NULL, NULL, &exception) == NULL);
        snprintf(message, sizeof message,
                 "Assertion 'conf_dir' failed, error code: 0x4fc4b5b9. wrap code: 0x%08x. sdk version: 3.25.0.",
                 plain_wrap[i]);
        expect_error(exception, 0x4fc4b5b9u, message);
        /* The first argument is not a usable address, so the null conf_dir has to be refused
           without reading through it. */
        CHECK(ctor_skip((void*)1, NULL, NULL, NULL, &exception) == NULL);
        snprintf(message, sizeof message,
                 "Assertion 'conf_dir' failed, error code: 0x4fc4b5b9. wrap code: 0x%08x. sdk version: 3.25.0.",
                 skip_wrap[i]);
        expect_error(exception, 0x4fc4b5b9u, message);
    }
    /* rmdir succeeds only on an empty folder, so this also shows that the constructors left
       nothing behind in it. */
    CHECK(rmdir(folder) == 0);
}

/* The list holds values other than 0 and 1 and the same value twice in a row, and each has to be
   accepted. The error variable starts with a meaningless address each time, so the check proves
   that the call cleared it. */
static void check_cache_switch(toggle_fn toggle) {
    const int32_t values[] = {1, 2, 0, 0, -1, 0};
    for (size_t i = 0; i < sizeof values / sizeof values[0]; ++i) {
        void* exception = (void*)&values;
        toggle(values[i], &exception);
        CHECK(exception == NULL);
    }
    /* With a null handle address there is nothing to inspect; the call only has to return. */
    toggle(1, NULL);
}


typedef void* (*create_capturer_fn)(void*, const char*, int32_t, const char* const*, const double*, void**);
typedef void* (*encoded_eyes_fn)(void*, const void*, int32_t, float, float, float, float, void**);
typedef int32_t (*sample_int_fn)(void*, void**);
typedef void (*eye_fn)(void*, float*, float*, void**);
typedef void (*rectangle_fn)(void*, int32_t*, int32_t*, int32_t*, int32_t*, void**);
typedef void (*save_fn)(void*, void*, vultex_write_func, int32_t, void**);
typedef void (*save_bare_fn)(void*, void*, vultex_write_func, double, double, double, void**);
typedef void* (*load_fn)(void*, void*, vultex_read_func, void**);
typedef void* (*load_encoded_fn)(void*, void*, vultex_read_func, const void*, int32_t, double, double, double, void**);
typedef void (*cut_fn)(void*, void*, vultex_write_func, int32_t*, int32_t*, int32_t, int32_t, int32_t, void**);
typedef void* (*to_context_fn)(void*, void**);
typedef void (*context_destroy_fn)(void*);
typedef void* (*context_key_fn)(void*, const char*, void**);
typedef int32_t (*context_int_fn)(void*, void**);
typedef int64_t (*context_long_fn)(void*, void**);

/* A manual capturer on the installed configuration, by the marked eyes of the portrait. */
static void check_samples(void* lib, const char* prefix, const char* portrait_path) {
    create_capturer_fn create_capturer = (create_capturer_fn)resolve(lib, VULTEX_FN_NAME(VultexService_createCapturerE));
    encoded_eyes_fn by_eyes = (encoded_eyes_fn)resolve(lib, VULTEX_FN_NAME(Capturer_manualCapture_encoded_image_eyes_points));
    sample_int_fn get_id = (sample_int_fn)resolve(lib, VULTEX_FN_NAME(RawSample_getID));
    sample_int_fn get_type = (sample_int_fn)resolve(lib, VULTEX_FN_NAME(RawSample_getType));
    eye_fn left_eye = (eye_fn)resolve(lib, VULTEX_FN_NAME(RawSample_getLeftEye));
    rectangle_fn rectangle = (rectangle_fn)resolve(lib, VULTEX_FN_NAME(RawSample_getRectangle));
    save_fn save = (save_fn)resolve(lib, VULTEX_FN_NAME(RawSample_save));
    save_bare_fn save_bare = (save_bare_fn)resolve(lib, VULTEX_FN_NAME(RawSample_save_without_image));
    load_fn load = (load_fn)resolve(lib, VULTEX_FN_NAME(VultexService_loadRawSample));
    load_encoded_fn load_encoded =
        (load_encoded_fn)resolve(lib, VULTEX_FN_NAME(VultexService_loadRawSampleWithoutImage_encoded_image));
    cut_fn cut = (cut_fn)resolve(lib, VULTEX_FN_NAME(RawSample_cutFaceImage));
    to_context_fn to_context = (to_context_fn)resolve(lib, VULTEX_FN_NAME(RawSample_toContext));
    context_destroy_fn context_destroy = (context_destroy_fn)resolve(lib, "QELContext_destroy");
    context_key_fn by_key = (context_key_fn)resolve(lib, "QELContext_getByKey");
    context_int_fn is_long = (context_int_fn)resolve(lib, "QELContext_isLong");
    context_long_fn get_long = (context_long_fn)resolve(lib, "QELContext_getLong");
    ctor_fn ctor = (ctor_fn)resolve(lib, VULTEX_FN_NAME(VultexService_constructor2));
    /* The pointers are called without further tests below, so one missing export ends the group;
       resolve has already counted it. */
    if (!create_capturer || !by_eyes || !get_id || !get_type || !left_eye || !rectangle || !save || !save_bare ||
        !load || !load_encoded || !cut || !to_context || !context_destroy || !by_key || !is_long || !get_long || !ctor)
        return;

    char conf_dir[1024], ini_file[1100];
    snprintf(conf_dir, sizeof conf_dir, "%s/conf/vultex", prefix);
    snprintf(ini_file, sizeof ini_file, "%s/capturer_manual.yml", conf_dir);
    struct bytes portrait = read_file(portrait_path);
    CHECK(portrait.size > 0);
    void* exception = NULL;
    void* service = ctor(conf_dir, NULL, NULL, &exception);
    void* capturer = create_capturer(service, ini_file, 0, NULL, NULL, &exception);
    CHECK(capturer != NULL && exception == NULL);
    /* CHECK does not stop the function, so what the following calls cannot do without is tested
       again here. */
    if (!capturer || portrait.size == 0) return;
    void* sample = by_eyes(capturer, portrait.data, (int32_t)portrait.size, PORTRAIT_LEFT_EYE_X,
                           PORTRAIT_LEFT_EYE_Y, PORTRAIT_RIGHT_EYE_X, PORTRAIT_RIGHT_EYE_Y, &exception);
    CHECK(sample != NULL && exception == NULL);
    if (!sample) return;
    /* A sample placed by hand has no track number, which shows as -1, and its type is 0. */
    CHECK(get_id(sample, &exception) == -1 && get_type(sample, &exception) == 0);
    float x = 0, y = 0;
    left_eye(sample, &x, &y, &exception);
    /* Exact comparison of floats is intended: the eyes have to come back as they were given,
       without a round trip through other coordinates that would round them. */
    CHECK(x == PORTRAIT_LEFT_EYE_X && y == PORTRAIT_LEFT_EYE_Y);
    int32_t rect[4] = {0}, rect_again[4] = {0};
    rectangle(sample, &rect[0], &rect[1], &rect[2], &rect[3], &exception);
    /* rect[2] is the width. Only a range is required, from 251 to 349 pixels, not one exact value. */
    CHECK(rect[2] > 250 && rect[2] < 350);

    /* PNG: save, load, save again gives the same bytes. */
    struct bytes first = {NULL, 0, 0}, second = {NULL, 0, 0};
    save(sample, &first, write_bytes, 1, &exception);
    CHECK(exception == NULL && first.size > 0);
    /* Loading moves first.position to the end but leaves data and size alone, so first can still
       be compared and cut short below. */
    void* loaded = load(service, &first, read_bytes, &exception);
    CHECK(loaded != NULL && exception == NULL);
    if (loaded) save(loaded, &second, write_bytes, 1, &exception);
    /* The sizes are compared first, so memcmp never reads past the shorter buffer, for instance
       when loading failed and second is empty. */
    CHECK(first.size == second.size && memcmp(first.data, second.data, first.size) == 0);

    /* Without image, loaded on the encoded portrait: the same rectangle. */
    struct bytes bare = {NULL, 0, 0};
    /* The three numbers 0, 0, 1 are given to the loader again below; the rectangle can only be
       expected to agree when both calls use the same ones. */
    save_bare(sample, &bare, write_bytes, 0, 0, 1, &exception);
    void* on_portrait = load_encoded(service, &bare, read_bytes, portrait.data, (int32_t)portrait.size, 0, 0, 1,
                                     &exception);
    CHECK(on_portrait != NULL && exception == NULL);
    if (on_portrait) rectangle(on_portrait, &rect_again[0], &rect_again[1], &rect_again[2], &rect_again[3], &exception);
    /* rect_again starts as zeros, so a failed load cannot pass here by accident: the width in rect
       was checked to be above 250. */
    CHECK(memcmp(rect, rect_again, sizeof rect) == 0);

    /* Raw BGR base cut: width x height x 3 bytes. */
    struct bytes pixels = {NULL, 0, 0};
    int32_t width = 0, height = 0;
    cut(sample, &pixels, write_bytes, &width, &height, 0, 2, 0, &exception);
    /* The product has no room for row padding: a cut 200 wide and 300 high has to give exactly
       180000 bytes. The cast makes the multiplication run in size_t. */
    CHECK(exception == NULL && width > 0 && height > 0 && pixels.size == (size_t)width * height * 3);

    /* The Context form: "id" is a 64-bit integer, the manual sample's -1. */
    void* context = to_context(sample, &exception);
    CHECK(context != NULL && exception == NULL);
    void* id = context ? by_key(context, "id", &exception) : NULL;
    /* id is a handle into the context and is not released on its own; it may be used only until
       the context is destroyed. */
    CHECK(id != NULL && is_long(id, &exception) == 1 && get_long(id, &exception) == -1 && exception == NULL);
    context_destroy(context);

    /* A stream cut short: null and the loader's wrap code. */
    struct bytes truncated = {first.data, first.size / 2, 0};
    /* truncated borrows the data of first with half its size and a position of 0, so it must not
       be freed itself. read_bytes copies what is left and reports nothing, so the loader has to
       fail on the content it received. */
    CHECK(load(service, &truncated, read_bytes, &exception) == NULL);
    CHECK(exception != NULL && strstr(exc_what(exception), "wrap code: 0xbaaeef1b.") != NULL);
    destroy(exception);

    free(portrait.data);
    /* first.data could not be freed earlier, because the shortened stream above read from the same
       memory. */
    free(first.data);
    free(second.data);
    free(bare.data);
    free(pixels.data);
    /* The samples go first, then the capturer, and the service they were all made through goes
       last. */
    destroy(on_portrait);
    destroy(loaded);
    destroy(sample);
    destroy(capturer);
    destroy(service);
}

typedef void (*capture_encoded_fn)(void*, const void*, int32_t, void*, vultex_samples_func, void**);
typedef void (*capture_raw_fn)(void*, const void*, int32_t, int32_t, int32_t, void*, vultex_samples_func, void**);
typedef void (*set_parameter_fn)(void*, const char*, double, void**);
typedef void* (*raw_eyes_fn)(void*, const void*, int32_t, int32_t, int32_t, float, float, float, float, void**);
typedef void* (*raw_points_fn)(void*, const void*, int32_t, int32_t, int32_t, const float*, int32_t, void**);

/* What the capture callbacks saw: the count and the first sample's rectangle. */
struct captured {
    /* Has to be 1 after a capture, also when no face was found. */
    int calls;
    uint64_t count;
    /* Tells a null samples pointer from an empty array that has an address; a blank image has to
       give the null pointer. */
    int null_array;
    /* Written only when at least one sample arrived; otherwise it keeps the zeros it was
       initialised with. */
    int32_t x, y, width, height;
};

/* The callback's one free argument already carries the captured struct, so the export it needs
   sits at file scope. check_capturers sets it before the first capture. */
static rectangle_fn sample_rectangle;

/* Owns every sample it receives and destroys them all, so the caller keeps only the numbers in
   captured. The first sample's rectangle is read before the loop, since the handle is gone
   afterwards. */
static void release_samples(void* result, void** samples, uint64_t count) {
    struct captured* c = (struct captured*)result;
    c->calls++;
    c->count = count;
    c->null_array = samples == NULL;
    /* With count 0 the array may be NULL, so samples[0] must not be touched. */
    if (count > 0 && sample_rectangle) {
        void* exception = NULL;
        sample_rectangle(samples[0], &c->x, &c->y, &c->width, &c->height, &exception);
        /* On success this passes NULL to destroy, which main has tried before any capture runs. */
        destroy(exception);
    }
    for (uint64_t i = 0; i < count; ++i) destroy(samples[i]);
}

/* check_capturers fills this by position and without field names, so a field that is added or
   moved needs the same change in that initialiser. */
struct capturer_exports {
    create_capturer_fn create;
    capture_encoded_fn capture_encoded;
    capture_raw_fn capture_raw;
    sample_int_fn get_type;
    set_parameter_fn set_parameter;
    raw_eyes_fn by_eyes;
    raw_points_fn by_points;
};

/* Captures one encoded photo and returns the record by value. The record lives on this stack
   during the call, which works because the callback has run by the time the export returns. A face
   count of 0 is no failure here; callers judge the count. */
static struct captured capture_file(const struct capturer_exports* e, void* capturer, const struct bytes* photo) {
    struct captured c = {0, 0, 0, 0, 0, 0, 0};
    void* exception = NULL;
    e->capture_encoded(capturer, photo->data, (int32_t)photo->size, &c, release_samples, &exception);
    CHECK(exception == NULL);
    if (exception) fprintf(stderr, "  capture failed: %s\n", exc_what(exception));
    destroy(exception);
    CHECK(c.calls == 1);
    return c;
}

/* The error's code, freed; 0 when there is none. */
static void* open_capturer(const struct capturer_exports* e, void* service, const char* conf_dir, const char* name) {
    char path[1200];
    snprintf(path, sizeof path, "%s/%s", conf_dir, name);
    void* exception = NULL;
    /* Returns a capturer the caller has to destroy, or NULL after the failure has been counted and
       printed with its file name. Callers therefore only need to skip their work on NULL. */
    void* capturer = e->create(service, path, 0, NULL, NULL, &exception);
    CHECK(capturer != NULL && exception == NULL);
    if (exception) fprintf(stderr, "  %s: %s\n", name, exc_what(exception));
    destroy(exception);
    return capturer;
}

static void write_text(const char* path, const char* text) {
    FILE* f = fopen(path, "w");
    /* A file that cannot be written is passed over here and shows up later, when a capturer is
       opened from it. */
    if (!f) return;
    fputs(text, f);
    fclose(f);
}

/* An installation without its models: the installed capturer files, copied into a tree of
 * their own, are refused at creation by the code of the model that is missing, naming its path. */
static void check_missing_models(void* lib, const char* prefix) {
    create_capturer_fn create = (create_capturer_fn)resolve(lib, VULTEX_FN_NAME(VultexService_createCapturerE));
    ctor_fn ctor = (ctor_fn)resolve(lib, VULTEX_FN_NAME(VultexService_constructor2));
    if (!create || !ctor) return;
    char tree[] = "/tmp/vultex-no-models-XXXXXX", conf_dir[64], installed[1200], copied[128], models[128];
    CHECK(mkdtemp(tree) != NULL);
    /* mkdir does not create parents, so conf is made first and conf/vultex second; conf_dir is
       reused for both paths and ends up as the deeper one. */
    snprintf(conf_dir, sizeof conf_dir, "%s/conf", tree);
    CHECK(mkdir(conf_dir, 0755) == 0);
    snprintf(conf_dir, sizeof conf_dir, "%s/conf/vultex", tree);
    CHECK(mkdir(conf_dir, 0755) == 0);
    /* The library's message holds the path as joined from the configuration folder, with the ".."
       parts still in it, so the expected text is built the same way and not shortened. */
    snprintf(models, sizeof models, "%s/conf/vultex/../../share/vultex/models/", tree);
    void* exception = NULL;
    const struct {
        const char* file;
        uint32_t code;
    } missing[] = {{"common_capturer_uld_mesh.xml", 0xbca0be1du}, {"capturer_manual_mesh.yml", 0x957d9994u}};
    for (size_t i = 0; i < sizeof missing / sizeof missing[0]; ++i) {
        snprintf(installed, sizeof installed, "%s/conf/vultex/%s", prefix, missing[i].file);
        snprintf(copied, sizeof copied, "%s/%s", conf_dir, missing[i].file);
        /* Byte-for-byte copy, so the only difference from the installed set-up is the tree around
           the file, which has no share folder. */
        struct bytes text = read_file(installed);
        CHECK(text.size > 0);
        FILE* out = fopen(copied, "wb");
        if (out) {
            fwrite(text.data, 1, text.size, out);
            fclose(out);
        }
        free(text.data);
        void* service = ctor(conf_dir, NULL, NULL, &exception);  /* a folder that holds the file */
        CHECK(service != NULL && exception == NULL);
        CHECK(create(service, copied, 0, NULL, NULL, &exception) == NULL);
        /* Code and path are tested together, and the result is stored so that the message can be
           printed before the error is destroyed. */
        const int named = exception && (uint32_t)exc_code(exception) == missing[i].code &&
                          strstr(exc_what(exception), models) != NULL;
        if (!named) fprintf(stderr, "  %s: %s\n", missing[i].file, exception ? exc_what(exception) : "no error");
        CHECK(named);
        destroy(exception);
        exception = NULL;
        destroy(service);
        /* Leaves only the directories behind, so that they can be removed from the inside out
           after the loop. */
        unlink(copied);
    }
    rmdir(conf_dir);
    snprintf(conf_dir, sizeof conf_dir, "%s/conf", tree);
    rmdir(conf_dir);
    /* Only this removal is checked: it fails if an inner directory or a file is still there, so it
       covers the two unchecked calls before it. */
    CHECK(rmdir(tree) == 0);
}

/* The installed capturer files, a static-face file and a cascade of both, through the
 * capturer exports. */
static void check_capturers(void* lib, const char* prefix, const char* portrait_path) {
    struct capturer_exports e = {
        (create_capturer_fn)resolve(lib, VULTEX_FN_NAME(VultexService_createCapturerE)),
        (capture_encoded_fn)resolve(lib, VULTEX_FN_NAME(Capturer_capture_encoded_image)),
        (capture_raw_fn)resolve(lib, VULTEX_FN_NAME(Capturer_capture_raw_image)),
        (sample_int_fn)resolve(lib, VULTEX_FN_NAME(Capturer_getType)),
        (set_parameter_fn)resolve(lib, VULTEX_FN_NAME(Capturer_setParameter)),
        (raw_eyes_fn)resolve(lib, VULTEX_FN_NAME(Capturer_manualCapture_raw_image_eyes_points)),
        (raw_points_fn)resolve(lib, VULTEX_FN_NAME(Capturer_manualCapture_raw_image_points_vector)),
    };
    ctor_fn ctor = (ctor_fn)resolve(lib, VULTEX_FN_NAME(VultexService_constructor2));
    sample_rectangle = (rectangle_fn)resolve(lib, VULTEX_FN_NAME(RawSample_getRectangle));
    if (!e.create || !e.capture_encoded || !e.capture_raw || !e.get_type || !e.set_parameter || !e.by_eyes ||
        !e.by_points || !ctor || !sample_rectangle)
        return;
    char conf_dir[1024], static_file[1100], cascade_file[1100];
    snprintf(conf_dir, sizeof conf_dir, "%s/conf/vultex", prefix);
    /* Both files are written into the installed configuration folder, because the cascade lists
       its members by bare name, one of them an installed file. The prefix therefore has to be
       writable, and the files are removed at the end. */
    snprintf(static_file, sizeof static_file, "%s/c_client_static_face.yml", conf_dir);
    snprintf(cascade_file, sizeof cascade_file, "%s/c_client_cascade.yml", conf_dir);
    /* The fixed rectangle lies inside the declared image: 220 + 240 = 460 of 681 across and 80 +
       250 = 330 of 445 down. Its corner (220, 80) is what later identifies this detector's result. */
    write_text(static_file,
               "%YAML:1.0\n---\ncapturer_impl_name: fld_capturer\ncapturer_type: frontal\ndetector_type: static_face\n"
               "image_width: 681\nimage_height: 445\nrect_x: 220\nrect_y: 80\nrect_width: 240\nrect_height: 250\n"
               "fitter_type: mesh\nmesh_file: share/vultex/models/fitter_mesh.bin\n");
    write_text(cascade_file, "%YAML:1.0\n---\ncapturer_impl_name: cascade_capturer\n"
                             "cascade: [common_capturer_uld_mesh.xml, c_client_static_face.yml]\n");
    struct bytes portrait = read_file(portrait_path);
    void* exception = NULL;
    void* service = ctor(conf_dir, NULL, NULL, &exception);
    const char* names[] = {"common_capturer_uld_mesh.xml", "common_capturer_profile_left.xml",
                           "common_capturer_profile_right.xml", "common_capturer_cascade.xml",
                           "c_client_static_face.yml", "c_client_cascade.yml"};
    /* Runs parallel to names: the two profile files report types 1 and 2, the rest 0. A new entry
       needs a place in both arrays and a higher loop limit. */
    const int32_t types[] = {0, 1, 2, 0, 0, 0};
    /* A plain grey picture of 64 x 48 pixels with 3 bytes each, 9216 bytes in all, with nothing in
       it to detect. */
    unsigned char blank[64 * 48 * 3];
    memset(blank, 128, sizeof blank);
    for (int i = 0; i < 6; ++i) {
        void* capturer = open_capturer(&e, service, conf_dir, names[i]);
        if (!capturer) continue;
        CHECK(e.get_type(capturer, &exception) == types[i] && exception == NULL);
        /* Only the files of type 0 have to find exactly one face on the portrait; for the two
           profile files no count is required. */
        if (types[i] == 0) CHECK(capture_file(&e, capturer, &portrait).count == 1);
        /* A blank image: one call with no array (files with the static face want its size). */
        if (i < 4) {
            /* null_array starts at 0, so the check passes only if the callback really ran and saw
               a null pointer. */
            struct captured none = {0, 0, 0, 0, 0, 0, 0};
            e.capture_raw(capturer, blank, 64, 48, 1, &none, release_samples, &exception);
            CHECK(exception == NULL && none.calls == 1 && none.count == 0 && none.null_array);
            if (exception) fprintf(stderr, "  %s: %s\n", names[i], exc_what(exception));
            destroy(exception);
            exception = NULL;
        }
        destroy(capturer);
    }

    void* fld = open_capturer(&e, service, conf_dir, "common_capturer_uld_mesh.xml");
    if (fld) {
        e.set_parameter(fld, "min_size", 30, &exception);
        CHECK(exception == NULL);
        /* A valid parameter must not stop the capturer from finding the face. */
        CHECK(capture_file(&e, fld, &portrait).count == 1);
        e.set_parameter(fld, "max_size", 0.5, &exception);
        CHECK(code_of(exception) == 0x579b4117u);
        e.set_parameter(fld, "minsize", 1, &exception);
        /* The text is checked first, because code_of on the next step frees the error that holds
           it. The message has to quote the unknown name. */
        CHECK(exception && strstr(exc_what(exception), "'minsize' is not supported") != NULL);
        CHECK(code_of(exception) == 0x5bab8758u);
        e.set_parameter(fld, NULL, 1, &exception);
        CHECK(code_of(exception) == 0x145e0734u);

        /* Two points of three numbers each, which makes 6 floats for the count of 2 passed below;
           the same array with a count of 0 tests the empty list. */
        const float points[6] = {300, 170, 0, 390, 170, 0};
        /* Manual capture is refused on this detecting capturer in three ways, by eyes, by two
           points and by no points, and each refusal has its own code. */
        CHECK(e.by_eyes(fld, blank, 64, 48, 1, 10, 20, 30, 20, &exception) == NULL);
        CHECK(code_of(exception) == 0xf882d67cu);
        CHECK(e.by_points(fld, blank, 64, 48, 1, points, 2, &exception) == NULL);
        CHECK(code_of(exception) == 0xa695f6dcu);
        CHECK(e.by_points(fld, blank, 64, 48, 1, points, 0, &exception) == NULL);
        CHECK(code_of(exception) == 0x6786bebcu);

        /* A null callback fails after detection; the next capture works. */
        e.capture_encoded(fld, portrait.data, (int32_t)portrait.size, &exception, NULL, &exception);
        CHECK(code_of(exception) == 0x90870725u);
        /* Shows that the failure above left the capturer in a usable state. */
        CHECK(capture_file(&e, fld, &portrait).count == 1);
        destroy(fld);
    }

    /* The default finds the face first; it takes a score threshold above every score (and then
     * finds nothing), the static face refuses it, and the static face's rectangle (220, 80)
     * comes instead. */
    void* cascade = open_capturer(&e, service, conf_dir, "c_client_cascade.yml");
    if (cascade) {
        const struct captured before = capture_file(&e, cascade, &portrait);
        /* One differing coordinate is enough to prove that the result did not come from the static
           face. */
        CHECK(before.count == 1 && !(before.x == 220 && before.y == 80));
        /* The error does not mean that nothing changed: the first member keeps the new threshold
           although the static face refused the parameter, and the next capture depends on exactly
           that. */
        e.set_parameter(cascade, "score_threshold", 2, &exception);
        CHECK(code_of(exception) == 0x063749b4u);
        const struct captured after = capture_file(&e, cascade, &portrait);
        CHECK(after.count == 1 && after.x == 220 && after.y == 80);
        destroy(cascade);
    }
    /* The folder belongs to the installation, so the two added files are taken out again. */
    remove(static_file);
    remove(cascade_file);
    free(portrait.data);
    destroy(service);
}

typedef void* (*create_attributes_fn)(void*, const char*, int32_t, const char* const*, const double*, void**);
typedef void (*task_name_fn)(void*, void*, vultex_write_func, void**);
typedef void (*masked_face_fn)(void*, void*, int32_t*, float*, void**);
typedef void* (*create_block_fn)(const char*);
typedef void* (*block_exception_fn)(void*);
typedef void (*block_destroy_fn)(void*);

/* The installed mask estimator on the portrait (mesh landmarks by the eyes), and a block made
 * from JSON text naming a missing configuration. */
static void check_attributes(void* lib, const char* prefix, const char* portrait_path) {
    create_capturer_fn create_capturer = (create_capturer_fn)resolve(lib, VULTEX_FN_NAME(VultexService_createCapturerE));
    encoded_eyes_fn by_eyes = (encoded_eyes_fn)resolve(lib, VULTEX_FN_NAME(Capturer_manualCapture_encoded_image_eyes_points));
    ctor_fn ctor = (ctor_fn)resolve(lib, VULTEX_FN_NAME(VultexService_constructor2));
    create_attributes_fn create = (create_attributes_fn)resolve(lib, VULTEX_FN_NAME(VultexService_createFaceAttributesEstimator));
    task_name_fn task_name = (task_name_fn)resolve(lib, VULTEX_FN_NAME(FaceAttributesEstimator_getTaskName));
    masked_face_fn masked_face = (masked_face_fn)resolve(lib, VULTEX_FN_NAME(FaceAttributesEstimator_estimateMaskedFace));
    create_block_fn create_block = (create_block_fn)resolve(lib, "QELFaceAttributesEstimator_createByConfig");
    block_exception_fn block_exception = (block_exception_fn)resolve(lib, "QELProcessingBlock_getException");
    block_destroy_fn block_destroy = (block_destroy_fn)resolve(lib, "QELProcessingBlock_destroyBlock");
    if (!create_capturer || !by_eyes || !ctor || !create || !task_name || !masked_face || !create_block ||
        !block_exception || !block_destroy)
        return;

    char conf_dir[1024], path[1200];
    snprintf(conf_dir, sizeof conf_dir, "%s/conf/vultex", prefix);
    struct bytes portrait = read_file(portrait_path);
    void* exception = NULL;
    void* service = ctor(conf_dir, NULL, NULL, &exception);
    snprintf(path, sizeof path, "%s/capturer_manual_mesh.yml", conf_dir);
    void* capturer = create_capturer(service, path, 0, NULL, NULL, &exception);
    snprintf(path, sizeof path, "%s/face_mask_estimator.xml", conf_dir);
    void* estimator = create(service, path, 0, NULL, NULL, &exception);
    /* A successful call clears the error variable, so a working estimator would hide an earlier
       capturer error; this is why both handles are checked and not exception alone. */
    CHECK(capturer != NULL && estimator != NULL && exception == NULL);
    if (exception) fprintf(stderr, "  face attributes: %s\n", exc_what(exception));
    if (capturer && estimator && portrait.size > 0) {
        void* sample = by_eyes(capturer, portrait.data, (int32_t)portrait.size, PORTRAIT_LEFT_EYE_X,
                               PORTRAIT_LEFT_EYE_Y, PORTRAIT_RIGHT_EYE_X, PORTRAIT_RIGHT_EYE_Y, &exception);
        CHECK(sample != NULL && exception == NULL);
        struct sink name = {{0}, 0, 0};
        task_name(estimator, &name, write_to_sink, &exception);
        /* The name comes in a single write of 11 bytes without a terminating zero. */
        CHECK(exception == NULL && name.size == 11 && name.calls == 1 && memcmp(name.text, "masked_face", 11) == 0);
        /* Verdict and score start at -1, which the check below rejects, so a call that writes
           neither cannot pass. */
        int32_t verdict = -1;
        float score = -1.0f;
        masked_face(estimator, sample, &verdict, &score, &exception);
        /* The portrait shows a bare face: the verdict has to be 0 and the score may lie anywhere
           from 0 to 0.1. */
        CHECK(exception == NULL && verdict == 0 && score >= 0.0f && score <= 0.1f);
        if (exception) fprintf(stderr, "  mask: %s\n", exc_what(exception));
        destroy(exception);
        exception = NULL;
        destroy(sample);
    }
    destroy(estimator);
    destroy(capturer);
    destroy(service);
    free(portrait.data);

    /* No service and no error argument are involved here: a block is returned even for a missing
       file, and the reason is recorded in it. */
    void* block = create_block("{\"config\": \"/nonexistent/conf/vultex/face_mask_estimator.xml\"}");
    CHECK(block != NULL);
    void* error = block ? block_exception(block) : NULL;
    CHECK(error != NULL && (uint32_t)exc_code(error) == 0x0ac1ae8bu && strstr(exc_what(error), "not opened") != NULL);
    /* The fetched error is released separately from the block, each through its own function. */
    destroy(error);
    block_destroy(block);
}

typedef void* (*create_recognizer_fn)(void*, const char*, int32_t, const char* const*, const double*, int32_t, int32_t,
                                      int32_t, void**);
typedef void (*name_fn)(void*, void*, vultex_write_func, void**);
typedef void* (*load_template_fn)(void*, void*, vultex_read_func, void**);
typedef void (*verify_fn)(void*, void*, void*, double*, double*, double*, void**);
typedef void (*verify_v2_fn)(void*, void*, void*, double*, double*, double*, double*, void**);
typedef void* (*create_index_fn)(void*, uint64_t, void* const*, int32_t, void**);
typedef void* (*resizable_fn)(void*, uint64_t, int32_t, void**);
typedef void (*search_v2_fn)(void*, int32_t, int32_t, void* const*, void*, uint64_t, int64_t*, float*, float*, float*,
                             float*, void**);
typedef void (*roc_v2_fn)(void*, double, double*, double*, double*, double*, void**);
typedef void* (*index_at_fn)(void*, int64_t, void**);
typedef void (*template_save_fn)(void*, void*, vultex_write_func, void**);
typedef void* (*context_load_fn)(void*, vultex_read_func, void**);
typedef void (*context_name_fn)(void*, void*, vultex_write_func, void**);
typedef void (*context_free_fn)(void*);

/* Number of templates in each of the two sets, gallery and probes; the fixture has to hold that
   many files in both folders and twice as many person numbers. */
#define ORL_TEMPLATES 200

/* The saved template `dir`/NNN.bin, loaded by the recognizer; null on failure. */
static void* load_saved(load_template_fn load, void* recognizer, const char* fixture, const char* dir, int i,
                        struct bytes* kept) {
    /* The index is padded to three digits, so i = 7 reads "007.bin". */
    char path[4096];
    snprintf(path, sizeof path, "%s/%s/%03d.bin", fixture, dir, i);
    *kept = read_file(path);
    void* exception = NULL;
    /* The file's bytes stay with the caller in kept, who has to free them; the recognizer check
       later compares one of them with a saved index entry. A missing file gives an empty stream
       and is counted as a failed load. */
    void* t = load(recognizer, kept, read_bytes, &exception);
    CHECK(t != NULL && exception == NULL);
    if (exception) destroy(exception);
    return t;
}

/* A matching-only "method12v30" recognizer on the fixture's ORL templates (recognizer_fixture.cpp). */
static void check_recognizers(void* lib, const char* fixture) {
    create_recognizer_fn create = (create_recognizer_fn)resolve(lib, VULTEX_FN_NAME(VultexService_createRecognizer2));
    name_fn method_name = (name_fn)resolve(lib, VULTEX_FN_NAME(Recognizer_getMethodName));
    load_template_fn load = (load_template_fn)resolve(lib, VULTEX_FN_NAME(Recognizer_loadTemplate));
    verify_fn verify = (verify_fn)resolve(lib, VULTEX_FN_NAME(Recognizer_verifyMatch));
    verify_v2_fn verify_v2 = (verify_v2_fn)resolve(lib, VULTEX_FN_NAME(Recognizer_verifyMatch_v2));
    create_index_fn create_index = (create_index_fn)resolve(lib, VULTEX_FN_NAME(Recognizer_createIndex));
    resizable_fn resizable = (resizable_fn)resolve(lib, VULTEX_FN_NAME(Recognizer_createResizableIndex));
    search_v2_fn search_v2 = (search_v2_fn)resolve(lib, VULTEX_FN_NAME(Recognizer_search_v2));
    roc_v2_fn by_distance = (roc_v2_fn)resolve(lib, VULTEX_FN_NAME(Recognizer_getROCCurvePointByDistanceThreshold_v2));
    roc_v2_fn by_far = (roc_v2_fn)resolve(lib, VULTEX_FN_NAME(Recognizer_getROCCurvePointByFAR_v2));
    roc_v2_fn by_frr = (roc_v2_fn)resolve(lib, VULTEX_FN_NAME(Recognizer_getROCCurvePointByFRR_v2));
    roc_v2_fn by_score = (roc_v2_fn)resolve(lib, VULTEX_FN_NAME(Recognizer_getROCCurvePointByScoreThreshold));
    index_at_fn index_at = (index_at_fn)resolve(lib, VULTEX_FN_NAME(TemplatesIndex_at));
    template_save_fn template_save = (template_save_fn)resolve(lib, VULTEX_FN_NAME(Template_save));
    context_load_fn context_load = (context_load_fn)resolve(lib, VULTEX_FN_NAME(ContextTemplate_loadTemplate));
    context_name_fn context_name = (context_name_fn)resolve(lib, VULTEX_FN_NAME(ContextTemplate_getMethodName));
    context_free_fn context_free = (context_free_fn)resolve(lib, VULTEX_FN_NAME(ContextTemplate_destructor));
    ctor_fn ctor = (ctor_fn)resolve(lib, VULTEX_FN_NAME(VultexService_constructor2));
    if (!create || !method_name || !load || !verify || !verify_v2 || !create_index || !resizable || !search_v2 ||
        !by_distance || !by_far || !by_frr || !by_score || !index_at || !template_save || !context_load ||
        !context_name || !context_free || !ctor)
        return;

    /* What the direct calls gave: each template's person, one match, the rank-1 hits. */
    char path[4096];
    snprintf(path, sizeof path, "%s/expected.txt", fixture);
    FILE* expected_file = fopen(path, "r");
    CHECK(expected_file != NULL);
    if (!expected_file) return;
    /* The first 200 entries belong to the gallery and the next 200 to the probes, so probe i is
       the person at 200 + i. */
    int person[2 * ORL_TEMPLATES], expected_hits = -1, read_ok = 1;
    double expected[4];
    /* read_ok is tested first, so after one bad entry nothing more is read and the flag stays 0. */
    for (int i = 0; i < 2 * ORL_TEMPLATES; ++i) read_ok = read_ok && fscanf(expected_file, "%d", &person[i]) == 1;
    /* The la form also reads hexadecimal floating point, which carries a double without rounding;
       the results are compared with these numbers by plain equality. */
    for (int i = 0; i < 4; ++i) read_ok = read_ok && fscanf(expected_file, "%la", &expected[i]) == 1;
    read_ok = read_ok && fscanf(expected_file, "%d", &expected_hits) == 1;
    fclose(expected_file);
    CHECK(read_ok);
    /* After a failed read part of person and expected was never set, so nothing may be compared
       with them. */
    if (!read_ok) return;

    void* exception = NULL;
    snprintf(path, sizeof path, "%s/conf/vultex", fixture);
    void* service = ctor(path, NULL, NULL, &exception);
    snprintf(path, sizeof path, "%s/conf/vultex/method12v30.yml", fixture);
    void* recognizer = create(service, path, 0, NULL, NULL, 0, 1, 0, &exception);
    CHECK(recognizer != NULL && exception == NULL);
    if (!recognizer) return;

    struct sink s = {{0}, 0, 0};
    method_name(recognizer, &s, write_to_sink, &exception);
    CHECK(s.calls == 1 && s.size == 12 && memcmp(s.text, "Method_12.30", 12) == 0);

    void* gallery[ORL_TEMPLATES];
    void* probes[ORL_TEMPLATES];
    struct bytes gallery_bytes[ORL_TEMPLATES], probe_bytes[ORL_TEMPLATES];
    for (int i = 0; i < ORL_TEMPLATES; ++i) {
        gallery[i] = load_saved(load, recognizer, fixture, "gallery", i, &gallery_bytes[i]);
        probes[i] = load_saved(load, recognizer, fixture, "probes", i, &probe_bytes[i]);
    }

    /* verifyMatch_v2 gives what the direct call gave; the plain form the same without the score. */
    double d = -1, far = -1, frr = -1, score = -1;
    verify_v2(recognizer, probes[0], gallery[0], &d, &far, &frr, &score, &exception);
    /* The order in the fixture is distance, FAR, FRR, score. Equality is exact because the same
       computation is expected through both routes. */
    CHECK(exception == NULL && d == expected[0] && far == expected[1] && frr == expected[2] && score == expected[3]);
    double d1 = -1, far1 = -1, frr1 = -1;
    verify(recognizer, probes[0], gallery[0], &d1, &far1, &frr1, &exception);
    CHECK(d1 == d && far1 == far && frr1 == frr);
    /* A null handle address: nothing is done. */
    d1 = -1;
    verify(recognizer, probes[0], gallery[0], &d1, &far1, &frr1, NULL);
    CHECK(d1 == -1);

    /* The gallery's index: the rank-1 hits of the direct search. */
    void* index = create_index(recognizer, ORL_TEMPLATES, gallery, 4, &exception);
    CHECK(index != NULL && exception == NULL);
    /* One result per probe is asked for, so each output array needs ORL_TEMPLATES entries; asking
       for more results needs longer arrays. */
    int64_t positions[ORL_TEMPLATES];
    float distances[ORL_TEMPLATES], fars[ORL_TEMPLATES], frrs[ORL_TEMPLATES], scores[ORL_TEMPLATES];
    search_v2(recognizer, 1, ORL_TEMPLATES, probes, index, 1, positions, distances, fars, frrs, scores, &exception);
    CHECK(exception == NULL);
    int hits = 0;
    /* After a failed search the arrays hold no results, so the loop does not start. A position is
       tested against both bounds before it indexes person. For probe 3 a hit means that
       person[positions[3]] equals person[203]. */
    for (int i = 0; i < ORL_TEMPLATES && exception == NULL; ++i)
        hits += positions[i] >= 0 && positions[i] < ORL_TEMPLATES &&
                person[positions[i]] == person[ORL_TEMPLATES + i];
    /* Agreement with the direct search alone would also accept two equally poor results, so at
       least 176 of the 200 probes, 88 percent, have to hit. */
    CHECK(hits == expected_hits && hits >= 176);
    printf("recognizer: rank-1 %d of %d (direct call %d)\n", hits, ORL_TEMPLATES, expected_hits);

    /* An index entry saves the file's bytes, which the processing blocks read as "30_1". */
    void* entry = index_at(index, 0, &exception);
    struct bytes saved = {NULL, 0, 0};
    template_save(entry, &saved, write_bytes, &exception);
    /* Entry 0 of the index is gallery[0], so saving it has to reproduce the bytes read from that
       template's file. */
    CHECK(saved.size == gallery_bytes[0].size && memcmp(saved.data, gallery_bytes[0].data, saved.size) == 0);
    /* write_bytes appends without moving position, so saved is still at its start and can be read
       straight away. */
    void* context_template = context_load(&saved, read_bytes, &exception);
    CHECK(context_template != NULL && exception == NULL);
    struct sink format = {{0}, 0, 0};
    context_name(context_template, &format, write_to_sink, &exception);
    CHECK(format.size == 4 && memcmp(format.text, "30_1", 4) == 0);
    /* Context templates are released by their own export, unlike the index entry below, which goes
       to destroy. */
    context_free(context_template);
    free(saved.data);
    destroy(entry);

    /* The ROC queries echo their value. */
    by_distance(recognizer, 1234.0, &d, &far, &frr, &score, &exception);
    /* Only the value that was asked for is checked; the other three results depend on the
       recognizer's curve and are left alone. */
    CHECK(exception == NULL && d == 1234.0);
    by_far(recognizer, 0.01, &d, &far, &frr, &score, &exception);
    CHECK(exception == NULL && far == 0.01);
    by_frr(recognizer, 0.2, &d, &far, &frr, &score, &exception);
    CHECK(exception == NULL && frr == 0.2);
    by_score(recognizer, 0.5, &d, &far, &frr, &score, &exception);
    CHECK(exception == NULL && score == 0.5);

    CHECK(resizable(recognizer, 0, 1, &exception) == NULL);
    /* No cast is needed here: this code is below 0x80000000 and has the same value as a signed
       number. */
    CHECK(exception != NULL && exc_code(exception) == 0x3667b059);
    if (exception) destroy(exception);

    /* The index goes before the gallery templates it was built from, and the recognizer only after
       both. */
    destroy(index);
    for (int i = 0; i < ORL_TEMPLATES; ++i) {
        destroy(gallery[i]);
        destroy(probes[i]);
        free(gallery_bytes[i].data);
        free(probe_bytes[i].data);
    }
    destroy(recognizer);
    destroy(service);
}

/* A configuration file named without its folder is refused naming the file and the form to give
 * it in; the installation root and its conf/ are refused as the service's folder. */
static void check_configuration_paths(void* lib, const char* prefix) {
    ctor_fn ctor = (ctor_fn)resolve(lib, VULTEX_FN_NAME(VultexService_constructor2));
    create_capturer_fn create_capturer = (create_capturer_fn)resolve(lib, VULTEX_FN_NAME(VultexService_createCapturerE));
    create_recognizer_fn create_recognizer =
        (create_recognizer_fn)resolve(lib, VULTEX_FN_NAME(VultexService_createRecognizer2));
    if (!ctor || !create_capturer || !create_recognizer) return;
    char folder[1024], message[2048];
    void* exception = NULL;
    /* The empty suffix gives the installation root itself, the second its conf folder; the
       configuration files lie one level deeper, in conf/vultex. */
    const char* not_the_folder[2] = {"", "/conf"};
    for (int i = 0; i < 2; ++i) {
        snprintf(folder, sizeof folder, "%s%s", prefix, not_the_folder[i]);
        CHECK(ctor(folder, NULL, NULL, &exception) == NULL);
        /* The wrap code is the one check_constructors expects for the same constructor. The folder
           is repeated as it was given, so the prefix may be spelled in any form. */
        snprintf(message, sizeof message,
                 "Assertion failed (the configuration folder holds no configuration file (.xml, .yml): '%s'; the "
                 "service takes the installation's conf/vultex folder ), error code: 0x4fc4b5bc. wrap code: "
                 "0x3a41b0f0. sdk version: 3.25.0.",
                 folder);
        expect_error(exception, 0x4fc4b5bcu, message);
    }

    snprintf(folder, sizeof folder, "%s/conf/vultex", prefix);
    void* service = ctor(folder, NULL, NULL, &exception);
    CHECK(service != NULL);
    const struct {
        const char* file;
        /* Selects the export under test: 1 creates a recognizer, 0 a capturer. The error code is
           the same for both and only the wrap code differs. */
        int recognizer;
        uint32_t wrap;
    } bare[] = {{"common_capturer_uld_mesh.xml", 0, 0x7c7b4c95u}, {"method6_recognizer.xml", 1, 0x0d33c4f6u}};
    for (size_t i = 0; i < sizeof bare / sizeof bare[0]; ++i) {
        void* made = bare[i].recognizer
                         ? create_recognizer(service, bare[i].file, 0, NULL, NULL, 1, 1, 0, &exception)
                         : create_capturer(service, bare[i].file, 0, NULL, NULL, &exception);
        CHECK(made == NULL);
        /* The bare name occurs three times in the message, once as given and twice in the
           suggested forms, so it is passed three times. */
        snprintf(message, sizeof message,
                 "Assertion failed (the configuration file '%s' names no folder: the file is looked up as a path, "
                 "not by name; give it as '<installation>/conf/vultex/%s' (or './%s' in the current folder) ), error "
                 "code: 0x9a9b427f. wrap code: 0x%08x. sdk version: 3.25.0.",
                 bare[i].file, bare[i].file, bare[i].file, bare[i].wrap);
        expect_error(exception, 0x9a9b427fu, message);
    }
    destroy(service);
}

int main(int argc, char** argv) {
    /* A prefix without a portrait is refused, because the checks on installed files need both; the
       fixture is optional on top of them. */
    if (argc != 2 && argc != 4 && argc != 5) {
        fprintf(stderr, "usage: %s path/to/libvultex.so [installation-prefix portrait.jpg [recognizer-fixture]]\n",
                argv[0]);
        return 2;
    }
    void* lib = open_library(argv[1]);
    if (!lib) return 1;
    version_fn get_version = (version_fn)resolve(lib, VULTEX_FN_NAME(get_version));
    toggle_fn toggle = (toggle_fn)resolve(lib, VULTEX_FN_NAME(VultexService_toggleAlgorithmsCacheKepp));
    get_int64_fn get_int64 = (get_int64_fn)resolve(lib, VULTEX_FN_NAME(StructStorage_get_int64));
    /* Nothing below can run without these three, so the client stops here without printing the
       counts. */
    if (!get_version || !toggle || !get_int64) return 1;

    /* The error exports have to accept a null handle. This comes before the other checks because
       several of them, such as capture_file, pass NULL to destroy whenever no error occurred. */
    CHECK(exc_code(NULL) == 0);
    CHECK(strcmp(exc_what(NULL), "") == 0);
    destroy(NULL);

    check_version(get_version);
    check_constructors(lib);
    check_cache_switch(toggle);

    /* A null object handle gets an error object, not a crash. */
    void* exception = NULL;
    /* A call that fails still returns a value, 0 here, so only the error object tells it from a
       stored zero. */
    CHECK(get_int64(NULL, 0, &exception) == 0);
    expect_error(exception, 0x4e554c4cu,
                 "Assertion 'handle' failed, error code: 0x4e554c4c. wrap code: 0xb2143eeb. sdk version: 3.25.0.");

    if (argc >= 4) {
        check_samples(lib, argv[2], argv[3]);
        check_capturers(lib, argv[2], argv[3]);
        check_missing_models(lib, argv[2]);
        check_configuration_paths(lib, argv[2]);
        check_attributes(lib, argv[2], argv[3]);
    }
    /* The recognizer check works from the fixture folder alone, which brings its own conf/vultex,
       and does not use the installation prefix. */
    if (argc == 5) check_recognizers(lib, argv[4]);

    /* The library stays loaded, as in an application: its process-wide registries (model
       caches, the ONNX runtime's environment) live until the process ends. */
    printf("%d passed, %d failed\n", passed, failed);
    /* Any failure, a missing export included, turns into exit status 1; 2 is kept for wrong
       arguments. */
    return failed == 0 ? 0 : 1;
}
