/* The estimation blocks through the installed library's C functions: the age and gender blocks
 * made by createProcessingBlock from the installed files, run on the portrait's hand-marked face
 * box, the mask block there and the eye block on the marked eyes, the glasses block on the box; after a run the Context holds the caller's keys and the results only (no working key); a
 * failed run leaves "image" and "objects" as the caller gave them; a unit whose model file the
 * installation lacks is refused at creation with the missing-model code. */
#include <math.h>

#include "block_functions.h"
#include "support/portrait_eyes.h"

typedef void* (*ctor_fn)(const char*, const char*, const char*, void**);

static struct block_functions f;

/* Appends `count` doubles to the array `target`. */
static void push_doubles(void* target, const double* values, int count) {
    void* exception = NULL;
    for (int k = 0; k < count; ++k) {
        void* value = f.context_create(&exception);
        f.put_double(value, values[k], &exception);
        f.push_back(target, value, &exception);
        f.context_destroy(value);
    }
}

/* Whether the map's member names are exactly `expected` (in any order), none a working key. */
static int has_keys(void* map, const char* const* expected, uint64_t count) {
    void* exception = NULL;
    uint64_t n = 0;
    char** names = f.get_keys(map, &n, &exception);
    int same = exception == NULL && n == count;
    for (uint64_t i = 0; same && i < n; ++i) {
        int found = 0;
        for (uint64_t k = 0; k < count; ++k) found = found || strcmp(names[i], expected[k]) == 0;
        same = same && found && strchr(names[i], '@') == NULL;
    }
    f.free_text((char*)names);
    return same;
}

static void* block_of(void* service, const char* unit, const char* modification, int64_t version, void** exception) {
    void* config = f.context_create(exception);
    f.put_str(f.insert(config, "unit_type", exception), unit, exception);
    f.put_str(f.insert(config, "modification", exception), modification, exception);
    f.put_long(f.insert(config, "version", exception), version, exception);
    void* block = f.create_block(service, config, exception);
    f.context_destroy(config);
    return block;
}

/* The double at object[key][leaf], or at object[key] when `leaf` is null. */
static double leaf_double(void* object, const char* key, const char* leaf, void** exception) {
    void* member = f.by_key(object, key, exception);
    return f.get_double(leaf ? f.by_key(member, leaf, exception) : member, exception);
}

static int32_t leaf_bool(void* object, const char* key, const char* leaf, void** exception) {
    return f.get_bool(f.by_key(f.by_key(object, key, exception), leaf, exception), exception);
}

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s path/to/libvultex.so installation-prefix portrait.jpg\n", argv[0]);
        return 2;
    }
    void* lib = open_library(argv[1]);
    if (!lib || !resolve_block_functions(lib, &f)) return 1;
    ctor_fn make_service = (ctor_fn)resolve(lib, VULTEX_FN_NAME(VultexService_constructor2));
    if (failed) return 1;

    char conf_dir[2048];
    snprintf(conf_dir, sizeof conf_dir, "%s/conf/vultex", argv[2]);
    void* exception = NULL;
    void* service = make_service(conf_dir, NULL, NULL, &exception);
    CHECK(service != NULL && exception == NULL);
    struct bytes portrait = read_file(argv[3]);

    /* The portrait as the caller's Context: its image and one face object with a box around the
     * hand-marked eyes (fractions of the image). */
    void* image = f.from_encoded_image(portrait.data, portrait.size, &exception);
    CHECK(image != NULL && exception == NULL);
    void* caller = f.context_create(&exception);
    f.copy(image, f.insert(caller, "image", &exception), &exception);
    f.context_destroy(image);
    void* shape = f.by_key(f.by_key(caller, "image", &exception), "shape", &exception);
    const double height = (double)f.get_long(f.by_index(shape, 0, &exception), &exception);
    const double width = (double)f.get_long(f.by_index(shape, 1, &exception), &exception);
    const double eyes = PORTRAIT_RIGHT_EYE_X - PORTRAIT_LEFT_EYE_X;
    const double box[4] = {(PORTRAIT_LEFT_EYE_X - 0.7 * eyes) / width, (PORTRAIT_LEFT_EYE_Y - 0.9 * eyes) / height,
                           (PORTRAIT_RIGHT_EYE_X + 0.7 * eyes) / width, (PORTRAIT_LEFT_EYE_Y + 1.7 * eyes) / height};
    void* face = f.context_create(&exception);
    push_doubles(f.insert(face, "bbox", &exception), box, 4);
    f.push_back(f.insert(caller, "objects", &exception), face, &exception);
    f.context_destroy(face);
    CHECK(exception == NULL);

    /* Age and gender: the results beside the caller's keys, nothing else. */
    static const char* const top[] = {"image", "objects"};
    static const char* const aged[] = {"bbox", "age"};
    static const char* const both[] = {"bbox", "age", "gender"};
    void* age = block_of(service, "AGE_ESTIMATOR", "light", 1, &exception);
    CHECK(age != NULL && exception == NULL);
    f.process(age, caller, &exception);
    if (exception) printf("age: %s\n", f.message(exception));  /* shown before the check fails */
    CHECK(exception == NULL);
    void* object = f.by_index(f.by_key(caller, "objects", &exception), 0, &exception);
    const int64_t years = f.get_long(f.by_key(object, "age", &exception), &exception);
    CHECK(exception == NULL && years > 10 && years < 90);
    CHECK(has_keys(caller, top, 2) && has_keys(object, aged, 2));
    void* gender = block_of(service, "GENDER_ESTIMATOR", "light", 1, &exception);
    CHECK(gender != NULL && exception == NULL);
    f.process(gender, caller, &exception);
    if (exception) printf("gender: %s\n", f.message(exception));
    CHECK(exception == NULL);
    object = f.by_index(f.by_key(caller, "objects", &exception), 0, &exception);
    const char* verdict = f.get_str(f.by_key(object, "gender", &exception), &exception);
    CHECK(exception == NULL && verdict != NULL && (strcmp(verdict, "MALE") == 0 || strcmp(verdict, "FEMALE") == 0));
    CHECK(has_keys(caller, top, 2) && has_keys(object, both, 3));
    printf("portrait: age %lld, %s\n", (long long)years, verdict ? verdict : "(none)");

    /* Version 2 cuts by key points the object lacks: the run fails, the Context stays whole. */
    void* by_points = block_of(service, "AGE_ESTIMATOR", "light", 2, &exception);
    CHECK(by_points != NULL && exception == NULL);
    f.process(by_points, caller, &exception);
    CHECK(exception != NULL);
    if (exception) printf("a face without key points: 0x%08x\n", (unsigned)f.error_code(exception));
    f.delete_exception(exception);
    exception = NULL;
    object = f.by_index(f.by_key(caller, "objects", &exception), 0, &exception);
    CHECK(exception == NULL && has_keys(caller, top, 2) && has_keys(object, both, 3));
    CHECK(f.length(f.by_key(object, "bbox", &exception), &exception) == 4 && exception == NULL);
    CHECK(f.length(f.by_key(f.by_key(caller, "image", &exception), "shape", &exception), &exception) == 3);

    /* The mask block: no mask on the portrait. The eye block on the hand-marked eyes: both open. */
    void* mask = block_of(service, "MASK_ESTIMATOR", "light", 1, &exception);
    CHECK(mask != NULL && exception == NULL);
    f.process(mask, caller, &exception);
    CHECK(exception == NULL);
    object = f.by_index(f.by_key(caller, "objects", &exception), 0, &exception);
    const double mask_score = leaf_double(object, "has_medical_mask", "confidence", &exception);
    CHECK(exception == NULL && mask_score <= 0.1 && leaf_bool(object, "has_medical_mask", "value", &exception) == 0);
    void* keypoints = f.insert(object, "keypoints", &exception);
    const double left_eye[2] = {PORTRAIT_LEFT_EYE_X / width, PORTRAIT_LEFT_EYE_Y / height};
    const double right_eye[2] = {PORTRAIT_RIGHT_EYE_X / width, PORTRAIT_RIGHT_EYE_Y / height};
    push_doubles(f.insert(f.insert(keypoints, "left_eye", &exception), "proj", &exception), left_eye, 2);
    push_doubles(f.insert(f.insert(keypoints, "right_eye", &exception), "proj", &exception), right_eye, 2);
    void* eye_block = block_of(service, "EYE_OPENNESS_ESTIMATOR", "light", 1, &exception);
    CHECK(eye_block != NULL && exception == NULL);
    f.process(eye_block, caller, &exception);
    if (exception) printf("eyes: %s\n", f.message(exception));
    CHECK(exception == NULL);
    object = f.by_index(f.by_key(caller, "objects", &exception), 0, &exception);
    static const char* const all[] = {"bbox", "age", "gender", "has_medical_mask", "keypoints", "is_left_eye_open",
                                      "is_right_eye_open"};
    CHECK(has_keys(caller, top, 2) && has_keys(object, all, 7));
    const double left_open = leaf_double(object, "is_left_eye_open", "confidence", &exception);
    const double right_open = leaf_double(object, "is_right_eye_open", "confidence", &exception);
    CHECK(exception == NULL && leaf_bool(object, "is_left_eye_open", "value", &exception) == 1);
    CHECK(leaf_bool(object, "is_right_eye_open", "value", &exception) == 1);
    printf("portrait: mask %.4f, eyes open %.3f %.3f\n", mask_score, left_open, right_open);

    /* The emotion block, when the installation holds its file (made from a fetched graph): seven
     * emotions in label order, "ANGRY" first, summing to 1. */
    void* emotion = block_of(service, "EMOTION_ESTIMATOR", "light", 1, &exception);
    const int emotions_ran = emotion != NULL;
    if (emotion == NULL) {
        CHECK(exception != NULL && code_of(exception) == 0x836504b4u);
        exception = NULL;
        printf("no emotion block file: skipped\n");
    } else {
        f.process(emotion, caller, &exception);
        CHECK(exception == NULL);
        object = f.by_index(f.by_key(caller, "objects", &exception), 0, &exception);
        void* list = f.by_key(object, "emotions", &exception);
        CHECK(exception == NULL && f.length(list, &exception) == 7);
        double sum = 0;
        for (int64_t k = 0; k < 7; ++k) sum += leaf_double(f.by_index(list, k, &exception), "confidence", NULL, &exception);
        CHECK(exception == NULL && sum > 0.999999 && sum < 1.000001);
        CHECK(strcmp(f.get_str(f.by_key(f.by_index(list, 0, &exception), "emotion", &exception), &exception), "ANGRY") == 0);
        f.destroy_block(emotion);
    }

    /* The glasses block: no glasses on the portrait; the object gains "roi_bbox" and "glasses". */
    void* glasses = block_of(service, "GLASSES_ESTIMATOR", "anyglasses", 1, &exception);
    CHECK(glasses != NULL && exception == NULL);
    f.process(glasses, caller, &exception);
    if (exception) printf("glasses: %s\n", f.message(exception));
    CHECK(exception == NULL);
    object = f.by_index(f.by_key(caller, "objects", &exception), 0, &exception);
    const double glasses_score = leaf_double(object, "glasses", "confidence", &exception);
    CHECK(exception == NULL && leaf_bool(object, "glasses", "value", &exception) == 0 && glasses_score < 0.78);
    CHECK(f.length(f.by_key(object, "roi_bbox", &exception), &exception) == 4 && exception == NULL);
    printf("portrait: glasses %.3f\n", glasses_score);

    /* The pose block, when the installation holds its file (made from a fetched network): the face
     * object has no "id", so the run fails and leaves the Context as it was. */
    void* pose = block_of(service, "HUMAN_POSE_ESTIMATOR", "heavy", 1, &exception);
    if (pose == NULL) {
        CHECK(exception != NULL && code_of(exception) == 0x836504b4u);
        exception = NULL;
        printf("no pose block file: skipped\n");
    } else {
        f.process(pose, caller, &exception);
        CHECK(exception != NULL);
        f.delete_exception(exception);
        exception = NULL;
        f.destroy_block(pose);
    }
    object = f.by_index(f.by_key(caller, "objects", &exception), 0, &exception);
    static const char* const with_glasses[] = {"bbox", "age", "gender", "has_medical_mask", "keypoints",
                                               "is_left_eye_open", "is_right_eye_open", "roi_bbox", "glasses",
                                               "emotions"};
    CHECK(exception == NULL && has_keys(caller, top, 2) && has_keys(object, with_glasses, emotions_ran ? 10 : 9));
    CHECK(f.length(f.by_key(f.by_key(caller, "image", &exception), "shape", &exception), &exception) == 3);

    /* A face no verdict can be made of: its box wholly outside the image (glasses), its left eye
     * not a number (eyes, and the age block that cuts by key points). Each run fails in words of
     * its own, none of the image library's or a bare lookup's, and the object stays as given. */
    void* odd = f.context_create(&exception);
    f.copy(f.by_key(caller, "image", &exception), f.insert(odd, "image", &exception), &exception);
    void* odd_face = f.context_create(&exception);
    const double off[4] = {3.0, 3.0, 3.5, 3.6}, not_a_number[2] = {NAN, 0.4}, mouth[2] = {0.5, 0.6};
    push_doubles(f.insert(odd_face, "bbox", &exception), off, 4);
    void* odd_points = f.insert(odd_face, "keypoints", &exception);
    push_doubles(f.insert(f.insert(odd_points, "left_eye", &exception), "proj", &exception), not_a_number, 2);
    push_doubles(f.insert(f.insert(odd_points, "right_eye", &exception), "proj", &exception), right_eye, 2);
    push_doubles(f.insert(f.insert(odd_points, "mouth", &exception), "proj", &exception), mouth, 2);
    f.push_back(f.insert(odd, "objects", &exception), odd_face, &exception);
    f.context_destroy(odd_face);
    CHECK(exception == NULL);
    static const char* const given[] = {"bbox", "keypoints"};
    void* const refusing[] = {glasses, eye_block, by_points};
    for (size_t i = 0; i < sizeof refusing / sizeof refusing[0]; ++i) {
        f.process(refusing[i], odd, &exception);
        CHECK(exception != NULL);
        if (!exception) continue;
        const char* text = f.message(exception);
        printf("a face off the image or without eyes: %s\n", text);
        CHECK(strstr(text, "matrix.cpp") == NULL && strstr(text, "cvtColor") == NULL && strstr(text, "map::at") == NULL &&
              strstr(text, "error code: 0x00000000") == NULL);
        f.delete_exception(exception);
        exception = NULL;
        CHECK(has_keys(f.by_index(f.by_key(odd, "objects", &exception), 0, &exception), given, 2));
    }
    f.context_destroy(odd);

    /* Units whose files this installation does not hold. */
    static const char* const missing[][2] = {{"GLASSES_ESTIMATOR", "sunglasses"},
                                             {"QUALITY_ASSESSMENT_ESTIMATOR", "estimation"}};
    for (size_t i = 0; i < sizeof missing / sizeof missing[0]; ++i) {
        void* none = block_of(service, missing[i][0], missing[i][1], 1, &exception);
        CHECK(none == NULL && exception != NULL && code_of(exception) == 0x836504b4u);
        exception = NULL;
    }

    f.destroy_block(glasses);
    f.destroy_block(eye_block);
    f.destroy_block(mask);
    f.destroy_block(by_points);
    f.destroy_block(gender);
    f.destroy_block(age);
    f.context_destroy(caller);
    destroy(service);
    free(portrait.data);
    printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
