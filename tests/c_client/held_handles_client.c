/* Handles a C caller keeps across block runs, through the installed library on the portrait:
 *   refused: for each block of the table that reads a Context (detectors, fitters, estimators,
 *            the eye and liveness blocks, the template extractor), a run refused (an image of a
 *            type no block reads, a second face box with a corner that is no finite number, or a
 *            second face without "keypoints") leaves the Context equal to a clone taken before,
 *            no face with part of a result, and every handle taken before ("image", its "dtype"
 *            and "blob", "objects", each object, its "bbox" and a coordinate, its "pose" and
 *            "yaw") reads its value after and still writes the caller's tree; put right through
 *            those handles, the next run succeeds, writes the row's result into both faces, and
 *            "objects" is still the handle the caller holds;
 *   buffers: an image whose "blob" holds bytes of allocDataPtr is read by "uld" as the same image
 *            with a blob of its own, and is refused (naming "blob") once those bytes are freed. */
#include <math.h>

#include "block_functions.h"

typedef unsigned char* (*alloc_fn)(void*, uint64_t, void**);
typedef unsigned char* (*data_ptr_fn)(void*, void**);
typedef void (*free_data_fn)(void*, void**);
typedef void (*erase_fn)(void*, const char*, void**);

static struct block_functions f;
static alloc_fn alloc_data;
static data_ptr_fn get_data;
static free_data_fn free_data;
static erase_fn erase;

/* The portrait's face as fractions of the image: x1, y1, x2, y2. */
static const double face_box[4] = {0.36, 0.25, 0.66, 0.75};

/* SPOIL_IMAGE: "dtype" int16_t; SPOIL_SECOND_BOX: the second face's x2 infinite; SPOIL_SECOND_KEYPOINTS:
 * the faces fitted by "mesh", the second's "keypoints" then taken away. */
enum spoil { SPOIL_IMAGE, SPOIL_SECOND_BOX, SPOIL_SECOND_KEYPOINTS };

static const struct {
    const char* unit;
    const char* modification;
    int64_t version; /* 0: the factory's */
    enum spoil spoil;
    const char* result; /* the key a successful run writes into each face; NULL: none to check */
} blocks[] = {
    {"FACE_DETECTOR", "uld", 0, SPOIL_IMAGE, NULL},
    {"FACE_DETECTOR", "ssyv", 0, SPOIL_IMAGE, NULL},
    {"OBJECT_DETECTOR", "ssyv", 0, SPOIL_IMAGE, NULL},
    {"FACE_DETECTOR", "plain", 0, SPOIL_IMAGE, NULL},
    {"FACE_DETECTOR", "cascade", 0, SPOIL_IMAGE, NULL},
    {"FACE_FITTER", "mesh", 0, SPOIL_SECOND_BOX, "keypoints"},
    {"FACE_FITTER", "fda", 0, SPOIL_SECOND_BOX, "keypoints"},
    {"AGE_ESTIMATOR", "light", 1, SPOIL_SECOND_BOX, "age"},
    {"AGE_ESTIMATOR", "light", 2, SPOIL_SECOND_KEYPOINTS, "age"},
    {"GENDER_ESTIMATOR", "light", 1, SPOIL_SECOND_BOX, "gender"},
    {"GENDER_ESTIMATOR", "light", 2, SPOIL_SECOND_KEYPOINTS, "gender"},
    {"GENDER_ESTIMATOR", "light", 3, SPOIL_SECOND_KEYPOINTS, "gender"},
    {"EMOTION_ESTIMATOR", "light", 1, SPOIL_SECOND_BOX, "emotions"},
    {"MASK_ESTIMATOR", "light", 1, SPOIL_SECOND_BOX, "has_medical_mask"},
    {"MASK_ESTIMATOR", "light", 2, SPOIL_SECOND_KEYPOINTS, "has_medical_mask"},
    {"GLASSES_ESTIMATOR", "anyglasses", 1, SPOIL_SECOND_BOX, "glasses"},
    {"EYE_OPENNESS_ESTIMATOR", "light", 1, SPOIL_SECOND_KEYPOINTS, "is_left_eye_open"},
    {"LIVENESS_ESTIMATOR", "2d_additional_check", 1, SPOIL_IMAGE, NULL},
    {"FACE_TEMPLATE_EXTRACTOR", "1000", 1, SPOIL_SECOND_BOX, "face_template"},
};

/* The block of the table's row `b`; a cascade runs "ssyv", then "uld". */
static void* make_block(void* service, size_t b, void** config) {
    void* e = NULL;
    *config = f.context_create(&e);
    f.put_str(f.insert(*config, "unit_type", &e), blocks[b].unit, &e);
    f.put_str(f.insert(*config, "modification", &e), blocks[b].modification, &e);
    if (blocks[b].version) f.put_long(f.insert(*config, "version", &e), blocks[b].version, &e);
    if (strcmp(blocks[b].modification, "cascade") == 0) {
        void* chain = f.insert(*config, "face_detectors", &e);
        void* entry = f.context_create(&e);
        const char* const members[] = {"ssyv", "uld"};
        for (int k = 0; k < 2; ++k) {
            f.put_str(f.insert(entry, "modification", &e), members[k], &e);
            f.push_back(chain, entry, &e);
        }
        f.context_destroy(entry);
    }
    void* block = f.create_block(service, *config, &e);
    CHECK(block != NULL && e == NULL);
    if (e) fprintf(stderr, "no %s %s block: %s\n", blocks[b].unit, blocks[b].modification, f.message(e));
    code_of(e);
    return block;
}

static void put_box(void* bbox, const double* box) {
    void* e = NULL;
    for (int k = 0; k < 4; ++k) f.put_double(f.by_index(bbox, k, &e), box[k], &e);
    CHECK(e == NULL);
}

/* A face object {"class": "face", "bbox": box, "confidence": 0.9, "pose": {"yaw": 5}} appended to
 * `objects`. */
static void add_face(void* objects, const double* box) {
    void* e = NULL;
    void* object = f.context_create(&e);
    void* bbox = f.insert(object, "bbox", &e);
    void* value = f.context_create(&e);
    for (int k = 0; k < 4; ++k) {
        f.put_double(value, box[k], &e);
        f.push_back(bbox, value, &e);
    }
    f.put_str(f.insert(object, "class", &e), "face", &e);
    f.put_double(f.insert(object, "confidence", &e), 0.9, &e);
    f.put_double(f.insert(f.insert(object, "pose", &e), "yaw", &e), 5.0, &e);
    f.push_back(objects, object, &e);
    f.context_destroy(value);
    f.context_destroy(object);
    CHECK(e == NULL);
}

/* The handles a caller took before a run, and the yaws they read then. */
struct held {
    void *image, *dtype, *blob, *objects, *first, *bbox, *x1, *second, *second_bbox, *yaw, *second_yaw;
    const unsigned char* pixels;
    double yaws[2];
};

static struct held take_handles(void* context) {
    void* e = NULL;
    struct held h;
    h.image = f.by_key(context, "image", &e);
    h.dtype = f.by_key(h.image, "dtype", &e);
    h.blob = f.by_key(h.image, "blob", &e);
    h.objects = f.by_key(context, "objects", &e);
    h.first = f.by_index(h.objects, 0, &e);
    h.bbox = f.by_key(h.first, "bbox", &e);
    h.x1 = f.by_index(h.bbox, 0, &e);
    h.second = f.by_index(h.objects, 1, &e);
    h.second_bbox = f.by_key(h.second, "bbox", &e);
    h.yaw = f.by_key(f.by_key(h.first, "pose", &e), "yaw", &e);
    h.second_yaw = f.by_key(f.by_key(h.second, "pose", &e), "yaw", &e);
    h.yaws[0] = f.get_double(h.yaw, &e);
    h.yaws[1] = f.get_double(h.second_yaw, &e);
    h.pixels = get_data(h.blob, &e);
    CHECK(e == NULL && h.pixels != NULL);
    return h;
}

/* Each held handle reads what the caller left there, and names the Context the tree holds. */
static void check_held(void* context, const struct held* h, const char* dtype, const char* what) {
    void* e = NULL;
    const int before = failed;
    const char* type = f.get_str(h->dtype, &e);
    CHECK(type != NULL && strcmp(type, dtype) == 0 && e == NULL);
    CHECK(get_data(h->blob, &e) == h->pixels && e == NULL);
    CHECK(f.length(f.by_key(h->image, "shape", &e), &e) == 3 && e == NULL);
    CHECK(f.length(h->objects, &e) == 2 && e == NULL);
    CHECK(f.get_double(h->x1, &e) == face_box[0] && e == NULL);
    CHECK(f.length(h->bbox, &e) == 4 && e == NULL);
    CHECK(f.get_double(f.by_key(h->first, "confidence", &e), &e) == 0.9 && e == NULL);
    CHECK(f.length(h->second_bbox, &e) == 4 && e == NULL);
    CHECK(f.get_double(h->yaw, &e) == h->yaws[0] && f.get_double(h->second_yaw, &e) == h->yaws[1] && e == NULL);
    /* The handles name the caller's own Contexts: lookups from the root give them again. */
    void* objects = f.by_key(context, "objects", &e);
    CHECK(objects == h->objects && f.by_index(objects, 0, &e) == h->first && f.by_key(context, "image", &e) == h->image);
    CHECK(f.by_index(f.by_key(h->first, "bbox", &e), 0, &e) == h->x1 && e == NULL);
    CHECK(f.by_key(f.by_key(f.by_index(objects, 1, &e), "pose", &e), "yaw", &e) == h->second_yaw && e == NULL);
    /* And they write it. */
    f.put_double(h->yaw, h->yaws[0] + 1, &e);
    CHECK(f.get_double(f.by_key(f.by_key(h->first, "pose", &e), "yaw", &e), &e) == h->yaws[0] + 1 && e == NULL);
    f.put_double(h->yaw, h->yaws[0], &e);
    code_of(e);
    if (failed != before) fprintf(stderr, "  after %s\n", what);
}

/* The Context of the portrait with two faces on the box, fitted by `fitter` when given. */
static void* two_faces(void* image, void* fitter) {
    void* e = NULL;
    void* context = f.context_create(&e);
    f.copy(image, f.insert(context, "image", &e), &e);
    void* objects = f.insert(context, "objects", &e);
    add_face(objects, face_box);
    add_face(objects, face_box);
    if (fitter) f.process(fitter, context, &e);
    CHECK(e == NULL);
    code_of(e);
    return context;
}

static void refused_runs_keep_handles(void* service, const char* photo_path) {
    struct bytes photo = read_file(photo_path);
    void* e = NULL;
    void* image = f.from_encoded_image(photo.data, photo.size, &e);
    CHECK(image != NULL && e == NULL);
    void* fitter_config = NULL;
    void* fitter = create_named_block(&f, service, "FACE_FITTER", "mesh", &fitter_config);
    const double infinite[4] = {face_box[0], face_box[1], INFINITY, face_box[3]};
    for (size_t b = 0; b < sizeof blocks / sizeof blocks[0]; ++b) {
        const enum spoil spoil = blocks[b].spoil;
        char what[96];
        snprintf(what, sizeof what, "%s %s %d", blocks[b].unit, blocks[b].modification, (int)blocks[b].version);
        void* config = NULL;
        void* block = make_block(service, b, &config);
        if (!block) continue;
        void* context = two_faces(image, spoil == SPOIL_SECOND_KEYPOINTS ? fitter : NULL);
        struct held h = take_handles(context);
        void* keypoints = NULL;
        if (spoil == SPOIL_IMAGE) f.put_str(h.dtype, "int16_t", &e);
        if (spoil == SPOIL_SECOND_BOX) put_box(h.second_bbox, infinite);
        if (spoil == SPOIL_SECOND_KEYPOINTS) {
            keypoints = f.clone(f.by_key(h.second, "keypoints", &e), &e);
            erase(h.second, "keypoints", &e);
        }
        void* before = f.clone(context, &e);
        CHECK(e == NULL);

        f.process(block, context, &e);
        CHECK(e != NULL);
        if (e) printf("%s refused: 0x%08x %s\n", what, (unsigned)f.error_code(e), f.message(e));
        f.delete_exception(e);
        e = NULL;
        CHECK(f.compare(context, before, &e) == 1 && e == NULL);
        check_held(context, &h, spoil == SPOIL_IMAGE ? "int16_t" : "uint8_t", what);

        /* Writes through the held handles reach the caller's tree; put right, the next run is taken. */
        f.put_double(h.x1, face_box[0], &e);
        if (spoil == SPOIL_IMAGE) f.put_str(h.dtype, "uint8_t", &e);
        if (spoil == SPOIL_SECOND_BOX) put_box(h.second_bbox, face_box);
        if (spoil == SPOIL_SECOND_KEYPOINTS) f.copy(keypoints, f.insert(h.second, "keypoints", &e), &e);
        f.process(block, context, &e);
        CHECK(e == NULL);
        if (e) fprintf(stderr, "%s after the fix: %s\n", what, f.message(e));
        code_of(e);
        e = NULL;
        CHECK(f.by_key(context, "objects", &e) == h.objects && f.by_key(context, "image", &e) == h.image);
        CHECK(f.length(h.objects, &e) >= 1 && e == NULL);
        if (blocks[b].result)
            CHECK(f.contains(h.first, blocks[b].result, &e) == 1 && f.contains(h.second, blocks[b].result, &e) == 1 &&
                  e == NULL);

        if (keypoints) f.context_destroy(keypoints);
        f.context_destroy(before);
        f.context_destroy(context);
        f.destroy_block(block);
        f.context_destroy(config);
    }
    f.destroy_block(fitter);
    f.context_destroy(fitter_config);
    f.context_destroy(image);
    free(photo.data);
}

/* The faces "uld" finds in `context`'s image, their first box in `box`. */
static uint64_t detect(void* detector, void* context, double* box) {
    void* e = NULL;
    f.process(detector, context, &e);
    CHECK(e == NULL);
    if (e) fprintf(stderr, "uld: %s\n", f.message(e));
    code_of(e);
    e = NULL;
    void* objects = f.by_key(context, "objects", &e);
    const uint64_t count = f.length(objects, &e);
    for (int k = 0; k < 4 && count > 0; ++k)
        box[k] = f.get_double(f.by_index(f.by_key(f.by_index(objects, 0, &e), "bbox", &e), k, &e), &e);
    CHECK(e == NULL);
    return count;
}

static void library_buffers_are_images(void* service, const char* photo_path) {
    struct bytes photo = read_file(photo_path);
    void* e = NULL;
    void* config = NULL;
    void* detector = create_named_block(&f, service, "FACE_DETECTOR", "uld", &config);
    void* shared = f.context_create(&e);
    void* image = f.from_encoded_image(photo.data, photo.size, &e);
    f.copy(image, f.insert(shared, "image", &e), &e);
    CHECK(e == NULL && detector != NULL);
    if (!detector) return;
    double expected[4] = {0, 0, 0, 0}, found[4] = {0, 0, 0, 0};
    const uint64_t faces = detect(detector, shared, expected);
    CHECK(faces == 1);

    /* The same image with its bytes in a buffer of allocDataPtr. */
    void* shape = f.by_key(image, "shape", &e);
    uint64_t bytes = 1;
    for (int k = 0; k < 3; ++k) bytes *= (uint64_t)f.get_long(f.by_index(shape, k, &e), &e);
    void* buffered = f.context_create(&e);
    void* buffered_image = f.insert(buffered, "image", &e);
    f.copy(image, buffered_image, &e);
    unsigned char* data = alloc_data(f.by_key(buffered_image, "blob", &e), bytes, &e);
    CHECK(data != NULL && e == NULL);
    if (!data) return;
    memcpy(data, get_data(f.by_key(image, "blob", &e), &e), bytes);
    CHECK(detect(detector, buffered, found) == faces);
    CHECK(memcmp(found, expected, sizeof found) == 0);

    /* Freed, the bytes are no image any more: refused, naming the key. */
    free_data(data, &e);
    CHECK(e == NULL);
    f.process(detector, buffered, &e);
    CHECK(e != NULL && strstr(f.message(e), "\"blob\"") != NULL);
    if (e) printf("freed buffer: 0x%08x %s\n", (unsigned)f.error_code(e), f.message(e));
    f.delete_exception(e);
    e = NULL;

    f.context_destroy(buffered);
    f.context_destroy(shared);
    f.context_destroy(image);
    f.destroy_block(detector);
    f.context_destroy(config);
    free(photo.data);
}

int main(int argc, char** argv) {
    void* lib = NULL;
    void* service = start_block_client(argc, argv, "portrait.jpg", &lib, &f);
    if (!service) return 1;
    alloc_data = (alloc_fn)resolve(lib, "QELContext_allocDataPtr");
    get_data = (data_ptr_fn)resolve(lib, "QELContext_getDataPtr");
    free_data = (free_data_fn)resolve(lib, "QELContext_freePtr");
    erase = (erase_fn)resolve(lib, "QELContext_erase");
    if (failed) return 1;
    refused_runs_keep_handles(service, argv[3]);
    library_buffers_are_images(service, argv[3]);
    destroy(service);
    printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
