/* Addresses a caller gives back to the exports that take what the library lent, through the
 * installed library: freed once when lent and not yet given back, left alone otherwise, and the
 * call returns. Each row gives back one kind of address; a row whose export frees or writes what
 * it was not lent crashes the process (a double free, a free of foreign memory, a write through a
 * foreign stream) or changes what a check reads after it.
 * freePtr is called as a program built against the earlier header calls it, with one argument:
 * whatever the second argument's register holds is not the library's to write through (a
 * poisoned address stands in for it).
 * Usage: lent_pointers_client LIBVULTEX */
#include "c_check.h"

#define NO_BUFFER_TO_FREE 0x51c0e12cu
/* What a caller of the earlier header leaves where the exception handle would be. */
#define POISONED_HANDLE ((void**)(uintptr_t)0x10)

typedef void (*free_ptr_earlier_fn)(void*);
typedef void (*free_ptr_garbage_fn)(void*, void**);
#define FUNCTION(name) static __typeof__(&name) name##_
FUNCTION(QELContext_create);
FUNCTION(QELContext_destroy);
FUNCTION(QELContext_getOrInsertByKey);
FUNCTION(QELContext_putStr);
FUNCTION(QELContext_getStr);
FUNCTION(QELContext_getKeys);
FUNCTION(QELContext_allocDataPtr);
FUNCTION(QELContext_freePtr_v2);
FUNCTION(qelFreeStr);
#undef FUNCTION
static free_ptr_earlier_fn free_ptr_earlier;
static free_ptr_garbage_fn free_ptr_garbage;
static void (*err_write)(void*, const void*, uint64_t);

static void* tree;

/* Whether freePtr_v2 refuses `data` as no buffer to free: the buffer was freed before. */
static int freed_before(void* data) {
    void* e = NULL;
    QELContext_freePtr_v2_(data, &e);
    return code_of(e) == NO_BUFFER_TO_FREE;
}

static void* buffer(void) {
    void* e = NULL;
    void* data = QELContext_allocDataPtr_(QELContext_getOrInsertByKey_(tree, "buffer", &e), 64, &e);
    CHECK(data != NULL && e == NULL);
    return data;
}

/* Each buffer of a thousand freed by the one-argument form, and only once. */
static void free_buffers_as_earlier_programs(void) {
    int freed = 0;
    for (int i = 0; i < 1000; ++i) {
        void* data = buffer();
        if (i % 2)
            free_ptr_earlier(data);
        else
            free_ptr_garbage(data, POISONED_HANDLE);
        freed += freed_before(data);
        free_ptr_garbage(data, POISONED_HANDLE); /* a second time: left alone */
    }
    CHECK(freed == 1000);
}

static void free_foreign_as_earlier_programs(void) {
    unsigned char callers_bytes[16] = {7};
    free_ptr_garbage(callers_bytes, POISONED_HANDLE);
    free_ptr_garbage(NULL, POISONED_HANDLE);
    free_ptr_earlier(callers_bytes);
    CHECK(callers_bytes[0] == 7);
}

static void free_keys_twice(void) {
    void* e = NULL;
    uint64_t count = 0;
    QELContext_getOrInsertByKey_(tree, "key", &e);
    char** keys = QELContext_getKeys_(tree, &count, &e);
    CHECK(keys != NULL && count >= 1 && e == NULL);
    qelFreeStr_((char*)keys);
    qelFreeStr_((char*)keys);
}

static void free_held_text(void) {
    void* e = NULL;
    void* name = QELContext_getOrInsertByKey_(tree, "name", &e);
    QELContext_putStr_(name, "a text the Context keeps", &e);
    const char* text = QELContext_getStr_(name, &e);
    CHECK(text != NULL && e == NULL);
    qelFreeStr_((char*)text);
    CHECK(strcmp(QELContext_getStr_(name, &e), "a text the Context keeps") == 0 && e == NULL);
}

static void free_callers_memory(void) {
    char on_stack[8] = "stack";
    qelFreeStr_(on_stack);
    char* on_heap = malloc(16);
    strcpy(on_heap, "the caller's");
    qelFreeStr_(on_heap);
    CHECK(strcmp(on_stack, "stack") == 0 && strcmp(on_heap, "the caller's") == 0);
    free(on_heap); /* still the caller's to free */
}

static void write_to_foreign_streams(void) {
    void* on_stack[4] = {NULL, NULL, NULL, NULL};
    err_write(on_stack, "x", 1);
    err_write(on_stack, NULL, 8);
    void** zeroed = calloc(64, sizeof(void*));
    err_write(zeroed, "x", 1);
    CHECK(on_stack[0] == NULL && zeroed[0] == NULL);
    free(zeroed);
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s path/to/libvultex.so\n", argv[0]);
        return 2;
    }
    void* lib = open_library(argv[1]);
    if (!lib) return 1;
#define RESOLVE(name) name##_ = (__typeof__(name##_))resolve(lib, #name)
    RESOLVE(QELContext_create);
    RESOLVE(QELContext_destroy);
    RESOLVE(QELContext_getOrInsertByKey);
    RESOLVE(QELContext_putStr);
    RESOLVE(QELContext_getStr);
    RESOLVE(QELContext_getKeys);
    RESOLVE(QELContext_allocDataPtr);
    RESOLVE(QELContext_freePtr_v2);
    RESOLVE(qelFreeStr);
#undef RESOLVE
    free_ptr_earlier = (free_ptr_earlier_fn)resolve(lib, "QELContext_freePtr");
    free_ptr_garbage = (free_ptr_garbage_fn)resolve(lib, "QELContext_freePtr");
    err_write = (void (*)(void*, const void*, uint64_t))resolve(lib, VULTEX_FN_NAME(VideoWorker_errStreamWriteFunc));
    if (failed) return 1;
    void* e = NULL;
    tree = QELContext_create_(&e);
    CHECK(tree != NULL && e == NULL);

    const struct {
        const char* name;
        void (*run)(void);
    } rows[] = {
        {"freePtr of the earlier header, a thousand buffers", free_buffers_as_earlier_programs},
        {"freePtr of the earlier header, foreign addresses", free_foreign_as_earlier_programs},
        {"qelFreeStr of getKeys' block twice", free_keys_twice},
        {"qelFreeStr of the text getStr returns", free_held_text},
        {"qelFreeStr of the caller's memory", free_callers_memory},
        {"errStreamWriteFunc into foreign streams", write_to_foreign_streams},
    };
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
        const int before = failed;
        rows[i].run();
        printf("%s: %s\n", rows[i].name, failed == before ? "ok" : "FAILED");
    }
    QELContext_destroy_(tree);
    printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
