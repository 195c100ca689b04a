/* Context handles through the installed library as a C caller holds them. One part a run:
 *   handles: an element's handle survives the growth of its array; a handle of a Context that is
 *            gone (freed root, erased, cleared or replaced member), an address that is no Context and
 *            a freed root whose memory went to a new root are refused as wrong handles, and a
 *            second destroy frees nothing;
 *   nesting: a chain of `depth` maps built with getOrInsertByKey is cloned, compared, copied and
 *            freed;
 *   pixels:  clone, copy and pushBack of an image give bytes of its own, also of an image whose
 *            "blob" is a buffer of allocDataPtr and of a "blob" alone; compare finds a copy equal
 *            until one of its bytes changes, and images of two buffers equal when their bytes are;
 *            isDataPtr agrees with getDataPtr on a blob. */
#include "c_check.h"

#define WRONG_HANDLE 0x4b494e44u

struct context_functions {
    __typeof__(&QELContext_create) create;
    __typeof__(&QELContext_createFromFrame) from_frame;
    __typeof__(&QELContext_destroy) destroy;
    __typeof__(&QELContext_getByIndex) by_index;
    __typeof__(&QELContext_getByKey) by_key;
    __typeof__(&QELContext_getOrInsertByKey) insert;
    __typeof__(&QELContext_copy) copy;
    __typeof__(&QELContext_clone) clone;
    __typeof__(&QELContext_clear) clear;
    __typeof__(&QELContext_erase) erase;
    __typeof__(&QELContext_reserve) reserve;
    __typeof__(&QELContext_compare) compare;
    __typeof__(&QELContext_putLong) put_long;
    __typeof__(&QELContext_pushBack) push_back;
    __typeof__(&QELContext_getLength) length;
    __typeof__(&QELContext_getLong) get_long;
    __typeof__(&QELContext_isDataPtr) is_data_ptr;
    __typeof__(&QELContext_getDataPtr) get_data_ptr;
    __typeof__(&QELContext_allocDataPtr) alloc_data_ptr;
    __typeof__(&QELContext_freePtr_v2) free_ptr;
};

static struct context_functions f;

static int resolve_context_functions(void* lib) {
#define RESOLVE(field, name) f.field = (__typeof__(f.field))resolve(lib, "QELContext_" name)
    RESOLVE(create, "create");
    RESOLVE(from_frame, "createFromFrame");
    RESOLVE(destroy, "destroy");
    RESOLVE(by_index, "getByIndex");
    RESOLVE(by_key, "getByKey");
    RESOLVE(insert, "getOrInsertByKey");
    RESOLVE(copy, "copy");
    RESOLVE(clone, "clone");
    RESOLVE(clear, "clear");
    RESOLVE(erase, "erase");
    RESOLVE(reserve, "reserve");
    RESOLVE(compare, "compare");
    RESOLVE(put_long, "putLong");
    RESOLVE(push_back, "pushBack");
    RESOLVE(length, "getLength");
    RESOLVE(get_long, "getLong");
    RESOLVE(is_data_ptr, "isDataPtr");
    RESOLVE(get_data_ptr, "getDataPtr");
    RESOLVE(alloc_data_ptr, "allocDataPtr");
    RESOLVE(free_ptr, "freePtr_v2");
#undef RESOLVE
    return failed == 0;
}

/* The code that writing through `handle` reports (0 when the write was taken). */
static uint32_t write_code(void* handle) {
    void* e = NULL;
    f.put_long(handle, 666, &e);
    return code_of(e);
}

/* [first, second] as a new tree's member "a". */
static void* pair_tree(int64_t first, int64_t second, void** array) {
    void* e = NULL;
    void* root = f.create(&e);
    void* item = f.create(&e);
    *array = f.insert(root, "a", &e);
    f.put_long(item, first, &e);
    f.push_back(*array, item, &e);
    f.put_long(item, second, &e);
    f.push_back(*array, item, &e);
    f.destroy(item);
    CHECK(e == NULL);
    return root;
}

static int64_t element(void* array, int64_t index) {
    void* e = NULL;
    const int64_t value = f.get_long(f.by_index(array, index, &e), &e);
    CHECK(e == NULL);
    return value;
}

static void element_handles_survive_growth(void) {
    void* e = NULL;
    void* array = NULL;
    void* root = pair_tree(1, 2, &array);
    void* first = f.by_index(array, 0, &e);
    f.reserve(array, 4096, &e);
    void* item = f.create(&e);
    for (int i = 0; i < 1000; ++i) f.push_back(array, item, &e);
    CHECK(e == NULL);
    /* Another tree takes whatever memory the growth let go. */
    void* other_array = NULL;
    void* other = pair_tree(1, 2, &other_array);
    CHECK(write_code(first) == 0);
    CHECK(element(array, 0) == 666);
    CHECK(element(other_array, 0) == 1 && element(other_array, 1) == 2);
    CHECK(f.by_index(array, 0, &e) == first);
    f.destroy(item);
    f.destroy(other);
    f.destroy(root);
}

static void handles_of_what_is_gone_are_refused(void) {
    void* e = NULL;
    void* gone = f.create(&e);
    void* child = f.insert(gone, "x", &e);
    void* grandchild = f.insert(child, "y", &e);
    f.put_long(grandchild, 5, &e);
    f.destroy(gone);
    /* A new tree of the same shape takes the freed memory. */
    void* fresh = f.create(&e);
    void* fresh_grandchild = f.insert(f.insert(fresh, "x", &e), "y", &e);
    f.put_long(fresh_grandchild, 1, &e);
    CHECK(e == NULL);
    CHECK(write_code(grandchild) == WRONG_HANDLE);
    CHECK(write_code(child) == WRONG_HANDLE);
    CHECK(write_code(gone) == WRONG_HANDLE);
    CHECK(f.get_long(fresh_grandchild, &e) == 1 && e == NULL);

    /* Erased, cleared and replaced members end the handles of what they held. */
    void* erased = f.insert(fresh, "erased", &e);
    void* erased_child = f.insert(erased, "c", &e);
    f.erase(fresh, "erased", &e);
    void* cleared = f.insert(fresh, "cleared", &e);
    void* cleared_child = f.insert(cleared, "c", &e);
    f.clear(cleared, &e);
    void* replaced = f.insert(fresh, "replaced", &e);
    void* replaced_child = f.insert(replaced, "c", &e);
    f.put_long(replaced, 3, &e);
    void* overwritten = f.insert(fresh, "overwritten", &e);
    void* overwritten_child = f.insert(overwritten, "c", &e);
    f.copy(fresh_grandchild, overwritten, &e);
    CHECK(e == NULL);
    void* refused[] = {erased, erased_child, cleared_child, replaced_child, overwritten_child};
    for (size_t i = 0; i < sizeof refused / sizeof refused[0]; ++i) {
        CHECK(write_code(refused[i]) == WRONG_HANDLE);
        CHECK(f.length(refused[i], &e) == 0 && code_of(e) == WRONG_HANDLE);
        e = NULL;
    }
    /* The members themselves are still in the tree. */
    CHECK(write_code(cleared) == 0 && write_code(replaced) == 0 && write_code(overwritten) == 0);
    CHECK(f.length(fresh, &e) == 4 && e == NULL);
    f.destroy(fresh);
}

static void addresses_that_are_no_context_are_refused(void) {
    void* e = NULL;
    void* root = f.create(&e);
    unsigned char* block = (unsigned char*)malloc(256);
    memset(block, 0x5a, 256);
    static const char text[] = "no Context here";
    void* others[] = {(void*)0xdeadbeef000, block, (void*)text, (char*)root + 8, (void*)&passed};
    for (size_t i = 0; i < sizeof others / sizeof others[0]; ++i) {
        CHECK(f.length(others[i], &e) == 0 && code_of(e) == WRONG_HANDLE);
        e = NULL;
        CHECK(write_code(others[i]) == WRONG_HANDLE);
        f.compare(root, others[i], &e);
        CHECK(code_of(e) == WRONG_HANDLE);
        e = NULL;
        f.destroy(others[i]);
    }
    CHECK(block[0] == 0x5a && block[255] == 0x5a);
    free(block);
    CHECK(f.length(root, &e) == 0 && e == NULL);
    f.destroy(root);
}

/* Freed roots whose memory the next roots take: each stale handle stays refused, and freeing it
 * again frees nothing. */
static void freed_roots_stay_refused(void) {
    enum { kRoots = 200 };
    void* stale[kRoots];
    void* e = NULL;
    for (int i = 0; i < kRoots; ++i) {
        stale[i] = f.create(&e);
        f.destroy(stale[i]);
    }
    void* live = f.create(&e);
    f.put_long(live, 42, &e);
    CHECK(e == NULL);
    int refused = 0;
    for (int i = 0; i < kRoots; ++i) {
        refused += write_code(stale[i]) == WRONG_HANDLE;
        f.destroy(stale[i]);
    }
    CHECK(refused == kRoots);
    CHECK(f.get_long(live, &e) == 42 && e == NULL);
    f.destroy(live);
    CHECK(write_code(live) == WRONG_HANDLE);
}

static void deep_chains(long depth) {
    void* e = NULL;
    void* root = f.create(&e);
    void* at = root;
    for (long i = 0; i < depth && e == NULL; ++i) at = f.insert(at, "k", &e);
    f.put_long(at, 7, &e);
    CHECK(e == NULL);
    void* copy = f.clone(root, &e);
    CHECK(copy != NULL && e == NULL);
    CHECK(f.compare(root, copy, &e) == 1 && e == NULL);
    f.put_long(at, 8, &e);
    CHECK(f.compare(root, copy, &e) == 0 && e == NULL);
    void* array = f.create(&e);
    f.push_back(array, copy, &e);
    void* target = f.create(&e);
    f.copy(root, target, &e);
    CHECK(e == NULL && f.length(array, &e) == 1 && f.compare(root, target, &e) == 1);
    f.destroy(target);
    f.destroy(array);
    f.destroy(copy);
    f.destroy(root);
    CHECK(write_code(at) == WRONG_HANDLE);
}

enum { kWidth = 3, kHeight = 2, kBytes = kWidth * kHeight * 3 };

/* The bytes of `blob`, a copy's: their own, equal to `original`'s, and a write to them leaves the
 * original as it was. */
static void check_own_pixels(void* blob, const unsigned char* original) {
    void* e = NULL;
    unsigned char* pixels = f.get_data_ptr(blob, &e);
    CHECK(e == NULL && pixels != NULL && pixels != original);
    if (!pixels) return;
    CHECK(memcmp(pixels, original, kBytes) == 0);
    const unsigned char first = original[0];
    pixels[0] = (unsigned char)(first ^ 0xff);
    CHECK(original[0] == first);
}

static void* blob_of(void* image) {
    void* e = NULL;
    void* blob = f.by_key(image, "blob", &e);
    CHECK(e == NULL);
    return blob;
}

/* Clone, copy, pushBack, a copy inside the image's own tree and a clone of its "blob" alone: each
 * equals the image until a write through its bytes, which leaves the image's bytes as they were. */
static void check_copies_own_pixels(void* image) {
    void* e = NULL;
    const unsigned char* original = f.get_data_ptr(blob_of(image), &e);
    CHECK(original != NULL && e == NULL);
    if (!original) return;
    unsigned char before[kBytes];
    memcpy(before, original, kBytes);

    void* cloned = f.clone(image, &e);
    /* Equal while the bytes are alike, though they are bytes of its own. */
    CHECK(f.compare(image, cloned, &e) == 1 && f.compare(cloned, image, &e) == 1 && e == NULL);
    check_own_pixels(blob_of(cloned), original);
    CHECK(f.compare(image, cloned, &e) == 0 && f.compare(cloned, image, &e) == 0 && e == NULL);
    void* target = f.create(&e);
    f.copy(image, target, &e);
    CHECK(f.compare(image, target, &e) == 1 && e == NULL);
    check_own_pixels(blob_of(target), original);
    void* array = f.create(&e);
    f.push_back(array, image, &e);
    check_own_pixels(blob_of(f.by_index(array, 0, &e)), original);
    void* blob = f.clone(blob_of(image), &e);
    CHECK(f.compare(blob_of(image), blob, &e) == 1 && e == NULL);
    check_own_pixels(blob, original);
    f.copy(image, f.insert(image, "copy", &e), &e);
    check_own_pixels(blob_of(f.by_key(image, "copy", &e)), original);
    f.erase(image, "copy", &e);
    CHECK(e == NULL);
    CHECK(memcmp(original, before, kBytes) == 0);
    f.destroy(blob);
    f.destroy(cloned);
    f.destroy(target);
    f.destroy(array);
}

/* A frame whose "blob" is a buffer of allocDataPtr, every byte `fill`. */
static void* buffered_frame(unsigned char fill, unsigned char** buffer) {
    unsigned char rgb[kBytes] = {0};
    void* e = NULL;
    void* image = f.from_frame(rgb, kWidth, kHeight, 1, &e);
    *buffer = f.alloc_data_ptr(blob_of(image), kBytes, &e);
    CHECK(*buffer != NULL && e == NULL);
    if (*buffer) memset(*buffer, fill, kBytes);
    return image;
}

static int every_byte_is(const unsigned char* bytes, unsigned char value) {
    for (int i = 0; i < kBytes; ++i)
        if (bytes[i] != value) return 0;
    return 1;
}

/* Copies of library buffers keep the bytes they had: a kept frame outlives the freeing of its
 * buffer and the next frame's buffer taking its place, which it then does not equal; two buffers
 * of alike bytes are equal images. */
static void kept_frames_outlive_their_buffers(void) {
    void* e = NULL;
    unsigned char* first_buffer = NULL;
    void* first = buffered_frame(0x11, &first_buffer);
    void* kept = f.clone(first, &e);
    f.free_ptr(first_buffer, &e);
    f.destroy(first);
    CHECK(e == NULL);
    unsigned char* next_buffer = NULL;
    void* next = buffered_frame(0x22, &next_buffer);
    const unsigned char* kept_bytes = f.get_data_ptr(blob_of(kept), &e);
    CHECK(e == NULL && kept_bytes != NULL && kept_bytes != next_buffer);
    CHECK(kept_bytes != NULL && every_byte_is(kept_bytes, 0x11));
    CHECK(f.compare(kept, next, &e) == 0 && f.compare(next, kept, &e) == 0 && e == NULL);

    unsigned char* alike_buffer = NULL;
    void* alike = buffered_frame(0x22, &alike_buffer);
    CHECK(f.compare(next, alike, &e) == 1 && e == NULL);
    alike_buffer[kBytes - 1] = 0x23;
    CHECK(f.compare(next, alike, &e) == 0 && e == NULL);
    f.free_ptr(alike_buffer, &e);
    f.free_ptr(next_buffer, &e);
    CHECK(e == NULL);
    f.destroy(alike);
    f.destroy(next);
    f.destroy(kept);
}

static void copies_own_their_pixels(void) {
    unsigned char rgb[kBytes];
    for (int i = 0; i < kBytes; ++i) rgb[i] = (unsigned char)(10 * i);
    void* e = NULL;
    void* image = f.from_frame(rgb, kWidth, kHeight, 1, &e);
    CHECK(image != NULL && e == NULL);
    CHECK(f.is_data_ptr(blob_of(image), &e) == 1 && e == NULL);
    check_copies_own_pixels(image);
    f.destroy(image);

    unsigned char* buffer = NULL;
    void* buffered = buffered_frame(0x5a, &buffer);
    check_copies_own_pixels(buffered);
    CHECK(buffer != NULL && every_byte_is(buffer, 0x5a));
    f.free_ptr(buffer, &e);
    CHECK(e == NULL);
    f.destroy(buffered);
    kept_frames_outlive_their_buffers();
}

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s path/to/libvultex.so handles|nesting DEPTH|pixels\n", argv[0]);
        return 1;
    }
    void* lib = open_library(argv[1]);
    if (!lib || !resolve_context_functions(lib)) return 1;
    if (strcmp(argv[2], "handles") == 0) {
        element_handles_survive_growth();
        handles_of_what_is_gone_are_refused();
        addresses_that_are_no_context_are_refused();
        freed_roots_stay_refused();
    } else if (strcmp(argv[2], "nesting") == 0 && argc == 4) {
        deep_chains(atol(argv[3]));
    } else if (strcmp(argv[2], "pixels") == 0) {
        copies_own_their_pixels();
    } else {
        fprintf(stderr, "unknown part %s\n", argv[2]);
        return 1;
    }
    printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
