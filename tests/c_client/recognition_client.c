/* The installed "method6" through the C interface on the 400 ORL faces, one sample per image
 * from a capturer file of the static face at the ORL face box with the mesh fitter:
 * identification (gallery image 1 of each person, images 2-10 as queries, k = 1), verification
 * of the people s21-s40 (all genuine and impostor pairs, verifyMatch_v2) against the ROC
 * table's points, the descriptor's norm, and "method6v5" measuring the same distances.
 * recognition_client LIB PREFIX ORL_DIR */
#include <math.h>

#include "c_check.h"

/* Loads the library at run time, resolves its exported C functions by name and drives them through
   a table of typed pointers. main writes a capturer configuration, creates a service and from it a
   capturer and two recognizers, then turns the faces into templates that the later measurements
   share. Results come back through output arrays, callbacks and an exception slot that report
   empties between calls. A missed expectation is counted and the run goes on, except where later
   steps need the result; the final count decides the exit status. */
typedef void* (*ctor_fn)(const char*, const char*, const char*, void**);
typedef void* (*create_capturer_fn)(void*, const char*, int32_t, const char* const*, const double*, void**);
typedef void (*capture_encoded_fn)(void*, const void*, int32_t, void*, vultex_samples_func, void**);
typedef void* (*create_recognizer_fn)(void*, const char*, int32_t, const char* const*, const double*, int32_t, int32_t,
                                      int32_t, void**);
typedef void* (*processing_fn)(void*, void*, void**);
typedef void (*verify_v2_fn)(void*, void*, void*, double*, double*, double*, double*, void**);
typedef void* (*create_index_fn)(void*, uint64_t, void* const*, int32_t, void**);
typedef void (*search_v2_fn)(void*, int32_t, int32_t, void* const*, void*, uint64_t, int64_t*, float*, float*, float*,
                             float*, void**);
typedef void (*roc_v2_fn)(void*, double, double*, double*, double*, double*, void**);
typedef void (*template_save_fn)(void*, void*, vultex_write_func, void**);

#define PEOPLE 40
#define IMAGES 10
#define FACES (PEOPLE * IMAGES)

/* main fills this table by position, so a field that moves needs its resolve call moved with it. */
struct exports {
    ctor_fn ctor;
    create_capturer_fn create_capturer;
    capture_encoded_fn capture;
    create_recognizer_fn create_recognizer;
    processing_fn processing;
    verify_v2_fn verify;
    create_index_fn create_index;
    search_v2_fn search;
    roc_v2_fn by_far;
    template_save_fn save;
};

/* What keep_one hands back through the untyped result pointer: the number of samples and the first
   of them, which the receiver must destroy. It starts as {0, NULL}, so a callback that never runs
   reads as no sample. */
struct one_sample {
    int count;
    void* sample;
};

/* Takes over the samples it is given: the first goes to the caller through result, the others are
   destroyed here. count keeps the full number, so with 3 samples one survives and the count == 1
   check in make_templates still fails. */
static void keep_one(void* result, void** samples, uint64_t count) {
    struct one_sample* s = (struct one_sample*)result;
    s->count = (int)count;
    for (uint64_t i = 0; i < count; ++i) {
        if (i == 0)
            s->sample = samples[0];
        else
            destroy(samples[i]);
    }
}

/* Prints and releases a reported error, leaving the slot empty for the next call. */
static void report(void** exception, const char* what) {
    /* An empty slot means nothing was reported, so callers can run this after a call without
       testing first. */
    if (!*exception) return;
    fprintf(stderr, "  %s: %s\n", what, exc_what(*exception));
    destroy(*exception);
    *exception = NULL;
}

/* The templates of every ORL face, person by person, by recognizer r from face first[r] on;
 * null entries where a step failed or that were not made. */
static void make_templates(const struct exports* e, void* capturer, void* const* recognizers, const int* first,
                           int recognizer_count, const char* orl, void* templates[][FACES]) {
    char path[4096];
    /* One running index stands for person and image: f = 213 gives 213 / 10 + 1 = 22 and 213 % 10
       + 1 = 4, so s22/4.pgm. main relies on the same layout when it compares f / IMAGES. */
    for (int f = 0; f < FACES; ++f) {
        snprintf(path, sizeof path, "%s/s%d/%d.pgm", orl, f / IMAGES + 1, f % IMAGES + 1);
        struct bytes image = read_file(path);
        CHECK(image.size > 0);
        struct one_sample s = {0, NULL};
        void* exception = NULL;
        e->capture(capturer, image.data, (int32_t)image.size, &s, keep_one, &exception);
        report(&exception, path);
        CHECK(s.count == 1);
        for (int r = 0; r < recognizer_count; ++r) {
            templates[r][f] = NULL;
            /* Leaves the entry NULL without counting a failure, since this recognizer was not
               asked for the face. */
            if (f < first[r]) continue;
            templates[r][f] = s.sample ? e->processing(recognizers[r], s.sample, &exception) : NULL;
            report(&exception, "processing");
            CHECK(templates[r][f] != NULL);
        }
        /* Destroyed after the recognizer loop because the recognizers share this one sample. */
        destroy(s.sample);
        free(image.data);
    }
}

static int compare_doubles(const void* a, const void* b) {
    const double x = *(const double*)a, y = *(const double*)b;
    /* Gives -1, 0 or 1 from two comparisons. Returning the difference as an int would turn 0.3
       into 0 and make unequal distances look equal to qsort. */
    return (x > y) - (x < y);
}

static int count_at_or_below(const double* sorted, int n, double threshold) {
    /* Stops at the first larger value, so the array must be in ascending order. Values equal to
       the threshold count: {0.1, 0.2, 0.2, 0.5} with 0.2 gives 3. */
    int k = 0;
    while (k < n && sorted[k] <= threshold) ++k;
    return k;
}

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s LIB PREFIX ORL_DIR\n", argv[0]);
        return 2;
    }
    void* lib = open_library(argv[1]);
    if (!lib) return 1;
    const struct exports e = {
        (ctor_fn)resolve(lib, VULTEX_FN_NAME(VultexService_constructor2)),
        (create_capturer_fn)resolve(lib, VULTEX_FN_NAME(VultexService_createCapturerE)),
        (capture_encoded_fn)resolve(lib, VULTEX_FN_NAME(Capturer_capture_encoded_image)),
        (create_recognizer_fn)resolve(lib, VULTEX_FN_NAME(VultexService_createRecognizer2)),
        (processing_fn)resolve(lib, VULTEX_FN_NAME(Recognizer_processing)),
        (verify_v2_fn)resolve(lib, VULTEX_FN_NAME(Recognizer_verifyMatch_v2)),
        (create_index_fn)resolve(lib, VULTEX_FN_NAME(Recognizer_createIndex)),
        (search_v2_fn)resolve(lib, VULTEX_FN_NAME(Recognizer_search_v2)),
        (roc_v2_fn)resolve(lib, VULTEX_FN_NAME(Recognizer_getROCCurvePointByFAR_v2)),
        (template_save_fn)resolve(lib, VULTEX_FN_NAME(Template_save)),
    };
    /* Stops before any resolved pointer is called if the lookups counted a failure. */
    if (failed) return 1;

    char conf_dir[2048], path[4096];
    snprintf(conf_dir, sizeof conf_dir, "%s/conf/vultex", argv[2]);
    /* Without the descriptor package the tree has no recognition part: skipped (77), or
     * failed when the run requires the fetched data. */
    snprintf(path, sizeof path, "%s/method6_recognizer.xml", conf_dir);
    FILE* installed = fopen(path, "r");
    if (!installed) {
        const char* required = getenv("VULTEX_REQUIRE_TEST_DATA");
        fprintf(stderr, "%s is not installed (the build found no face descriptor package)\n", path);
        return required && strcmp(required, "1") == 0 ? 1 : 77;
    }
    fclose(installed);
    snprintf(path, sizeof path, "%s/recognition_client_orl.yml", conf_dir);
    FILE* capturer_file = fopen(path, "w");
    CHECK(capturer_file != NULL);
    if (!capturer_file) return 1;
    /* The box covers x 9 to 83 and y 11 to 101, which stays inside the 92 x 112 image. */
    fputs("%YAML:1.0\n---\ncapturer_impl_name: fld_capturer\ncapturer_type: frontal\ndetector_type: static_face\n"
          "image_width: 92\nimage_height: 112\nrect_x: 9\nrect_y: 11\nrect_width: 74\nrect_height: 90\n"
          "fitter_type: mesh\nmesh_file: share/vultex/models/fitter_mesh.bin\n",
          capturer_file);
    /* Closing flushes the buffered text, which must be on disk before create_capturer is given the
       path. */
    fclose(capturer_file);

    void* exception = NULL;
    void* service = e.ctor(conf_dir, NULL, NULL, &exception);
    report(&exception, "service");
    void* capturer = e.create_capturer(service, path, 0, NULL, NULL, &exception);
    report(&exception, "capturer");
    void* recognizers[2];
    const char* files[2] = {"method6_recognizer.xml", "method6v5_recognizer.xml"};
    for (int r = 0; r < 2; ++r) {
        snprintf(path, sizeof path, "%s/%s", conf_dir, files[r]);
        recognizers[r] = e.create_recognizer(service, path, 0, NULL, NULL, 1, 1, 0, &exception);
        report(&exception, files[r]);
        CHECK(recognizers[r] != NULL);
    }
    if (!service || !capturer || !recognizers[0] || !recognizers[1]) return 1;

    /* "method6v5" on the people s21-s40. */
    static void* templates[2][FACES];
    /* Face 200 is 20 people x 10 images, the first image of s21. The second recognizer therefore
       has NULL entries for faces 0 to 199, and the loops that use templates[1] must start at 200
       or test for NULL. */
    const int first[2] = {0, 200};
    make_templates(&e, capturer, recognizers, first, 2, argv[3], templates);
    /* The steps below pass the templates on without testing them, so one missing template ends the
       run here. */
    if (failed) return 1;
    void* const* t6 = templates[0];
    void* recognizer = recognizers[0];

    /* Identification: image 1 of each person is the gallery, images 2-10 the queries. */
    void* gallery[PEOPLE];
    void* queries[FACES - PEOPLE];
    int query_person[FACES - PEOPLE], q = 0;
    /* Gallery slot p holds person p, which is what lets a search position be read as a person.
       Face 13 is a query of person 1 (s2). Both arrays borrow their pointers; templates keeps the
       ownership. */
    for (int f = 0; f < FACES; ++f) {
        if (f % IMAGES == 0) {
            gallery[f / IMAGES] = t6[f];
        } else {
            query_person[q] = f / IMAGES;
            queries[q++] = t6[f];
        }
    }
    void* index = e.create_index(recognizer, PEOPLE, gallery, 4, &exception);
    report(&exception, "createIndex");
    CHECK(index != NULL);
    if (!index) return 1;
    /* One result per query is requested, so 360 entries are enough for each output; a larger k
       would need k times as many. */
    int64_t positions[FACES - PEOPLE];
    float distances[FACES - PEOPLE], fars[FACES - PEOPLE], frrs[FACES - PEOPLE], scores[FACES - PEOPLE];
    e.search(recognizer, 1, q, queries, index, 1, positions, distances, fars, frrs, scores, &exception);
    report(&exception, "search");
    int hits = 0;
    for (int i = 0; i < q; ++i) hits += positions[i] == query_person[i];
    const double rank1 = (double)hits / q;
    printf("method6 rank-1: %d of %d = %.4f\n", hits, q, rank1);
    /* With 360 queries this needs at least 350 hits: 350 / 360 is 0.972, 349 / 360 is 0.969. */
    CHECK(rank1 >= 0.97);
    destroy(index);

    /* Verification on s21-s40: every pair through verifyMatch_v2. */
    static double genuine[900], impostor[19000];
    int g = 0, im = 0, same_distances = 1;
    for (int a = 200; a < FACES; ++a) {
        /* Starting at a + 1 visits each unordered pair once and no face against itself: 200 x 199
           / 2 = 19900 pairs. */
        for (int b = a + 1; b < FACES; ++b) {
            /* d and d5 start at different values, so two calls that both leave their output
               untouched do not pass as equal distances. */
            double d = -1, far = -1, frr = -1, score = -1, d5 = -2;
            e.verify(recognizer, t6[a], t6[b], &d, &far, &frr, &score, &exception);
            report(&exception, "verify");
            e.verify(recognizers[1], templates[1][a], templates[1][b], &d5, &far, &frr, &score, &exception);
            report(&exception, "verify method6v5");
            /* The comparison is exact, with no tolerance, and one differing pair clears the flag
               for good. */
            same_distances = same_distances && d5 == d;
            if (a / IMAGES == b / IMAGES) {
                if (g < 900) genuine[g++] = d;
            } else if (im < 19000) {
                impostor[im++] = d;
            }
        }
    }
    /* 20 people with 10 x 9 / 2 = 45 pairs each give 900 genuine pairs, and the other 19000 are
       impostors. The bounds tests above keep the writes inside the arrays. */
    CHECK(g == 900 && im == 19000);
    CHECK(same_distances);
    /* Both the indexing by rank and count_at_or_below below depend on ascending order. */
    qsort(genuine, (size_t)g, sizeof(double), compare_doubles);
    qsort(impostor, (size_t)im, sizeof(double), compare_doubles);
    /* The 19th smallest impostor distance is the threshold: without ties it accepts 19 of 19000, a
       rate of 1e-3. Index 189 likewise accepts 190, a rate of 1e-2. */
    const double tar3 = (double)count_at_or_below(genuine, g, impostor[18]) / g;
    const double tar2 = (double)count_at_or_below(genuine, g, impostor[189]) / g;
    printf("method6 s21-s40: TAR %.4f at FAR 1e-3 (threshold %.4f), %.4f at FAR 1e-2 (threshold %.4f)\n", tar3,
           impostor[18], tar2, impostor[189]);
    CHECK(tar3 >= 0.97);
    CHECK(tar2 >= 0.99);

    /* The ROC table's points: the measured rates at their thresholds. */
    const double requested[2] = {1e-2, 1e-3};
    for (int k = 0; k < 2; ++k) {
        double d = -1, far = -1, frr = -1, score = -1;
        e.by_far(recognizer, requested[k], &d, &far, &frr, &score, &exception);
        report(&exception, "getROCCurvePointByFAR_v2");
        const double measured_far = (double)count_at_or_below(impostor, im, d) / im;
        /* Genuine pairs above the threshold are the rejected ones, so the rate is one minus the
           accepted share: 882 accepted of 900 gives 0.02. */
        const double measured_frr = 1.0 - (double)count_at_or_below(genuine, g, d) / g;
        printf("method6 ROC point for FAR %g: threshold %.4f, FRR %.4f; measured FAR %.5f, FRR %.4f\n", requested[k], d,
               frr, measured_far, measured_frr);
        /* Allows twice the requested rate plus five pairs: about 43 impostors for 1e-3 and 385 for
           1e-2. The fixed part keeps a few chance pairs from deciding the result at the small
           rate. */
        CHECK(measured_far <= 2 * requested[k] + 5.0 / im);
        CHECK(fabs(measured_frr - frr) <= 0.05);
    }

    /* The descriptor's norm: the saved templates' 128 floats after the begin label. */
    double norms = 0;
    for (int f = 0; f < FACES; ++f) {
        struct bytes saved = {NULL, 0, 0};
        e.save(t6[f], &saved, write_bytes, &exception);
        report(&exception, "save");
        /* 4 bytes of label and 128 x 4 bytes of floats make 516; the last 4 of the 520 bytes are
           not read here. */
        CHECK(saved.size == 520);
        float values[128];
        if (saved.size == 520) memcpy(values, saved.data + 4, sizeof values);
        double sum = 0;
        for (int i = 0; i < 128; ++i) sum += (double)values[i] * values[i];
        norms += sqrt(sum);
        free(saved.data);
    }
    printf("method6 mean descriptor norm on ORL: %.4f\n", norms / FACES);
    CHECK(norms / FACES >= 1.3 && norms / FACES <= 1.6);

    for (int r = 0; r < 2; ++r) {
        /* The NULL test is needed for the second recognizer, whose first 200 entries were never
           made. */
        for (int f = 0; f < FACES; ++f)
            if (templates[r][f]) destroy(templates[r][f]);
        destroy(recognizers[r]);
    }
    destroy(capturer);
    destroy(service);
    printf("%d checks passed, %d failed\n", passed, failed);
    return failed ? 1 : 0;
}
