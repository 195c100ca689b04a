/* Runs processing blocks on a photo with an installed libvultex.so: face detection ("uld"), the
 * face fitter ("mesh"), age, gender and emotion estimation and the template extractor, one after
 * the other on one Context, then prints one line per face and writes <photo>_blocks.png with each
 * face's box, its named landmarks and a label. Given a second photo, it does the same there and
 * verifies the largest face of each photo against the other with the verification block.
 * Usage: blocks INSTALL_PREFIX PHOTO [SECOND_PHOTO]
 *
 * A block is made from a configuration Context ("unit_type", "modification", "version") and run on
 * a Context holding "image" (made here by QELContext_createFromEncodedImage); each block reads the
 * "objects" the blocks before it wrote and adds its keys to them. The image stays in the Context
 * as an NDARRAY: "shape" [rows, columns, channels] and "blob", the address of its bytes, which this
 * example reads to draw on. Boxes and landmarks are fractions of the image's width and height. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <stb_image_write.h>

#include "example_support.h"
#include "vultex/vultex.h"

typedef void* (*block_ctor)(void*, void*, void**);
typedef void (*block_run)(void*, void*, void**);
typedef void (*block_dtor)(void*);
typedef const char* (*block_error_text)(void*);
typedef void (*block_error_free)(void*);
typedef void* (*context_new)(void**);
typedef void* (*context_from_image)(const unsigned char*, uint64_t, void**);
typedef void (*context_free)(void*);
typedef void* (*context_member)(void*, const char*, void**);
typedef void* (*context_element)(void*, int64_t, void**);
typedef void (*context_copy)(void*, void*, void**);
typedef uint64_t (*context_length)(void*, void**);
typedef double (*context_double)(void*, void**);
typedef int64_t (*context_long)(void*, void**);
typedef const char* (*context_text)(void*, void**);
typedef unsigned char* (*context_data)(void*, void**);
typedef int32_t (*context_has)(void*, const char*, void**);
typedef void (*context_put_text)(void*, const char*, void**);
typedef void (*context_put_long)(void*, int64_t, void**);

/* The block and Context functions this example calls. */
static struct {
    block_ctor create;
    block_run run;
    block_dtor destroy;
    block_error_text message;
    block_error_free free_error;
    context_new make;
    context_from_image from_image;
    context_free release;
    context_member member, insert;
    context_element element;
    context_copy copy;
    context_length length;
    context_double number;
    context_long integer;
    context_text text;
    context_data data;
    context_has has;
    context_put_text put_text;
    context_put_long put_long;
} qel;

/* Resolves one function of `qel`; counts the missing ones. */
#define RESOLVE(field, type, name) (qel.field = (type)dlsym(lib, name), missing += !qel.field)

static int load_block_functions(void* lib) {
    int missing = 0;
    RESOLVE(create, block_ctor, VULTEX_FN_NAME(VultexService_ProcessingBlock_createProcessingBlock));
    RESOLVE(run, block_run, "QELProcessingBlock_processContext");
    RESOLVE(destroy, block_dtor, "QELProcessingBlock_destroy");
    RESOLVE(message, block_error_text, "QELException_getMessage");
    RESOLVE(free_error, block_error_free, "QELException_deleteException");
    RESOLVE(make, context_new, "QELContext_create");
    RESOLVE(from_image, context_from_image, "QELContext_createFromEncodedImage");
    RESOLVE(release, context_free, "QELContext_destroy");
    RESOLVE(member, context_member, "QELContext_getByKey");
    RESOLVE(insert, context_member, "QELContext_getOrInsertByKey");
    RESOLVE(element, context_element, "QELContext_getByIndex");
    RESOLVE(copy, context_copy, "QELContext_copy");
    RESOLVE(length, context_length, "QELContext_getLength");
    RESOLVE(number, context_double, "QELContext_getDouble");
    RESOLVE(integer, context_long, "QELContext_getLong");
    RESOLVE(text, context_text, "QELContext_getStr");
    RESOLVE(data, context_data, "QELContext_getDataPtr");
    RESOLVE(has, context_has, "QELContext_contains");
    RESOLVE(put_text, context_put_text, "QELContext_putStr");
    RESOLVE(put_long, context_put_long, "QELContext_putLong");
    if (missing) fprintf(stderr, "the library lacks %d of the block and Context functions\n", missing);
    return !missing;
}

/* Prints and frees a block function's error; true when there was one. */
static int block_failed(void* exception, const char* doing) {
    if (!exception) return 0;
    fprintf(stderr, "%s failed: %s\n", doing, qel.message(exception));
    qel.free_error(exception);
    return 1;
}

enum { kDetector, kFitter, kAge, kGender, kEmotion, kExtractor, kVerifier, kBlocks };

/* unit type, modification; every block here is version 1. */
static const char* const kUnits[kBlocks][2] = {
    {"FACE_DETECTOR", "uld"},        {"FACE_FITTER", "mesh"},       {"AGE_ESTIMATOR", "light"},
    {"GENDER_ESTIMATOR", "light"},   {"EMOTION_ESTIMATOR", "light"}, {"FACE_TEMPLATE_EXTRACTOR", "1000"},
    {"VERIFICATION_MODULE", "1000"}};

/* The block of kUnits[which]; the detector at its finest precision (level 3 of 1 to 3). */
static void* make_block(void* service, int which) {
    void* exception = NULL;
    void* config = qel.make(&exception);
    qel.put_text(qel.insert(config, "unit_type", &exception), kUnits[which][0], &exception);
    qel.put_text(qel.insert(config, "modification", &exception), kUnits[which][1], &exception);
    qel.put_long(qel.insert(config, "version", &exception), 1, &exception);
    if (which == kDetector) qel.put_long(qel.insert(config, "precision_level", &exception), 3, &exception);
    void* block = NULL;
    if (!block_failed(exception, "writing a block's configuration")) {
        block = qel.create(service, config, &exception);
        char doing[128];
        snprintf(doing, sizeof doing, "creating %s \"%s\"", kUnits[which][0], kUnits[which][1]);
        if (failed(exception, doing)) block = NULL;
    }
    qel.release(config);
    return block;
}

/* A number of a Context: a member, or an element of a member that is an array. */
static double number_at(void* context, const char* key, int64_t index) {
    void* exception = NULL;
    void* value = qel.member(context, key, &exception);
    if (index >= 0) value = qel.element(value, index, &exception);
    const double result = qel.number(value, &exception);
    return block_failed(exception, key) ? 0 : result;
}

/* The photo's Context after every block but the verification ran on it; null on failure. */
static void* analyse(void* const* blocks, const char* photo) {
    FILE* file = fopen(photo, "rb");
    if (!file) {
        perror(photo);
        return NULL;
    }
    fseek(file, 0, SEEK_END);
    const long size = ftell(file);
    fseek(file, 0, SEEK_SET);
    unsigned char* bytes = size > 0 ? malloc((size_t)size) : NULL;
    const int read = bytes && fread(bytes, 1, (size_t)size, file) == (size_t)size;
    fclose(file);
    void* exception = NULL;
    void* context = NULL;
    if (read) {
        void* image = qel.from_image(bytes, (uint64_t)size, &exception);
        if (!block_failed(exception, "decoding the photo")) {
            context = qel.make(&exception);
            qel.copy(image, qel.insert(context, "image", &exception), &exception);
            qel.release(image);
        }
    } else {
        fprintf(stderr, "cannot read %s\n", photo);
    }
    free(bytes);
    for (int which = kDetector; context && which < kVerifier; ++which) {
        if (!blocks[which]) continue;
        qel.run(blocks[which], context, &exception);
        if (block_failed(exception, kUnits[which][0])) {
            qel.release(context);
            context = NULL;
        }
    }
    return context;
}

static const unsigned char kGreen[3] = {0, 255, 0}, kRed[3] = {255, 0, 0};

static const char* const kNamedPoints[] = {"left_eye", "right_eye", "nose", "mouth_left", "mouth_right", "chin"};

/* One line and one drawing per face of the analysed Context. */
static void report_faces(void* context, struct picture* picture) {
    void* exception = NULL;
    void* objects = qel.has(context, "objects", &exception) ? qel.member(context, "objects", &exception) : NULL;
    const uint64_t count = objects ? qel.length(objects, &exception) : 0;
    for (uint64_t i = 0; i < count; ++i) {
        void* face = qel.element(objects, (int64_t)i, &exception);
        const int x = (int)(number_at(face, "bbox", 0) * picture->width + 0.5);
        const int y = (int)(number_at(face, "bbox", 1) * picture->height + 0.5);
        const int w = (int)(number_at(face, "bbox", 2) * picture->width + 0.5) - x;
        const int h = (int)(number_at(face, "bbox", 3) * picture->height + 0.5) - y;
        const int64_t age = qel.has(face, "age", &exception) ? qel.integer(qel.member(face, "age", &exception), &exception) : -1;
        const char* gender = qel.has(face, "gender", &exception) ? qel.text(qel.member(face, "gender", &exception), &exception) : "-";
        /* "emotions": every emotion with its confidence; the likeliest is shown */
        const char* emotion = "-";
        double emotion_confidence = 0;
        void* emotions = qel.has(face, "emotions", &exception) ? qel.member(face, "emotions", &exception) : NULL;
        for (uint64_t k = 0; emotions && k < qel.length(emotions, &exception); ++k) {
            void* entry = qel.element(emotions, (int64_t)k, &exception);
            if (number_at(entry, "confidence", -1) <= emotion_confidence) continue;
            emotion = qel.text(qel.member(entry, "emotion", &exception), &exception);
            emotion_confidence = number_at(entry, "confidence", -1);
        }
        if (block_failed(exception, "reading a face")) return;
        printf("face %llu: box %d %d %d %d confidence %.3f age %lld gender %s emotion %s %.2f\n", (unsigned long long)i,
               x, y, w, h, number_at(face, "confidence", -1), (long long)age, gender, emotion, emotion_confidence);
        draw_box(picture, x, y, w, h, kGreen);
        void* keypoints = qel.has(face, "keypoints", &exception) ? qel.member(face, "keypoints", &exception) : NULL;
        for (size_t k = 0; keypoints && k < sizeof kNamedPoints / sizeof *kNamedPoints; ++k) {
            void* point = qel.member(keypoints, kNamedPoints[k], &exception);
            draw_cross(picture, (float)(number_at(point, "proj", 0) * picture->width),
                       (float)(number_at(point, "proj", 1) * picture->height), kRed);
        }
        char label[64];
        snprintf(label, sizeof label, "%c %lld %s", gender[0], (long long)age, emotion);
        draw_text(picture, x, y - drawing_unit(picture), label, kGreen);
    }
}

/* The photo's pixels as an RGB picture to draw on, read from the Context's "image". */
static int picture_of(void* context, struct picture* picture) {
    void* exception = NULL;
    void* image = qel.member(context, "image", &exception);
    void* shape = qel.member(image, "shape", &exception);
    const int64_t rows = qel.integer(qel.element(shape, 0, &exception), &exception);
    const int64_t columns = qel.integer(qel.element(shape, 1, &exception), &exception);
    const int64_t channels = qel.integer(qel.element(shape, 2, &exception), &exception);
    const unsigned char* pixels = qel.data(qel.member(image, "blob", &exception), &exception);
    if (block_failed(exception, "reading the image") || !pixels || (channels != 1 && channels != 3)) return 0;
    picture->width = (int)columns;
    picture->height = (int)rows;
    picture->rgb = malloc((size_t)(rows * columns * 3));
    if (!picture->rgb) return 0;
    for (int64_t p = 0; p < rows * columns; ++p)
        for (int c = 0; c < 3; ++c) picture->rgb[3 * p + c] = pixels[channels * p + (channels == 3 ? c : 0)];
    return 1;
}

/* The face object of the Context with the largest box, or null. */
static void* largest_face(void* context) {
    void* exception = NULL;
    if (!qel.has(context, "objects", &exception)) return NULL;
    void* objects = qel.member(context, "objects", &exception);
    void* largest = NULL;
    double largest_area = -1;
    for (uint64_t i = 0; i < qel.length(objects, &exception); ++i) {
        void* face = qel.element(objects, (int64_t)i, &exception);
        const double area = (number_at(face, "bbox", 2) - number_at(face, "bbox", 0)) *
                            (number_at(face, "bbox", 3) - number_at(face, "bbox", 1));
        if (area > largest_area) {
            largest = face;
            largest_area = area;
        }
    }
    return largest;
}

/* Verifies the largest faces of two analysed photos: distance, false-accept rate and score. */
static int verify(void* verifier, void* first, void* second) {
    void* a = largest_face(first);
    void* b = largest_face(second);
    if (!a || !b) {
        fprintf(stderr, "verification needs a face in each photo\n");
        return 0;
    }
    void* exception = NULL;
    void* pair = qel.make(&exception);
    qel.copy(qel.member(a, "face_template", &exception), qel.insert(pair, "template1", &exception), &exception);
    qel.copy(qel.member(b, "face_template", &exception), qel.insert(pair, "template2", &exception), &exception);
    qel.run(verifier, pair, &exception);
    const int ok = !block_failed(exception, "verification");
    if (ok) {
        void* result = qel.member(pair, "result", &exception);
        printf("verification: distance %.3f far %.2g score %.3f\n", number_at(result, "distance", -1),
               number_at(result, "far", -1), number_at(result, "score", -1));
    }
    qel.release(pair);
    return ok;
}

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4) {
        fprintf(stderr, "usage: %s INSTALL_PREFIX PHOTO [SECOND_PHOTO]\n", argv[0]);
        return 2;
    }
    char path[4096], conf_dir[4096];
    if (!join_path(path, sizeof path, argv[1], "lib/libvultex.so") ||
        !join_path(conf_dir, sizeof conf_dir, argv[1], "conf/vultex"))
        return 2;
    void* lib = open_library(path);
    if (!lib || !load_block_functions(lib)) return 1;
    void* exception = NULL;
    void* service = base.create_service(conf_dir, NULL, NULL, &exception);
    if (failed(exception, "service creation")) return 1;

    int status = 1;
    void* blocks[kBlocks] = {NULL};
    void* contexts[2] = {NULL, NULL};
    for (int which = 0; which < kBlocks; ++which) {
        blocks[which] = make_block(service, which);
        /* The emotion network is made from a fetched graph: without it the faces get no emotion. */
        if (!blocks[which] && which != kEmotion) goto release;
    }
    for (int k = 0; k < argc - 2; ++k) {
        if (!(contexts[k] = analyse(blocks, argv[2 + k]))) goto release;
        struct picture picture = {NULL, 0, 0};
        if (!picture_of(contexts[k], &picture)) goto release;
        printf("%s:\n", argv[2 + k]);
        report_faces(contexts[k], &picture);
        char output[4096];
        output_name(argv[2 + k], "_blocks.png", output, sizeof output);
        const int written = stbi_write_png(output, picture.width, picture.height, 3, picture.rgb, picture.width * 3);
        free(picture.rgb);
        if (!written) {
            fprintf(stderr, "cannot write %s\n", output);
            goto release;
        }
        printf("wrote %s\n", output);
    }
    status = contexts[1] && !verify(blocks[kVerifier], contexts[0], contexts[1]);

release:
    for (int k = 0; k < 2; ++k)
        if (contexts[k]) qel.release(contexts[k]);
    for (int which = 0; which < kBlocks; ++which) qel.destroy(blocks[which]);
    base.destroy(service);
    return status;
}
