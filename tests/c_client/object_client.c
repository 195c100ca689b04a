/* The object detection block through the installed library: made by the service's
 * createProcessingBlock, it finds the people of the group photo, each record's "id", "class",
 * "score", "confidence" and "bbox" read through the Context functions; a "normalization_type"
 * stored as a double reports the Context's type mismatch through the exception handle; a blank
 * frame gives an "objects" of length 0. */
#include "block_functions.h"

typedef void* (*from_frame_fn)(const unsigned char*, int32_t, int32_t, int32_t, void**);

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s path/to/libvultex.so installation-prefix group_photo.jpg\n", argv[0]);
        return 2;
    }
    void* lib = open_library(argv[1]);
    struct block_functions f = {0};
    if (!lib || !resolve_block_functions(lib, &f)) return 1;
    from_frame_fn from_frame = (from_frame_fn)resolve(lib, "QELContext_createFromFrame");
    void* service = open_block_service(lib, argv[2]);
    if (failed) return 1;

    void* exception = NULL;
    void* config = f.context_create(&exception);
    f.put_str(f.insert(config, "unit_type", &exception), "OBJECT_DETECTOR", &exception);
    f.put_str(f.insert(config, "modification", &exception), "ssyv", &exception);
    void* block = f.create_block(service, config, &exception);
    CHECK(block != NULL && exception == NULL);
    if (!block) {
        fprintf(stderr, "no block: %s\n", exception ? exc_what(exception) : "");
        return 1;
    }

    /* The group photo: records in score order, people among them. */
    struct bytes photo = read_file(argv[3]);
    void* image = f.from_encoded_image(photo.data, photo.size, &exception);
    CHECK(image != NULL && exception == NULL);
    void* context = f.context_create(&exception);
    f.copy(image, f.insert(context, "image", &exception), &exception);
    f.process(block, context, &exception);
    CHECK(exception == NULL);
    void* objects = f.by_key(context, "objects", &exception);
    const uint64_t count = f.length(objects, &exception);
    uint64_t bodies = 0;
    double previous = 2;
    for (uint64_t i = 0; i < count; ++i) {
        void* object = f.by_index(objects, (int64_t)i, &exception);
        const int64_t id = f.get_long(f.by_key(object, "id", &exception), &exception);
        const char* name = f.get_str(f.by_key(object, "class", &exception), &exception);
        const double score = f.get_double(f.by_key(object, "score", &exception), &exception);
        const double confidence = f.get_double(f.by_key(object, "confidence", &exception), &exception);
        void* bbox = f.by_key(object, "bbox", &exception);
        double b[4] = {0, 0, 0, 0};
        for (int k = 0; k < 4; ++k) b[k] = f.get_double(f.by_index(bbox, k, &exception), &exception);
        CHECK(exception == NULL && id == (int64_t)i && name != NULL && name[0] != '\0');
        CHECK(score == confidence && score >= 0.5 && score <= previous && b[0] < b[2] && b[1] < b[3]);
        previous = score;
        if (name && strcmp(name, "body") == 0) ++bodies;
        printf("%lld %s %.3f [%.3f %.3f %.3f %.3f]\n", (long long)id, name ? name : "", score, b[0], b[1], b[2], b[3]);
    }
    CHECK(bodies >= 4);

    /* "normalization_type" as a double: the type mismatch, read and freed through QELException_*. */
    void* typed = f.context_create(&exception);
    f.copy(image, f.insert(typed, "image", &exception), &exception);
    f.put_double(f.insert(typed, "normalization_type", &exception), 1.0, &exception);
    CHECK(exception == NULL);
    f.process(block, typed, &exception);
    CHECK(exception != NULL && f.message(exception) != NULL && strstr(f.message(exception), "Context type mismatch") != NULL);
    if (exception) printf("normalization_type 1.0: 0x%08x %s\n", (unsigned)f.error_code(exception), f.message(exception));
    f.delete_exception(exception);
    exception = NULL;

    /* A blank frame: nothing found. */
    static unsigned char blank[240 * 320 * 3];
    void* blank_image = from_frame(blank, 320, 240, 1, &exception);
    void* empty = f.context_create(&exception);
    f.copy(blank_image, f.insert(empty, "image", &exception), &exception);
    f.process(block, empty, &exception);
    CHECK(exception == NULL && f.length(f.by_key(empty, "objects", &exception), &exception) == 0 && exception == NULL);

    f.context_destroy(empty);
    f.context_destroy(blank_image);
    f.context_destroy(typed);
    f.context_destroy(context);
    f.context_destroy(image);
    f.destroy_block(block);
    f.context_destroy(config);
    destroy(service);
    free(photo.data);
    printf("%llu objects, %llu bodies; %d passed, %d failed\n", (unsigned long long)count, (unsigned long long)bodies,
           passed, failed);
    return failed == 0 ? 0 : 1;
}
