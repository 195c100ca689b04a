/* Counted checks of the C clients, exports resolved by their full names, and byte buffers as
 * the callbacks' streams. One client per executable includes this once. */
#pragma once
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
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

static inline void* resolve(void* lib, const char* name) {
    void* symbol = dlsym(lib, name);
    if (!symbol) {
        fprintf(stderr, "missing export %s\n", name);
        ++failed;
    }
    return symbol;
}

typedef int32_t (*code_fn)(void*);
typedef const char* (*what_fn)(void*);
typedef void (*destructor_fn)(void*);

static code_fn exc_code;
static what_fn exc_what;
static destructor_fn destroy;

/* Loads the library and resolves the error and destructor exports; NULL on failure. */
static inline void* open_library(const char* path) {
    void* lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        fprintf(stderr, "dlopen: %s\n", dlerror());
        return NULL;
    }
    exc_code = (code_fn)resolve(lib, VULTEX_FN_NAME(apiException_code));
    exc_what = (what_fn)resolve(lib, VULTEX_FN_NAME(apiException_what));
    destroy = (destructor_fn)resolve(lib, VULTEX_FN_NAME(apiObject_destructor));
    return exc_code && exc_what && destroy ? lib : NULL;
}

/* The code of a reported error (0 for none); the error object is freed. */
static inline uint32_t code_of(void* exception) {
    if (!exception) return 0;
    const uint32_t code = (uint32_t)exc_code(exception);
    destroy(exception);
    return code;
}

/* A growing byte buffer used as the callbacks' stream, read back from `position`. */
struct bytes {
    unsigned char* data;
    size_t size, position;
};

static inline void write_bytes(void* stream, const void* buffer, uint64_t count) {
    struct bytes* b = (struct bytes*)stream;
    unsigned char* grown = (unsigned char*)realloc(b->data, b->size + count);
    if (!grown) return;
    b->data = grown;
    memcpy(b->data + b->size, buffer, count);
    b->size += count;
}

/* A short read copies what is left. */
static inline void read_bytes(void* stream, void* buffer, uint64_t count) {
    struct bytes* b = (struct bytes*)stream;
    size_t n = b->size - b->position < count ? b->size - b->position : (size_t)count;
    memcpy(buffer, b->data + b->position, n);
    b->position += n;
}

static inline struct bytes read_file(const char* path) {
    struct bytes b = {NULL, 0, 0};
    FILE* f = fopen(path, "rb");
    if (!f) return b;
    unsigned char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) write_bytes(&b, chunk, n);
    fclose(f);
    return b;
}
