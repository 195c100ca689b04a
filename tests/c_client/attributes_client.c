/* The age-and-gender and emotions estimators through the installed library's C interface: the
 * installed configuration files on the portrait's face from the installed default capturer.
 * The emotions file is checked when it is installed (with the emotion analyser). */
#include "c_check.h"

/* Runs one portrait through the library's C functions and checks the age, gender and emotion
   results. main resolves the entry points, builds a service, makes a capturer from it and takes a
   single sample, which the estimator sections then share; without a sample they are skipped.
   Library calls report errors through a trailing void** address. main uses one exception variable
   for them, so it has to be NULL again before the next check reads it. Check results gather in
   counters that decide the exit status. */
typedef void* (*ctor_fn)(const char*, const char*, const char*, void**);
typedef void* (*create_capturer_fn)(void*, const char*, int32_t, const char* const*, const double*, void**);
typedef void (*capture_encoded_fn)(void*, const void*, int32_t, void*, vultex_samples_func, void**);
typedef void* (*create_fn)(void*, const char*, void**);
typedef void (*age_gender_fn)(void*, void*, int32_t*, int32_t*, float*, void**);
typedef int32_t (*emotions_fn)(void*, void*, void*, vultex_write_func, void**);

/* Keeps the first sample of a capture (the caller frees it) and frees the others. */
static void keep_first_sample(void* result, void** samples, uint64_t count) {
    /* With a count of 0 the loop leaves *result untouched, so the caller's initial NULL means that
       no sample was delivered. */
    for (uint64_t i = 0; i < count; ++i) {
        if (i == 0)
            *(void**)result = samples[0];
        else
            destroy(samples[i]);
    }
}

/* Joins the directory and file name, calls the given creation function and counts one check. The
   result can be NULL, so callers test it before use; otherwise the caller destroys it. */
static void* create_from(create_fn create, void* service, const char* conf_dir, const char* name) {
    char path[4096];
    snprintf(path, sizeof path, "%s/%s", conf_dir, name);
    void* exception = NULL;
    void* object = create(service, path, &exception);
    CHECK(object != NULL && exception == NULL);
    /* The message has to be printed before the exception is destroyed on the next line. */
    if (exception) fprintf(stderr, "  %s: %s\n", name, exc_what(exception));
    destroy(exception);
    return object;
}

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s path/to/libvultex.so installation-prefix portrait.jpg\n", argv[0]);
        return 2;
    }
    void* lib = open_library(argv[1]);
    if (!lib) return 1;
    ctor_fn make_service = (ctor_fn)resolve(lib, VULTEX_FN_NAME(VultexService_constructor2));
    create_capturer_fn create_capturer = (create_capturer_fn)resolve(lib, VULTEX_FN_NAME(VultexService_createCapturerE));
    capture_encoded_fn capture = (capture_encoded_fn)resolve(lib, VULTEX_FN_NAME(Capturer_capture_encoded_image));
    create_fn create_age_gender = (create_fn)resolve(lib, VULTEX_FN_NAME(VultexService_createAgeGenderEstimator));
    create_fn create_emotions = (create_fn)resolve(lib, VULTEX_FN_NAME(VultexService_createEmotionsEstimator));
    age_gender_fn age_gender = (age_gender_fn)resolve(lib, VULTEX_FN_NAME(AgeGenderEstimator_estimateAgeGender));
    emotions_fn emotions = (emotions_fn)resolve(lib, VULTEX_FN_NAME(EmotionsEstimator_estimateEmotions));
    /* Stops before a function pointer that did not resolve could be called. */
    if (failed) return 1;

    char conf_dir[2048], path[4096];
    snprintf(conf_dir, sizeof conf_dir, "%s/conf/vultex", argv[2]);
    struct bytes portrait = read_file(argv[3]);
    void* exception = NULL;
    void* service = make_service(conf_dir, NULL, NULL, &exception);
    CHECK(service != NULL && exception == NULL);
    snprintf(path, sizeof path, "%s/common_capturer_uld_mesh.xml", conf_dir);
    void* capturer = create_capturer(service, path, 0, NULL, NULL, &exception);
    void* sample = NULL;
    /* The address of sample travels through the library as the callback's result argument, which
       is how keep_first_sample fills it. */
    if (capturer) capture(capturer, portrait.data, (int32_t)portrait.size, &sample, keep_first_sample, &exception);
    CHECK(sample != NULL && exception == NULL);
    destroy(exception);
    exception = NULL;

    const char* files[] = {"age_gender_estimator.xml", "age_gender_estimator_v2.xml"};
    for (int i = 0; i < 2 && sample; ++i) {
        void* estimator = create_from(create_age_gender, service, conf_dir, files[i]);
        if (!estimator) continue;
        /* -1 lies outside the accepted values, so a call that returns without writing its results
           fails the check below. */
        int32_t age = -1, gender = -1;
        float years = -1;
        age_gender(estimator, sample, &age, &gender, &years, &exception);
        CHECK(exception == NULL && gender == 0 && (age == 0 || age == 1));
        printf("%s: age class %d, %.1f years, gender %d\n", files[i], (int)age, years, (int)gender);
        /* Each null result address has its code; nothing is written to the others. */
        int32_t* const ages[] = {NULL, &age, &age};
        int32_t* const genders[] = {&gender, NULL, &gender};
        float* const years_out[] = {&years, &years, NULL};
        /* Entry k of the four arrays belongs together: k = 1 passes &age, NULL and &years, expects
           0xb3e85f06, and all three variables must still be -1 afterwards. */
        const uint32_t codes[] = {0x4a7d2c91u, 0xb3e85f06u, 0x2f61d8adu};
        for (int k = 0; k < 3; ++k) {
            age = gender = -1;
            years = -1;
            age_gender(estimator, sample, ages[k], genders[k], years_out[k], &exception);
            CHECK(code_of(exception) == codes[k] && age == -1 && gender == -1 && years == -1);
            exception = NULL;
        }
        destroy(estimator);
    }

    snprintf(path, sizeof path, "%s/emotions_estimator.xml", conf_dir);
    /* Opening the file only probes for its presence; a missing emotions configuration is reported
       without counting as a failure. */
    FILE* installed = fopen(path, "r");
    if (installed && sample) {
        fclose(installed);
        void* estimator = create_from(create_emotions, service, conf_dir, "emotions_estimator.xml");
        if (estimator) {
            struct bytes out = {NULL, 0, 0};
            const int32_t count = emotions(estimator, sample, &out, write_bytes, &exception);
            /* Four records of a 4-byte integer and a 4-byte float make 32 bytes. */
            CHECK(exception == NULL && count == 4 && out.size == 4 * 8);
            float sum = 0;
            /* The size is tested again because a failed CHECK does not stop the run, and a short
               buffer must not be read as four records. */
            for (int i = 0; i < 4 && out.size == 4 * 8; ++i) {
                int32_t emotion;
                float confidence;
                read_bytes(&out, &emotion, 4);
                read_bytes(&out, &confidence, 4);
                CHECK(emotion >= 0 && emotion <= 3 && confidence >= 0 && confidence <= 1);
                printf("emotion %d: %.3f\n", (int)emotion, confidence);
                sum += confidence;
            }
            /* The four confidences should add up to 1; the 0.001 margin absorbs float rounding. If
               the loop was skipped, sum is still 0 and this check fails too. */
            CHECK(sum > 0.999f && sum < 1.001f);
            free(out.data);
            destroy(estimator);
        }
    } else {
        printf("no emotions estimator installed\n");
    }
    /* Objects go in the reverse order of their creation: sample, capturer, service. */
    destroy(sample);
    destroy(capturer);
    destroy(service);
    free(portrait.data);
    printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
