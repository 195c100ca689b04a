/* A C client of the installed library: loads it with dlopen, resolves the exports by their
 * full names and checks the error frame through the service's exports. */
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include "vultex/vultex.h"

static int passed, failed;
#define CHECK(cond)                                                         \
    do {                                                                    \
        if (cond) {                                                         \
            ++passed;                                                       \
        } else {                                                            \
            ++failed;                                                       \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
        }                                                                   \
    } while (0)

typedef int32_t (*code_fn)(void*);
typedef const char* (*what_fn)(void*);
typedef void (*destructor_fn)(void*);
typedef void* (*ctor_fn)(const char*, const char*, const char*, void**);
typedef void* (*ctor_skip_fn)(void*, const char*, const char*, const char*, void**);
typedef void (*version_fn)(void*, vultex_write_func, void**);
typedef void (*toggle_fn)(int32_t, void**);
typedef int64_t (*get_int64_fn)(void*, int32_t, void**);

static code_fn exc_code;
static what_fn exc_what;
static destructor_fn destroy;

struct sink {
    char text[64];
    size_t size;
    int calls;
};

static void write_to_sink(void* stream, const void* buffer, uint64_t bytes) {
    struct sink* s = (struct sink*)stream;
    if (s->size + bytes < sizeof s->text) {
        memcpy(s->text + s->size, buffer, bytes);
        s->size += bytes;
    }
    s->calls++;
}

static void* resolve(void* lib, const char* name) {
    void* symbol = dlsym(lib, name);
    if (!symbol) {
        fprintf(stderr, "missing export %s\n", name);
        ++failed;
    }
    return symbol;
}

/* The error has `code` and exactly `message`; the error object is freed. */
static void expect_error(void* exception, uint32_t code, const char* message) {
    CHECK(exception != NULL);
    if (!exception) return;
    CHECK(exc_code(exception) == (int32_t)code);
    CHECK(strcmp(exc_what(exception), message) == 0);
    if (strcmp(exc_what(exception), message) != 0) fprintf(stderr, "  got: %s\n", exc_what(exception));
    destroy(exception);
}

static void check_version(version_fn get_version) {
    struct sink s = {{0}, 0, 0};
    void* exception = (void*)&s; /* any stale value is cleared by a successful call */
    get_version(&s, write_to_sink, &exception);
    CHECK(exception == NULL);
    CHECK(s.calls == 1 && s.size == 7 && memcmp(s.text, "3.25.00", 7) == 0);

    /* A null exception-handle address: nothing happens. */
    get_version(&s, write_to_sink, NULL);
    CHECK(s.calls == 1);

    get_version(NULL, write_to_sink, &exception);
    CHECK(exception && exc_code(exception) < 0); /* 0xd3d44e52 reads back negative */
    expect_error(exception,
                 0xd3d44e52u,
                 "Assertion 'stream' failed, error code: 0xd3d44e52. wrap code: 0x790d5848. sdk version: 3.25.0.");
    get_version(&s, NULL, &exception);
    expect_error(exception, 0x419bd3ebu,
                 "Assertion 'write_func' failed, error code: 0x419bd3eb. wrap code: 0x790d5848. sdk version: 3.25.0.");
    CHECK(s.calls == 1);

    /* An old error object in the variable is replaced by null on success. */
    void* old = NULL;
    get_version(NULL, write_to_sink, &old);
    exception = old;
    get_version(&s, write_to_sink, &exception);
    CHECK(exception == NULL);
    destroy(old);
}

static void check_constructors(void* lib) {
    const char* plain[2] = {VULTEX_FN_NAME(VultexService_constructor2), VULTEX_FN_NAME(VultexService_constructor4)};
    const uint32_t plain_wrap[2] = {0x3a41b0f0u, 0xc9529453u};
    const char* skip[2] = {VULTEX_FN_NAME(VultexService_constructor3), VULTEX_FN_NAME(VultexService_constructor5)};
    const uint32_t skip_wrap[2] = {0x2c55e162u, 0x0f307b2au};
    char message[256];
    for (int i = 0; i < 2; ++i) {
        ctor_fn ctor = (ctor_fn)resolve(lib, plain[i]);
        ctor_skip_fn ctor_skip = (ctor_skip_fn)resolve(lib, skip[i]);
        if (!ctor || !ctor_skip) continue;
        void* exception = NULL;
        void* service = ctor("/opt/vultex/conf/vultex", "a", "b", &exception);
        CHECK(service != NULL && exception == NULL);
        destroy(service);
        service = ctor_skip(NULL, "/opt/vultex/conf/vultex", NULL, NULL, &exception);
        CHECK(service != NULL && exception == NULL);
        destroy(service);

        CHECK(ctor("conf", NULL, NULL, NULL) == NULL);

        CHECK(ctor(NULL, NULL, NULL, &exception) == NULL);
        snprintf(message, sizeof message,
                 "Assertion 'conf_dir' failed, error code: 0x4fc4b5b9. wrap code: 0x%08x. sdk version: 3.25.0.",
                 plain_wrap[i]);
        expect_error(exception, 0x4fc4b5b9u, message);
        CHECK(ctor_skip((void*)1, NULL, NULL, NULL, &exception) == NULL);
        snprintf(message, sizeof message,
                 "Assertion 'conf_dir' failed, error code: 0x4fc4b5b9. wrap code: 0x%08x. sdk version: 3.25.0.",
                 skip_wrap[i]);
        expect_error(exception, 0x4fc4b5b9u, message);
    }
}

static void check_cache_switch(toggle_fn toggle) {
    const int32_t values[] = {1, 2, 0, 0, -1, 0};
    for (size_t i = 0; i < sizeof values / sizeof values[0]; ++i) {
        void* exception = (void*)&values;
        toggle(values[i], &exception);
        CHECK(exception == NULL);
    }
    toggle(1, NULL);
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s path/to/libvultex.so\n", argv[0]);
        return 2;
    }
    void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        fprintf(stderr, "dlopen: %s\n", dlerror());
        return 1;
    }
    exc_code = (code_fn)resolve(lib, VULTEX_FN_NAME(apiException_code));
    exc_what = (what_fn)resolve(lib, VULTEX_FN_NAME(apiException_what));
    destroy = (destructor_fn)resolve(lib, VULTEX_FN_NAME(apiObject_destructor));
    version_fn get_version = (version_fn)resolve(lib, VULTEX_FN_NAME(get_version));
    toggle_fn toggle = (toggle_fn)resolve(lib, VULTEX_FN_NAME(VultexService_toggleAlgorithmsCacheKepp));
    get_int64_fn get_int64 = (get_int64_fn)resolve(lib, VULTEX_FN_NAME(StructStorage_get_int64));
    if (!exc_code || !exc_what || !destroy || !get_version || !toggle || !get_int64) return 1;

    CHECK(exc_code(NULL) == 0);
    CHECK(strcmp(exc_what(NULL), "") == 0);
    destroy(NULL);

    check_version(get_version);
    check_constructors(lib);
    check_cache_switch(toggle);

    /* A null object handle gets an error object, not a crash. */
    void* exception = NULL;
    CHECK(get_int64(NULL, 0, &exception) == 0);
    expect_error(exception, 0x4e554c4cu,
                 "Assertion 'handle' failed, error code: 0x4e554c4c. wrap code: 0xb2143eeb. sdk version: 3.25.0.");

    dlclose(lib);
    printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
