/* The liveness block over the object interface through the installed library: LIVENESS_ESTIMATOR
 * "2d_additional_check" made by the service on the shared liveness photos, the group photo and a
 * landscape without a face, its verdicts and scores against the same capturer and 2D liveness
 * estimator called directly. */
#include <math.h>

#include "block_functions.h"

typedef void* (*make_component_fn)(void*, const char*, int32_t, const char* const*, const double*, void**);
typedef void (*capture_encoded_fn)(void*, const void*, int32_t, void*, vultex_samples_func, void**);
typedef void (*estimate_fn)(void*, void*, int32_t*, float*, void**);

struct samples {
    void* items[16];
    uint64_t count;
};

static void keep_samples(void* result, void** items, uint64_t count) {
    struct samples* s = (struct samples*)result;
    s->count = count;
    for (uint64_t i = 0; i < count && i < 16; ++i) s->items[i] = items[i];
}

int main(int argc, char** argv) {
    void* lib = NULL;
    struct block_functions f = {0};
    void* service = start_block_client(argc, argv, "shared-data-folder", &lib, &f);
    if (!service) return 1;
    void* config = NULL;
    void* block = create_named_block(&f, service, "LIVENESS_ESTIMATOR", "2d_additional_check", &config);
    if (!block) return 1;

    /* The direct route: the block's capturer file with its override, the block's estimator file. */
    make_component_fn make_capturer = (make_component_fn)resolve(lib, VULTEX_FN_NAME(VultexService_createCapturerE));
    make_component_fn make_estimator =
        (make_component_fn)resolve(lib, VULTEX_FN_NAME(VultexService_createLiveness2DEstimatorE));
    capture_encoded_fn capture = (capture_encoded_fn)resolve(lib, VULTEX_FN_NAME(Capturer_capture_encoded_image));
    estimate_fn estimate = (estimate_fn)resolve(lib, VULTEX_FN_NAME(Liveness2DEstimator_estimateLiveness));
    if (!make_capturer || !make_estimator || !capture || !estimate) return 1;
    char path[2048];
    void* exception = NULL;
    const char* key = "downscale_rawsamples_to_preferred_size";
    const double zero = 0;
    snprintf(path, sizeof path, "%s/conf/vultex/common_capturer_uld_fda.xml", argv[2]);
    void* capturer = make_capturer(service, path, 1, &key, &zero, &exception);
    snprintf(path, sizeof path, "%s/conf/vultex/liveness_2d_estimator_v3.xml", argv[2]);
    void* estimator = make_estimator(service, path, 0, NULL, NULL, &exception);
    CHECK(capturer && estimator && exception == NULL);
    if (!capturer || !estimator) return 1;

    static const struct {
        const char* file;
        uint64_t faces;
        const char* value;
        const char* info; /* NULL: none */
    } photos[] = {
        {"photos/liveness_image_T1.jpg", 1, "real", NULL},
        {"photos/liveness_image_F1.jpg", 1, "fake", "FAKE"},
        {"photos/liveness_image_F2.jpg", 1, "fake", "FAKE"},
        {"photos/group_photo.jpg", 8, "fake", "MULTIPLE_FACE_FRAMED"},
        {"exif-orientation/Landscape_1.jpg", 0, NULL, NULL},
    };
    for (size_t p = 0; p < sizeof photos / sizeof photos[0]; ++p) {
        snprintf(path, sizeof path, "%s/%s", argv[3], photos[p].file);
        struct bytes photo = read_file(path);
        CHECK(photo.size > 0);
        void* image = f.from_encoded_image(photo.data, photo.size, &exception);
        void* context = f.context_create(&exception);
        f.copy(image, f.insert(context, "image", &exception), &exception);
        f.process(block, context, &exception);
        CHECK(exception == NULL);
        if (exception) {
            fprintf(stderr, "%s: %s\n", photos[p].file, exc_what(exception));
            destroy(exception);
            exception = NULL;
            continue;
        }
        void* objects = f.by_key(context, "objects", &exception);
        const uint64_t found = f.length(objects, &exception);
        CHECK(found == photos[p].faces);

        struct samples direct = {{NULL}, 0};
        capture(capturer, photo.data, (int32_t)photo.size, &direct, keep_samples, &exception);
        CHECK(exception == NULL && direct.count == found);
        int32_t verdict = 0;
        float score = 0;
        if (direct.count == 1) estimate(estimator, direct.items[0], &verdict, &score, &exception);
        CHECK(exception == NULL);
        if (found > 0) {
            void* liveness = f.by_key(f.by_index(objects, 0, &exception), "liveness", &exception);
            const char* value = f.get_str(f.by_key(liveness, "value", &exception), &exception);
            const double confidence = f.get_double(f.by_key(liveness, "confidence", &exception), &exception);
            const int has_info = f.contains(liveness, "info", &exception);
            const char* info = has_info ? f.get_str(f.by_key(liveness, "info", &exception), &exception) : NULL;
            CHECK(exception == NULL && strcmp(value, photos[p].value) == 0);
            CHECK((info == NULL) == (photos[p].info == NULL));
            if (info && photos[p].info) CHECK(strcmp(info, photos[p].info) == 0);
            CHECK(fabs(confidence - (double)score) <= 1e-6);
            if (found == 1) CHECK(verdict == (strcmp(value, "real") == 0 ? 1 : 2));
            if (p == 0) CHECK(confidence > 0.8);
            for (uint64_t i = 1; i < found; ++i)
                CHECK(!f.contains(f.by_index(objects, (int64_t)i, &exception), "liveness", &exception));
            printf("%s: %s %.6f%s%s\n", photos[p].file, value, confidence, info ? " " : "", info ? info : "");
        } else {
            printf("%s: no face\n", photos[p].file);
        }
        for (uint64_t i = 0; i < direct.count; ++i) destroy(direct.items[i]);
        f.context_destroy(context);
        f.context_destroy(image);
        free(photo.data);
    }
    destroy(estimator);
    destroy(capturer);
    f.destroy_block(block);
    f.context_destroy(config);
    destroy(service);
    printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
