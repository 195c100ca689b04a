/* The README's table of what ships, held to the installed tree: every configuration file the
 * installation put into conf/vultex (its manifest) has a row, and each row's component is
 * created through the installed library. A row that "ships its model" must be created; one that
 * "needs the caller's `FILE`" must fail naming that file, which the tree must not hold. Rows of
 * files other components read ("read by ...") are only checked for presence. Block rows name
 * their unit type, modification and versions; each version is made by the service's
 * createProcessingBlock. */
#include <sys/stat.h>

#include "block_functions.h"

typedef void* (*conf_ctor)(void*, const char*, void**);
typedef void* (*conf_ctor_overrides)(void*, const char*, int32_t, const char* const*, const double*, void**);
typedef void* (*recognizer_ctor)(void*, const char*, int32_t, const char* const*, const double*, int32_t, int32_t,
                                 int32_t, void**);
typedef void* (*worker_ctor)(void*, vultex_tracking_trampoline, vultex_template_created_trampoline,
                             vultex_match_found_trampoline, vultex_tracking_lost_trampoline, const char*, int32_t,
                             const char* const*, const double*, const char*, int32_t, int32_t, int32_t, void**);

static void no_event(void* err, void* vw, const void* data, int32_t a, void* const* b, void* const* c, int32_t d,
                     void* const* e, void* const* f) {
    (void)err, (void)vw, (void)data, (void)a, (void)b, (void)c, (void)d, (void)e, (void)f;
}
static void no_match(void* err, void* vw, const void* data, int32_t a, void* const* b, void* const* c, int32_t d,
                     void* const* e, void* const* f, int32_t g, void* const* h, void* const* i) {
    (void)err, (void)vw, (void)data, (void)a, (void)b, (void)c, (void)d, (void)e, (void)f, (void)g, (void)h, (void)i;
}

static void* lib;
static struct block_functions f;
static void* service;
static const char* prefix;

/* Creates the component a configuration file of `kind` makes; its error in `*exception`. */
static void* create_from_file(const char* kind, const char* path, void** exception) {
    static const struct {
        const char* kind;
        const char* export_name;
    } plain[] = {{"age and gender estimator", VULTEX_FN_NAME(VultexService_createAgeGenderEstimator)},
                 {"emotions estimator", VULTEX_FN_NAME(VultexService_createEmotionsEstimator)},
                 {"quality estimator", VULTEX_FN_NAME(VultexService_createQualityEstimator)},
                 {"face quality estimator", VULTEX_FN_NAME(VultexService_createFaceQualityEstimator)}},
      with_overrides[] = {{"capturer", VULTEX_FN_NAME(VultexService_createCapturerE)},
                          {"face attributes estimator", VULTEX_FN_NAME(VultexService_createFaceAttributesEstimator)},
                          {"depth liveness estimator", VULTEX_FN_NAME(VultexService_createDepthLivenessEstimatorE)},
                          {"infrared liveness estimator", VULTEX_FN_NAME(VultexService_createIRLivenessEstimatorE)},
                          {"2D liveness estimator", VULTEX_FN_NAME(VultexService_createLiveness2DEstimatorE)}};
    for (size_t i = 0; i < sizeof plain / sizeof *plain; ++i)
        if (strcmp(kind, plain[i].kind) == 0)
            return ((conf_ctor)resolve(lib, plain[i].export_name))(service, path, exception);
    for (size_t i = 0; i < sizeof with_overrides / sizeof *with_overrides; ++i)
        if (strcmp(kind, with_overrides[i].kind) == 0)
            return ((conf_ctor_overrides)resolve(lib, with_overrides[i].export_name))(service, path, 0, NULL, NULL,
                                                                                      exception);
    if (strcmp(kind, "recognizer") == 0)
        return ((recognizer_ctor)resolve(lib, VULTEX_FN_NAME(VultexService_createRecognizer2)))(service, path, 0, NULL,
                                                                                               NULL, 1, 1, 0, exception);
    if (strcmp(kind, "video worker") == 0) {
        char recognizer[2048];
        snprintf(recognizer, sizeof recognizer, "%s/conf/vultex/method6_recognizer.xml", prefix);
        return ((worker_ctor)resolve(lib, VULTEX_FN_NAME(VultexService_createVideoWorker)))(
            service, no_event, no_event, no_match, no_event, path, 0, NULL, NULL, recognizer, 1, 0, 0, exception);
    }
    fprintf(stderr, "unknown kind \"%s\" in the table\n", kind);
    ++failed;
    return NULL;
}

/* The block of a unit type, modification and version; its error in `*exception`. */
static void* create_block(const char* unit, const char* modification, long version, void** exception) {
    void* error = NULL;
    void* config = f.context_create(&error);
    f.put_str(f.insert(config, "unit_type", &error), unit, &error);
    f.put_str(f.insert(config, "modification", &error), modification, &error);
    f.put_long(f.insert(config, "version", &error), version, &error);
    CHECK(error == NULL);
    void* block = f.create_block(service, config, exception);
    f.context_destroy(config);
    return block;
}

/* The text between the first two backticks of `cell` into `out`; false when there is none. */
static int quoted(const char* cell, char* out, size_t size) {
    const char* open = strchr(cell, '`');
    const char* close = open ? strchr(open + 1, '`') : NULL;
    if (!close || (size_t)(close - open) > size) return 0;
    snprintf(out, size, "%.*s", (int)(close - open - 1), open + 1);
    return 1;
}

/* A row's verdict held to what its creation gave. */
static void check_row(const char* name, const char* status, void* made, void* exception, int* rows) {
    ++*rows;
    if (strncmp(status, "ships its model", 15) == 0) {
        if (!made) fprintf(stderr, "%s: the table says it ships its model, creating it failed: %s\n", name,
                           exception ? exc_what(exception) : "(no error)");
        CHECK(made != NULL);
        return;
    }
    char needed[1024];
    CHECK(strncmp(status, "needs the caller's", 18) == 0 && quoted(status, needed, sizeof needed));
    const char* base = strrchr(needed, '/') ? strrchr(needed, '/') + 1 : needed;
    const char* message = exception ? exc_what(exception) : "";
    if (made || !strstr(message, base))
        fprintf(stderr, "%s: the table says it needs %s; creating it gave %s\n", name, needed,
                made ? "a component" : message);
    CHECK(made == NULL && strstr(message, base) != NULL);
    char path[2048];
    struct stat st;
    snprintf(path, sizeof path, "%s/%s", prefix, needed);
    CHECK(stat(path, &st) != 0);
}

/* The configuration files the installation put into conf/vultex, relative to it ("a/b.xml"), as
 * its manifest lists them (files tests write there later are no part of it). */
static int conf_files(const char* manifest, char names[][256], int limit) {
    FILE* file = fopen(manifest, "r");
    if (!file) {
        fprintf(stderr, "cannot read %s\n", manifest);
        return 0;
    }
    int count = 0;
    char line[4096];
    while (fgets(line, sizeof line, file) && count < limit) {
        line[strcspn(line, "\n")] = 0;
        const char* at = strstr(line, "/conf/vultex/");
        if (at) snprintf(names[count++], 256, "%s", at + strlen("/conf/vultex/"));
    }
    fclose(file);
    return count;
}

int main(int argc, char** argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: %s path/to/libvultex.so installation-prefix README.md install_manifest.txt\n", argv[0]);
        return 2;
    }
    prefix = argv[2];
    lib = open_library(argv[1]);
    if (!lib || !resolve_block_functions(lib, &f)) return 1;
    service = open_block_service(lib, prefix);
    FILE* readme = fopen(argv[3], "r");
    if (!service || !readme) return 1;

    static char listed[512][256];
    int listed_count = 0, rows = 0, in_table = 0;
    char line[4096];
    while (fgets(line, sizeof line, readme)) {
        if (strstr(line, "<!-- shipped table: begin -->")) in_table = 1;
        if (strstr(line, "<!-- shipped table: end -->")) in_table = 0;
        if (!in_table || strncmp(line, "| `", 3) != 0) continue;
        /* the cells between the row's bars */
        char* cells[6];
        int n = 0;
        for (char* cell = strtok(line + 1, "|"); cell && n < 6; cell = strtok(NULL, "|")) {
            while (*cell == ' ') ++cell;
            cells[n++] = cell;
        }
        char first[256], second[256];
        void* exception = NULL;
        if (n == 4) { /* configuration file | what it makes | status */
            if (!quoted(cells[0], first, sizeof first)) continue;
            snprintf(listed[listed_count++ % 512], 256, "%s", first);
            char kind[256];
            snprintf(kind, sizeof kind, "%.*s", (int)strcspn(cells[1], "|"), cells[1]);
            while (kind[0] && kind[strlen(kind) - 1] == ' ') kind[strlen(kind) - 1] = 0;
            if (strncmp(kind, "read by", 7) == 0) continue;
            char path[2048];
            snprintf(path, sizeof path, "%s/conf/vultex/%s", prefix, first);
            void* made = create_from_file(kind, path, &exception);
            check_row(first, cells[2], made, exception, &rows);
            if (made) destroy(made);
            if (exception) destroy(exception);
        } else if (n == 5 && quoted(cells[0], first, sizeof first) && quoted(cells[1], second, sizeof second)) {
            /* unit type | modification | versions | status */
            for (char* version = strtok(cells[2], ", "); version; version = strtok(NULL, ", ")) {
                exception = NULL;
                void* block = create_block(first, second, strtol(version, NULL, 10), &exception);
                char name[600];
                snprintf(name, sizeof name, "%s %s %s", first, second, version);
                check_row(name, cells[3], block, exception, &rows);
                if (block) f.destroy_block(block);
                if (exception) destroy(exception);
            }
        }
    }
    fclose(readme);

    /* Every installed configuration file has its row. */
    static char installed[512][256];
    const int count = conf_files(argv[4], installed, 512);
    CHECK(count > 0);
    for (int i = 0; i < count; ++i) {
        int found = 0;
        for (int k = 0; k < listed_count && !found; ++k) found = strcmp(listed[k], installed[i]) == 0;
        if (!found) fprintf(stderr, "conf/vultex/%s has no row in the table\n", installed[i]);
        CHECK(found);
    }
    destroy(service);
    printf("%d rows checked; %d passed, %d failed\n", rows, passed, failed);
    return failed == 0 && rows > 0 ? 0 : 1;
}
