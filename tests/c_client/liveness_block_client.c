/* The liveness block over the object interface through the installed library: LIVENESS_ESTIMATOR
 * "2d_additional_check" made by the service on the shared liveness photos, the group photo and a
 * landscape without a face, its verdicts and scores against the same capturer and 2D liveness
 * estimator called directly; then on the faces of a caller's chain of blocks, which it keeps. */
#include <math.h>

#include "block_functions.h"

/* One signature serves both createCapturerE and createLiveness2DEstimatorE: the service, the
   configuration file, the number of overrides, then parallel arrays of override names and values.
   The capturer is made with one override, the estimator with none and NULL arrays. */
typedef void* (*make_component_fn)(void*, const char*, int32_t, const char* const*, const double*, void**);
typedef void (*capture_encoded_fn)(void*, const void*, int32_t, void*, vultex_samples_func, void**);
typedef void (*estimate_fn)(void*, void*, int32_t*, float*, void**);

/* What one direct capture handed over. count is the number the library reported, while items takes
   at most 16 pointers; the fullest photo of the table is expected to give 8. */
struct samples {
    void* items[16];
    uint64_t count;
};

/* Callback of the direct capture; result is the struct samples the caller passed along. The count
   is assigned, not added up, so it reflects the last call of the callback. The samples stay alive
   after it returns, and main destroys them once the photo is checked. */
static void keep_samples(void* result, void** items, uint64_t count) {
    struct samples* s = (struct samples*)result;
    s->count = count;
    for (uint64_t i = 0; i < count && i < 16; ++i) s->items[i] = items[i];
}

typedef void (*erase_fn)(void*, const char*, void**);

/* A block of the service from the unit, the modification and an integer key (NULL: none). */
static void* chain_block(struct block_functions* f, void* service, const char* unit, const char* modification,
                         const char* key, int64_t value) {
    void* exception = NULL;
    void* config = f->context_create(&exception);
    f->put_str(f->insert(config, "unit_type", &exception), unit, &exception);
    f->put_str(f->insert(config, "modification", &exception), modification, &exception);
    if (key) f->put_long(f->insert(config, key, &exception), value, &exception);
    void* block = f->create_block(service, config, &exception);
    /* One exception slot runs through the whole configuration, so this check also catches a
       failure left there by an earlier insert or put. */
    CHECK(block != NULL && exception == NULL);
    if (exception) fprintf(stderr, "no %s %s block: %s\n", unit, modification, exc_what(exception));
    /* The configuration goes while the block lives on, so a chain block has to work without it
       from here. main does it the other way round and keeps its config until its block is
       destroyed. */
    f->context_destroy(config);
    return block;
}

/* The caller's faces: "uld" at precision level 3, "mesh", age and gender on the photo, the caller's
 * own "my_track_id" on every face, and before them a face of the caller's where the photo has
 * none. The block writes "liveness" into each of the caller's faces it found (`value` and `info`,
 * NULL for none) and nothing else: with "liveness" taken out again the objects are as they came,
 * every object, key and order. */
static void check_caller_faces(struct block_functions* f, void* lib, void* service, void* block, const char* path,
                               uint64_t faces, const char* value, const char* info) {
    /* Resolved before anything is made, so a missing export ends the check with nothing to
       release. */
    erase_fn erase = (erase_fn)resolve(lib, "QELContext_erase");
    if (!erase) return;
    /* The blocks run in this order over one Context, each seeing what the earlier ones wrote: the
       detector comes first because the others work on the faces it puts into "objects". */
    void* chain[4] = {chain_block(f, service, "FACE_DETECTOR", "uld", "precision_level", 3),
                      chain_block(f, service, "FACE_FITTER", "mesh", NULL, 0),
                      chain_block(f, service, "AGE_ESTIMATOR", "light", NULL, 0),
                      chain_block(f, service, "GENDER_ESTIMATOR", "light", NULL, 0)};
    void* exception = NULL;
    struct bytes photo = read_file(path);
    CHECK(photo.size > 0);
    void* found = f->from_encoded_image(photo.data, photo.size, &exception);
    void* detected = f->context_create(&exception);
    /* The photo is copied into the Context, and found stays alive because it is copied again below
       into the Context under test. */
    f->copy(found, f->insert(detected, "image", &exception), &exception);
    for (int b = 0; b < 4; ++b) f->process(chain[b], detected, &exception);
    CHECK(exception == NULL);
    if (exception) {
        fprintf(stderr, "%s: %s\n", path, exc_what(exception));
        return;
    }
    /* This is a view into detected, not a Context to destroy by itself, so detected has to live
       until the faces have been pushed into the other list. */
    void* faces_found = f->by_key(detected, "objects", &exception);
    CHECK(f->length(faces_found, &exception) == faces);

    void* context = f->context_create(&exception);
    f->copy(found, f->insert(context, "image", &exception), &exception);
    void* objects = f->insert(context, "objects", &exception);
    void* nobody = f->context_create(&exception);
    f->put_str(f->insert(nobody, "class", &exception), "face", &exception);
    void* corner = f->context_create(&exception);
    /* One number Context is rewritten between the pushes, giving the box 0, 0, 0.02, 0.02. This
       counts on push_back taking the value as it stands at the call; were the element shared, all
       four numbers would end as 0.02. */
    for (int i = 0; i < 4; ++i) {
        f->put_double(corner, i < 2 ? 0.0 : 0.02, &exception);
        f->push_back(f->insert(nobody, "bbox", &exception), corner, &exception);
    }
    /* The face that is not in the photo goes in first, so it has index 0 and the detected faces
       move to 1 through faces. The checks after the run rely on this shift. */
    f->push_back(objects, nobody, &exception);
    for (uint64_t i = 0; i < faces; ++i) {
        void* face = f->by_index(faces_found, (int64_t)i, &exception);
        /* The chain must really have left its results on each face, otherwise the later comparison
           would not show that the block preserves them. */
        CHECK(f->contains(face, "age", &exception) && f->contains(face, "gender", &exception) &&
              f->contains(face, "keypoints", &exception));
        /* The id is written before the push, so the pushed object carries it. Detected face 0 gets
           100 and lands at index 1, hence the 99 + i expected below. */
        f->put_long(f->insert(face, "my_track_id", &exception), 100 + (int64_t)i, &exception);
        f->push_back(objects, face, &exception);
    }
    /* The snapshot has to be taken between the last change by the caller and the run, as it is the
       reference for what the block must leave alone. */
    void* before = f->clone(context, &exception);
    f->process(block, context, &exception);
    CHECK(exception == NULL);
    if (exception) fprintf(stderr, "%s: %s\n", path, exc_what(exception));
    /* The faces and the extra one: the block may neither drop the face it cannot find nor append
       faces of its own. For the group photo this is 9. */
    CHECK(f->length(objects, &exception) == faces + 1);
    CHECK(!f->contains(f->by_index(objects, 0, &exception), "liveness", &exception));
    for (uint64_t i = 1; i <= faces; ++i) {
        void* face = f->by_index(objects, (int64_t)i, &exception);
        /* The ids prove that the order held: index 1 must still carry 100 and, with eight faces,
           index 8 must carry 107. */
        CHECK(f->get_long(f->by_key(face, "my_track_id", &exception), &exception) == 99 + (int64_t)i);
        if (!f->contains(face, "liveness", &exception)) {
            /* A missing verdict is counted as a failure, and the rest is skipped because it would
               read entries that are not there. */
            CHECK(0);
            continue;
        }
        void* liveness = f->by_key(face, "liveness", &exception);
        CHECK(strcmp(f->get_str(f->by_key(liveness, "value", &exception), &exception), value) == 0);
        CHECK(f->contains(liveness, "info", &exception) == (info != NULL));
        if (info) CHECK(strcmp(f->get_str(f->by_key(liveness, "info", &exception), &exception), info) == 0);
        /* Taken out so that the face can be compared with the snapshot, which was made before any
           verdict existed. */
        erase(face, "liveness", &exception);
    }
    /* The two entries are "image" and "objects". The comparison that follows covers only
       "objects", so a stray key at the top of the Context would show up here alone. */
    CHECK(exception == NULL && f->length(context, &exception) == 2);
    CHECK(f->compare(objects, f->by_key(before, "objects", &exception), &exception) == 1 && exception == NULL);
    printf("%s, the caller's %llu faces: %s%s%s\n", path, (unsigned long long)faces, value, info ? " " : "",
           info ? info : "");
    f->context_destroy(before);
    f->context_destroy(corner);
    f->context_destroy(nobody);
    f->context_destroy(context);
    f->context_destroy(detected);
    f->context_destroy(found);
    free(photo.data);
    for (int b = 0; b < 4; ++b) f->destroy_block(chain[b]);
}

/* "image" of a Context becomes the photo at `path` (the Context's own copy). */
static void put_photo(struct block_functions* f, void* context, const char* path) {
    void* exception = NULL;
    struct bytes photo = read_file(path);
    CHECK(photo.size > 0);
    void* image = f->from_encoded_image(photo.data, photo.size, &exception);
    /* The entry is filled from a Context of its own, which is why both the decoded image and the
       file's bytes can be released below. On a Context that already has an "image" this replaces
       it, which the second run of the next-photo check needs. */
    f->copy(image, f->insert(context, "image", &exception), &exception);
    CHECK(exception == NULL);
    f->context_destroy(image);
    free(photo.data);
}

/* A run on the next photo of one Context answers as a run on a fresh Context does: the block
 * judges the face of liveness_image_T1 "real"; the caller puts another photo into "image" and runs
 * the block again, "objects" as the block left it. The face it wrote is its own, none of the
 * caller's, so the new photo's faces and verdict replace it (F1 and F2 "fake", the group photo's
 * faces "MULTIPLE_FACE_FRAMED"). */
static void check_next_photo_as_on_a_fresh_context(struct block_functions* f, void* block, const char* folder) {
    static const char* const others[] = {"photos/liveness_image_F1.jpg", "photos/liveness_image_F2.jpg",
                                         "photos/group_photo.jpg"};
    char path[2048];
    /* Each photo gets a new Context with its own first run on T1, so no result depends on the
       photos tried before it in the list. */
    for (size_t o = 0; o < sizeof others / sizeof others[0]; ++o) {
        void* exception = NULL;
        void* context = f->context_create(&exception);
        snprintf(path, sizeof path, "%s/photos/liveness_image_T1.jpg", folder);
        put_photo(f, context, path);
        f->process(block, context, &exception);
        CHECK(exception == NULL);
        void* objects = f->by_key(context, "objects", &exception);
        /* The first run must leave exactly one object with the verdict "real"; this is the
           leftover state the second run has to replace. */
        CHECK(exception == NULL && f->length(objects, &exception) == 1);
        void* liveness = f->by_key(f->by_index(objects, 0, &exception), "liveness", &exception);
        CHECK(exception == NULL && strcmp(f->get_str(f->by_key(liveness, "value", &exception), &exception), "real") == 0);

        snprintf(path, sizeof path, "%s/%s", folder, others[o]);
        put_photo(f, context, path);
        f->process(block, context, &exception);
        CHECK(exception == NULL);
        if (exception) fprintf(stderr, "%s: %s\n", others[o], exc_what(exception));
        /* The reference: the same photo and the same block, but no objects from an earlier run. */
        void* fresh = f->context_create(&exception);
        put_photo(f, fresh, path);
        f->process(block, fresh, &exception);
        CHECK(exception == NULL);
        /* Whole Contexts are compared, scores and boxes included, and 1 means equal. If the T1
           face stayed beside the one of F1, the reused Context would hold two objects against one
           and the comparison would fail. */
        const int32_t same = f->compare(context, fresh, &exception);
        CHECK(exception == NULL && same == 1);
        liveness = f->by_key(f->by_index(f->by_key(context, "objects", &exception), 0, &exception), "liveness", &exception);
        CHECK(exception == NULL);
        printf("liveness_image_T1.jpg then %s: %s%s\n", others[o],
               exception ? "no verdict" : f->get_str(f->by_key(liveness, "value", &exception), &exception),
               same == 1 ? ", as on a fresh Context" : ", not as on a fresh Context");
        f->context_destroy(fresh);
        f->context_destroy(context);
    }
}

int main(int argc, char** argv) {
    void* lib = NULL;
    struct block_functions f = {0};
    /* argv[2] is the installation prefix the configuration files are read from, argv[3] the shared
       data folder with the photos. */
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
    /* The single override is handed over by the addresses of key and zero, which serve as arrays
       of length one. */
    const char* key = "downscale_rawsamples_to_preferred_size";
    const double zero = 0;
    snprintf(path, sizeof path, "%s/conf/vultex/common_capturer_uld_fda.xml", argv[2]);
    void* capturer = make_capturer(service, path, 1, &key, &zero, &exception);
    snprintf(path, sizeof path, "%s/conf/vultex/liveness_2d_estimator_v3.xml", argv[2]);
    void* estimator = make_estimator(service, path, 0, NULL, NULL, &exception);
    CHECK(capturer && estimator && exception == NULL);
    if (!capturer || !estimator) return 1;

    /* The landscape expects no faces, so its verdict and info are NULL: with nothing found the run
       goes to the "no face" branch and does not read them. */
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
            /* The exception is released and the slot cleared, so that one failing photo does not
               make the checks of the next ones fail. */
            destroy(exception);
            exception = NULL;
            continue;
        }
        void* objects = f.by_key(context, "objects", &exception);
        const uint64_t found = f.length(objects, &exception);
        CHECK(found == photos[p].faces);

        struct samples direct = {{NULL}, 0};
        /* The direct route gets the encoded file itself, not the decoded image Context, and has to
           find as many faces as the block did. */
        capture(capturer, photo.data, (int32_t)photo.size, &direct, keep_samples, &exception);
        CHECK(exception == NULL && direct.count == found);
        int32_t verdict = 0;
        float score = 0;
        /* The estimator is asked only when there is exactly one face. For the group photo it is
           not called and score stays 0, so the confidence check below then requires the block to
           report 0 as well. */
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
            /* The block gives a double and the estimator a float, so they are compared with a
               small tolerance instead of for equality. */
            CHECK(fabs(confidence - (double)score) <= 1e-6);
            /* The estimator's 1 goes with the block's "real" and its 2 with "fake"; with several
               faces there is no direct verdict to compare. */
            if (found == 1) CHECK(verdict == (strcmp(value, "real") == 0 ? 1 : 2));
            if (p == 0) CHECK(confidence > 0.8);
            /* On faces the block finds itself, only the first object carries the verdict. This
               differs from faces the caller supplies, where check_caller_faces expects one on
               each. */
            for (uint64_t i = 1; i < found; ++i)
                CHECK(!f.contains(f.by_index(objects, (int64_t)i, &exception), "liveness", &exception));
            printf("%s: %s %.6f%s%s\n", photos[p].file, value, confidence, info ? " " : "", info ? info : "");
        } else {
            printf("%s: no face\n", photos[p].file);
        }
        /* The callback kept these samples without releasing them, so this is where they are
           destroyed. */
        for (uint64_t i = 0; i < direct.count; ++i) destroy(direct.items[i]);
        f.context_destroy(context);
        f.context_destroy(image);
        free(photo.data);
    }
    snprintf(path, sizeof path, "%s/photos/group_photo.jpg", argv[3]);
    /* The same block serves these checks after the whole table, so a result that depended on an
       earlier photo would show here. */
    check_caller_faces(&f, lib, service, block, path, 8, "fake", "MULTIPLE_FACE_FRAMED");
    snprintf(path, sizeof path, "%s/photos/liveness_image_T1.jpg", argv[3]);
    check_caller_faces(&f, lib, service, block, path, 1, "real", NULL);
    check_next_photo_as_on_a_fresh_context(&f, block, argv[3]);
    /* Everything made from the service goes before the service itself, and the block before the
       configuration it was made from. */
    destroy(estimator);
    destroy(capturer);
    f.destroy_block(block);
    f.context_destroy(config);
    destroy(service);
    printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
