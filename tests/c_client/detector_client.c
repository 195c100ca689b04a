/* The face detection blocks through the installed library: each made by the service's
 * createProcessingBlock from a JSON configuration finds the portrait's one face in its marked
 * box, read through the Context functions; a run on a Context without "image" (or an empty one)
 * reports an error that names the key, read through QELException_*, and leaves the Context as it
 * was. A gray photo decodes to an RGB image in which the ULD detector finds the face. */
#include "block_functions.h"


/* The portrait's marked face: x, y, width, height. */
static const double face[4] = {245, 110, 205, 225};

/* Configurations; a failed run of each leaves the Context as it was. */
static const char* const detectors[] = {
    "{\"unit_type\": \"FACE_DETECTOR\", \"modification\": \"ssyv\"}",
    "{\"unit_type\": \"FACE_DETECTOR\", \"modification\": \"blf_front\"}",
    "{\"unit_type\": \"FACE_DETECTOR\", \"modification\": \"blf_back\"}",
    "{\"unit_type\": \"FACE_DETECTOR\", \"modification\": \"uld\", \"precision_level\": 1}",
    ("{\"unit_type\": \"FACE_DETECTOR\", \"modification\": \"cascade\", "
     "\"face_detectors\": [{\"modification\": \"blf_front\"}, {\"modification\": \"uld\"}]}"),
};

int main(int argc, char** argv) {
    if (argc != 6) {
        fprintf(stderr, "usage: %s path/to/libvultex.so installation-prefix portrait.jpg work-dir gray-photo\n",
                argv[0]);
        return 2;
    }
    void* lib = open_library(argv[1]);
    struct block_functions f = {0};
    if (!lib || !resolve_block_functions(lib, &f)) return 1;
    void* service = open_block_service(lib, argv[2]);
    if (failed) return 1;

    char path[4096];
    void* exception = NULL;
    struct bytes portrait = read_file(argv[3]);
    void* image = f.from_encoded_image(portrait.data, portrait.size, &exception);
    CHECK(image != NULL && exception == NULL);
    void* shape = f.by_key(image, "shape", &exception);
    const double rows = (double)f.get_long(f.by_index(shape, 0, &exception), &exception);
    const double cols = (double)f.get_long(f.by_index(shape, 1, &exception), &exception);
    CHECK(exception == NULL && rows > 0 && cols > 0);
    snprintf(path, sizeof path, "%s/detector_config.json", argv[4]);

    for (size_t d = 0; d < sizeof detectors / sizeof detectors[0]; ++d) {
        FILE* file = fopen(path, "w");
        if (file) {
            fputs(detectors[d], file);
            fclose(file);
        }
        void* config = f.from_json_file(path, &exception);
        CHECK(config != NULL && exception == NULL);
        void* block = f.create_block(service, config, &exception);
        CHECK(block != NULL && exception == NULL);
        if (!block) {
            printf("%s: %s\n", detectors[d], exception ? exc_what(exception) : "");
            code_of(exception);
            exception = NULL;
            f.context_destroy(config);
            continue;
        }

        void* context = f.context_create(&exception);
        f.copy(image, f.insert(context, "image", &exception), &exception);
        f.process(block, context, &exception);
        CHECK(exception == NULL);
        void* objects = f.by_key(context, "objects", &exception);
        const uint64_t count = f.length(objects, &exception);
        CHECK(exception == NULL && count == 1);
        if (count >= 1) {
            void* bbox = f.by_key(f.by_index(objects, 0, &exception), "bbox", &exception);
            double b[4];
            for (int k = 0; k < 4; ++k) b[k] = f.get_double(f.by_index(bbox, k, &exception), &exception) * (k % 2 ? rows : cols);
            const double cx = (b[0] + b[2]) / 2, cy = (b[1] + b[3]) / 2, width = b[2] - b[0];
            CHECK(exception == NULL && cx >= face[0] && cx <= face[0] + face[2] && cy >= face[1] &&
                  cy <= face[1] + face[3] && width >= face[2] / 2 && width <= face[2] * 2);
            printf("%s: %llu face, box %.0f %.0f %.0f %.0f\n", detectors[d], (unsigned long long)count, b[0], b[1],
                   b[2], b[3]);
        }

        /* Without "image": the error names the key; the Context keeps what it had. */
        void* bare = f.context_create(&exception);
        f.put_str(f.insert(bare, "other", &exception), "kept", &exception);
        void* before = f.clone(bare, &exception);
        f.process(block, bare, &exception);
        CHECK(exception != NULL && f.message(exception) != NULL && strstr(f.message(exception), "\"image\"") != NULL);
        CHECK(f.error_code(exception) == 0x1a6e0c01);
        if (exception) printf("without image: 0x%08x %s\n", (unsigned)f.error_code(exception), f.message(exception));
        f.delete_exception(exception);
        exception = NULL;
        CHECK(f.compare(bare, before, &exception) == 1 && exception == NULL);
        /* An empty Context is refused in the same words. */
        void* nothing = f.context_create(&exception);
        f.process(block, nothing, &exception);
        CHECK(exception != NULL && f.error_code(exception) == 0x1a6e0c01);
        if (exception) printf("empty Context: 0x%08x %s\n", (unsigned)f.error_code(exception), f.message(exception));
        f.delete_exception(exception);
        exception = NULL;
        f.context_destroy(nothing);

        f.context_destroy(before);
        f.context_destroy(bare);
        f.context_destroy(context);
        f.destroy_block(block);
        f.context_destroy(config);
    }
    f.context_destroy(image);

    /* A gray photo decodes to three channels, and the ULD detector finds its face. */
    struct bytes orl = read_file(argv[5]);
    void* gray = f.from_encoded_image(orl.data, orl.size, &exception);
    CHECK(gray != NULL && exception == NULL);
    CHECK(f.get_long(f.by_index(f.by_key(gray, "shape", &exception), 2, &exception), &exception) == 3);
    void* uld_config = NULL;
    void* uld = create_named_block(&f, service, "FACE_DETECTOR", "uld", &uld_config);
    void* run = f.context_create(&exception);
    f.copy(gray, f.insert(run, "image", &exception), &exception);
    f.process(uld, run, &exception);
    CHECK(exception == NULL);
    if (exception) printf("uld on %s: %s\n", argv[5], f.message(exception));
    f.delete_exception(exception);
    exception = NULL;
    const uint64_t faces =
        f.contains(run, "objects", &exception) ? f.length(f.by_key(run, "objects", &exception), &exception) : 0;
    CHECK(faces == 1);
    printf("uld on the gray %s: %llu face\n", argv[5], (unsigned long long)faces);
    f.context_destroy(run);
    f.destroy_block(uld);
    f.context_destroy(uld_config);
    f.context_destroy(gray);
    free(orl.data);

    destroy(service);
    free(portrait.data);
    printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
