/* The quality estimators (ISO networks, assessment trees, face quality) through the installed
 * library's C interface: made by the service from the configuration files of a test tree, they
 * grade the portrait's saved sample as the C++ estimators did (the tree's expected.txt); a null
 * output address gets its code and nothing is written. */
#include "c_check.h"

/* The symbols come back from resolve as untyped addresses, so the compiler cannot check these
   signatures: each must match the library's export exactly. The last void** is where a call leaves
   its exception. */
typedef void* (*ctor_fn)(const char*, const char*, const char*, void**);
typedef void* (*create_fn)(void*, const char*, void**);
typedef void* (*load_fn)(void*, void*, vultex_read_func, void**);
typedef void (*grades_fn)(void*, void*, int32_t*, int32_t*, int32_t*, int32_t*, void**);
typedef float (*score_fn)(void*, void*, void**);

/* The result is cut to size - 1 characters and still terminated, so an overlong path leads to a
   failed open rather than an overrun. */
static void path_in(char* out, size_t size, const char* folder, const char* name) {
    snprintf(out, size, "%s/%s", folder, name);
}

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s path/to/libvultex.so installation-prefix tree\n", argv[0]);
        return 2;
    }
    void* lib = open_library(argv[1]);
    if (!lib) return 1;
    ctor_fn make_service = (ctor_fn)resolve(lib, VULTEX_FN_NAME(VultexService_constructor2));
    create_fn create_quality = (create_fn)resolve(lib, VULTEX_FN_NAME(VultexService_createQualityEstimator));
    create_fn create_face_quality = (create_fn)resolve(lib, VULTEX_FN_NAME(VultexService_createFaceQualityEstimator));
    load_fn load = (load_fn)resolve(lib, VULTEX_FN_NAME(VultexService_loadRawSample));
    grades_fn grade = (grades_fn)resolve(lib, VULTEX_FN_NAME(QualityEstimator_estimateQuality));
    score_fn score = (score_fn)resolve(lib, VULTEX_FN_NAME(FaceQualityEstimator_estimateQuality));
    /* Stops before any resolved pointer is called. */
    if (failed) return 1;

    char path[4096];
    /* The comma operator completes path before fopen reads it. */
    FILE* expected_file = (path_in(path, sizeof path, argv[3], "expected.txt"), fopen(path, "r"));
    int32_t expected[4], expected_trees[4];
    float expected_score = 0;
    /* The first line holds lighting, noise, blur, flare and the score. The score was written with
       std::hexfloat, and %a reads it back bit for bit, which the == comparison below relies on. */
    CHECK(expected_file && fscanf(expected_file, "%d %d %d %d %a", &expected[0], &expected[1], &expected[2],
                                  &expected[3], &expected_score) == 5);
    /* The second line holds the assessment trees' four grades; %d skips the newline left by the
       first read. */
    CHECK(expected_file && fscanf(expected_file, "%d %d %d %d", &expected_trees[0], &expected_trees[1],
                                  &expected_trees[2], &expected_trees[3]) == 4);
    if (expected_file) fclose(expected_file);

    void* exception = NULL;
    /* The service is configured from the installation, the estimators below from the test tree. */
    path_in(path, sizeof path, argv[2], "conf/vultex");
    void* service = make_service(path, NULL, NULL, &exception);
    CHECK(service && code_of(exception) == 0);
    path_in(path, sizeof path, argv[3], "conf/vultex/iso.yml");
    void* quality = create_quality(service, path, &exception);
    CHECK(quality && code_of(exception) == 0);
    /* The same function makes both estimators; the configuration file decides which, here with
       quality_impl_name the_one instead of the_iso. */
    path_in(path, sizeof path, argv[3], "conf/vultex/trees.yml");
    void* trees = create_quality(service, path, &exception);
    CHECK(trees && code_of(exception) == 0);
    path_in(path, sizeof path, argv[3], "conf/vultex/face_quality.yml");
    void* face_quality = create_face_quality(service, path, &exception);
    CHECK(face_quality && code_of(exception) == 0);
    path_in(path, sizeof path, argv[3], "portrait.sample");
    struct bytes saved = read_file(path);
    /* quality_tree.cpp also graded the sample loaded from this file, so both sides start from the
       same saved bytes. */
    void* sample = load(service, &saved, read_bytes, &exception);
    CHECK(sample && code_of(exception) == 0);

    if (quality && face_quality && sample) {
        /* A value still at -1 shows an output that was not written. */
        int32_t got[4] = {-1, -1, -1, -1};
        grade(quality, sample, &got[0], &got[1], &got[2], &got[3], &exception);
        CHECK(code_of(exception) == 0);
        for (int i = 0; i < 4; ++i) CHECK(got[i] == expected[i]);
        CHECK(score(face_quality, sample, &exception) == expected_score);
        CHECK(code_of(exception) == 0);
        int32_t by_trees[4] = {-1, -1, -1, -1};
        if (trees) grade(trees, sample, &by_trees[0], &by_trees[1], &by_trees[2], &by_trees[3], &exception);
        CHECK(code_of(exception) == 0);
        /* If trees is null the -1 values stay and fail the range of 1 to 5. */
        for (int i = 0; i < 4; ++i) CHECK(by_trees[i] == expected_trees[i] && by_trees[i] >= 1 && by_trees[i] <= 5);
        CHECK(code_of(exception) == 0);

        /* Each output address null in turn. */
        const uint32_t codes[4] = {0xa3b48c4au, 0x6bcefab3u, 0x6dd451b2u, 0xc12776e4u};
        /* With null_output 2 the call gets &out[0], &out[1], NULL and &out[3], and must report
           codes[2], 0x6dd451b2. */
        for (int null_output = 0; null_output < 4; ++null_output) {
            int32_t out[4] = {-1, -1, -1, -1};
            int32_t* addresses[4] = {&out[0], &out[1], &out[2], &out[3]};
            addresses[null_output] = NULL;
            grade(quality, sample, addresses[0], addresses[1], addresses[2], addresses[3], &exception);
            CHECK(code_of(exception) == codes[null_output]);
            /* The three valid outputs must stay at -1 too, so a null address has to be found
               before the first grade is stored. */
            for (int i = 0; i < 4; ++i) CHECK(out[i] == -1);
        }
    }
    /* The service is released after the objects made through it. */
    destroy(sample);
    destroy(face_quality);
    destroy(trees);
    destroy(quality);
    destroy(service);
    free(saved.data);
    printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
