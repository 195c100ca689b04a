/* What a C caller reads when a Context function refuses a key or an argument, through the
 * installed library: a missing key is named, and a null key, path, text, data or count address
 * is named as the argument it is (with the null-handle code), each with the function's wrap code.
 * freePtr_v2 refuses, naming freePtr, an address that is no buffer of allocDataPtr not yet freed (one
 * freed before, an image's bytes, the caller's own) and frees nothing.
 * Usage: context_refusals_client LIBVULTEX */
#include "c_check.h"

/* The code expected when an argument is null. The messages in the table of refusals spell the same
   digits out, so a change here needs the same change there. */
#define NULL_HANDLE 0x4e554c4cu
/* One text serves three rows, since a freed buffer, an image's bytes and the caller's bytes are
   refused alike. It is compared whole, so a new sdk version must be entered here as well as in the
   table. */
#define NOT_TO_FREE                                                                                     \
    "Assertion failed (QELContext_freePtr: the address is no buffer of QELContext_allocDataPtr not yet " \
    "freed), error code: 0x51c0e12c. wrap code: 0x51c0e02c. sdk version: 3.25.0."

/* The library's functions, resolved by name and called through the header's types. */
#define FUNCTION(name) static __typeof__(&name) name##_
/* Declares the pointer QELContext_create_ with the type of the header's prototype. Calls are still
   checked by the compiler, while __typeof__ evaluates nothing and so needs no symbol at link time. */
FUNCTION(QELContext_create);
FUNCTION(QELContext_destroy);
FUNCTION(QELContext_createFromEncodedImage);
FUNCTION(QELContext_createFromFrame);
FUNCTION(QELContext_createFromJsonFile);
FUNCTION(QELContext_saveToJsonFile);
FUNCTION(QELContext_getByKey);
FUNCTION(QELContext_getOrInsertByKey);
FUNCTION(QELContext_erase);
FUNCTION(QELContext_contains);
FUNCTION(QELContext_putStr);
FUNCTION(QELContext_putLong);
FUNCTION(QELContext_getKeys);
FUNCTION(QELContext_clone);
FUNCTION(QELContext_compare);
FUNCTION(QELContext_allocDataPtr);
FUNCTION(QELContext_getDataPtr);
FUNCTION(QELContext_freePtr_v2);
FUNCTION(qelFreeStr);
#undef FUNCTION

/* Must run before any other call through the pointers. Its answer is taken from the shared count
   of failures, so it is true only while nothing at all has failed. */
static int resolve_functions(void* lib) {
#define RESOLVE(name) name##_ = (__typeof__(name##_))resolve(lib, #name)
    RESOLVE(QELContext_create);
    RESOLVE(QELContext_destroy);
    RESOLVE(QELContext_createFromEncodedImage);
    RESOLVE(QELContext_createFromFrame);
    RESOLVE(QELContext_createFromJsonFile);
    RESOLVE(QELContext_saveToJsonFile);
    RESOLVE(QELContext_getByKey);
    RESOLVE(QELContext_getOrInsertByKey);
    RESOLVE(QELContext_erase);
    RESOLVE(QELContext_contains);
    RESOLVE(QELContext_putStr);
    RESOLVE(QELContext_putLong);
    RESOLVE(QELContext_getKeys);
    RESOLVE(QELContext_clone);
    RESOLVE(QELContext_compare);
    RESOLVE(QELContext_allocDataPtr);
    RESOLVE(QELContext_getDataPtr);
    RESOLVE(QELContext_freePtr_v2);
    RESOLVE(qelFreeStr);
#undef RESOLVE
    return failed == 0;
}

/* The calls in the table take nothing but the error's address, so main leaves what they work on in
   these variables before the loop starts. */
static void* tree;
static uint64_t count;
/* Keeps the address after main has freed the buffer. It is only compared with NULL and handed to
   freePtr_v2 again, never read through. */
static unsigned char* freed_buffer;
/* Points into the image main makes, so it is read for the last time before that image is
   destroyed. */
static unsigned char* image_bytes;
static unsigned char callers_bytes[16];

static void* by_missing_key(void** e) { return QELContext_getByKey_(tree, "absent", e); }
static void* by_null_key(void** e) { return QELContext_getByKey_(tree, NULL, e); }
static void* insert_null_key(void** e) { return QELContext_getOrInsertByKey_(tree, NULL, e); }
/* Returns NULL whatever erase does, as do the other wrappers that drop a result, so for these the
   loop's check of the returned pointer proves nothing and the error alone decides. */
static void* erase_null_key(void** e) {
    QELContext_erase_(tree, NULL, e);
    return NULL;
}
static void* contains_null_key(void** e) {
    QELContext_contains_(tree, NULL, e);
    return NULL;
}
static void* put_null_text(void** e) {
    QELContext_putStr_(tree, NULL, e);
    return NULL;
}
static void* load_null_path(void** e) { return QELContext_createFromJsonFile_(NULL, e); }
static void* save_null_path(void** e) {
    QELContext_saveToJsonFile_(tree, NULL, e);
    return NULL;
}
/* The size is nonzero, which leaves the null data as the argument to be named. */
static void* decode_null_data(void** e) { return QELContext_createFromEncodedImage_(NULL, 4, e); }
static void* frame_null_data(void** e) { return QELContext_createFromFrame_(NULL, 2, 2, 1, e); }
static void* keys_null_count(void** e) { return QELContext_getKeys_(tree, NULL, e); }
static void* free_freed_buffer(void** e) {
    QELContext_freePtr_v2_(freed_buffer, e);
    return NULL;
}
static void* free_image_bytes(void** e) {
    QELContext_freePtr_v2_(image_bytes, e);
    return NULL;
}
static void* free_callers_bytes(void** e) {
    QELContext_freePtr_v2_(callers_bytes, e);
    return NULL;
}
/* Null is refused as the argument 'data' with the null-handle code, not with the text for an
   address that is no buffer. */
static void* free_null(void** e) {
    QELContext_freePtr_v2_(NULL, e);
    return NULL;
}

/* Sets up the tree and the image, runs each refusal, then checks that both are unchanged. Exit
   status 2 means wrong usage, 1 a library or function not found or a failed check, 0 success. */
int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s path/to/libvultex.so\n", argv[0]);
        return 2;
    }
    void* lib = open_library(argv[1]);
    if (!lib || !resolve_functions(lib)) return 1;
    void* e = NULL;
    tree = QELContext_create_(&e);
    QELContext_putLong_(QELContext_getOrInsertByKey_(tree, "present", &e), 1, &e);
    CHECK(e == NULL);
    /* Allocated and freed once properly, so that the later refusal concerns an address that really
       was a buffer of allocDataPtr. */
    freed_buffer = QELContext_allocDataPtr_(QELContext_getOrInsertByKey_(tree, "freed", &e), 16, &e);
    QELContext_freePtr_v2_(freed_buffer, &e);
    const unsigned char gray[4] = {1, 2, 3, 4};
    void* image = QELContext_createFromFrame_(gray, 2, 2, 0, &e);
    /* Taken before the refusals, as the state the image is compared with afterwards. */
    void* image_copy = QELContext_clone_(image, &e);
    image_bytes = QELContext_getDataPtr_(QELContext_getByKey_(image, "blob", &e), &e);
    CHECK(e == NULL && freed_buffer != NULL && image_bytes != NULL);
    /* Leaves "present" as the only member, which the count of 1 at the end relies on. */
    QELContext_erase_(tree, "freed", &e);

    const struct {
        const char* name;
        void* (*call)(void**);
        /* What exc_code must give. For the missing key it is the function's wrap code itself,
           0x51c0e007; for a null argument it is NULL_HANDLE, and the wrap code appears only in the
           message. */
        uint32_t code;
        const char* message;
    } refusals[] = {
        {"getByKey of a missing key", by_missing_key, 0x51c0e007u,
         "the Context has no member \"absent\" wrap code: 0x51c0e007. sdk version: 3.25.0."},
        {"getByKey", by_null_key, NULL_HANDLE,
         "Assertion 'key' failed, error code: 0x4e554c4c. wrap code: 0x51c0e007. sdk version: 3.25.0."},
        {"getOrInsertByKey", insert_null_key, NULL_HANDLE,
         "Assertion 'key' failed, error code: 0x4e554c4c. wrap code: 0x51c0e008. sdk version: 3.25.0."},
        {"erase", erase_null_key, NULL_HANDLE,
         "Assertion 'key' failed, error code: 0x4e554c4c. wrap code: 0x51c0e00c. sdk version: 3.25.0."},
        {"contains", contains_null_key, NULL_HANDLE,
         "Assertion 'key' failed, error code: 0x4e554c4c. wrap code: 0x51c0e00e. sdk version: 3.25.0."},
        {"putStr", put_null_text, NULL_HANDLE,
         "Assertion 'text' failed, error code: 0x4e554c4c. wrap code: 0x51c0e011. sdk version: 3.25.0."},
        {"createFromJsonFile", load_null_path, NULL_HANDLE,
         "Assertion 'path' failed, error code: 0x4e554c4c. wrap code: 0x51c0e004. sdk version: 3.25.0."},
        {"saveToJsonFile", save_null_path, NULL_HANDLE,
         "Assertion 'path' failed, error code: 0x4e554c4c. wrap code: 0x51c0e005. sdk version: 3.25.0."},
        {"createFromEncodedImage", decode_null_data, NULL_HANDLE,
         "Assertion 'data' failed, error code: 0x4e554c4c. wrap code: 0x51c0e002. sdk version: 3.25.0."},
        {"createFromFrame", frame_null_data, NULL_HANDLE,
         "Assertion 'data' failed, error code: 0x4e554c4c. wrap code: 0x51c0e003. sdk version: 3.25.0."},
        {"getKeys", keys_null_count, NULL_HANDLE,
         "Assertion 'count' failed, error code: 0x4e554c4c. wrap code: 0x51c0e01b. sdk version: 3.25.0."},
        {"freePtr of a buffer freed before", free_freed_buffer, VULTEX_CONTEXT_NO_BUFFER_TO_FREE, NOT_TO_FREE},
        {"freePtr of an image's bytes", free_image_bytes, VULTEX_CONTEXT_NO_BUFFER_TO_FREE, NOT_TO_FREE},
        {"freePtr of the caller's bytes", free_callers_bytes, VULTEX_CONTEXT_NO_BUFFER_TO_FREE, NOT_TO_FREE},
        {"freePtr", free_null, NULL_HANDLE,
         "Assertion 'data' failed, error code: 0x4e554c4c. wrap code: 0x51c0e02c. sdk version: 3.25.0."},
    };
    /* The bound comes from the table's size, so a row added there is run without further change. */
    for (size_t i = 0; i < sizeof refusals / sizeof refusals[0]; ++i) {
        /* The last round's error has been destroyed, so its pointer must not reach the next call. */
        e = NULL;
        CHECK(refusals[i].call(&e) == NULL);
        /* The test of e comes first because a call that refused nothing leaves it NULL, with no
           code or message to read. */
        const int named = e && (uint32_t)exc_code(e) == refusals[i].code && strcmp(exc_what(e), refusals[i].message) == 0;
        if (!named) fprintf(stderr, "%s: got %s\n", refusals[i].name, e ? exc_what(e) : "no error");
        CHECK(named);
        /* Comes last, as the lines above still read the error's message. */
        destroy(e);
    }

    /* Nothing refused was changed: the tree still holds its one member, the image its bytes. */
    e = NULL;
    /* Byte 9 ties the image to the frame: at three bytes a pixel, the fourth pixel starts at 3 * 3
       = 9, and its gray value is 4. */
    CHECK(QELContext_compare_(image, image_copy, &e) == 1 && e == NULL && image_bytes[9] == 4);
    QELContext_destroy_(image_copy);
    QELContext_destroy_(image);
    char** keys = QELContext_getKeys_(tree, &count, &e);
    CHECK(e == NULL && count == 1 && keys && strcmp(keys[0], "present") == 0);
    /* One call releases what getKeys returned, so keys[0] is compared before it. */
    qelFreeStr_((char*)keys);
    QELContext_destroy_(tree);
    printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
