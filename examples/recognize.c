/* Names the faces of a photo with an installed libvultex.so. GALLERY_DIR holds one folder a
 * person, named after the person, with photos of that person's face (the largest face of each
 * photo is taken). Each gallery photo becomes a template of the recognition method (the
 * installed capturer finds the face), all of them one index; each face of PHOTO is searched in
 * it and printed on one line (s3/5.pgm and s30/2.pgm of the ORL faces against a gallery of the
 * first photo of s1-s20, with method6):
 *   face 0: box 0 9 80 102 person s3 distance 0.08 score 0.81
 *   face 0: box 10 18 73 93 unknown
 * The score comes from the false-accept rate of the distance (1 at a rate of 1e-9, 0.5 at 1e-4):
 * a distance of 0.08 lies below every stranger pair the method's table was measured on, where
 * the rate (here about 4e-7) is extrapolated.
 * A face is named when its nearest template lies within the distance at which the method
 * accepts one stranger in a thousand: a rate a comparison, so against a gallery of N people
 * about N strangers in a thousand are named. Writes <photo>_names.png with the boxes and names into
 * the working directory. The templates are saved in GALLERY_DIR/templates_<method>.bin; a later
 * run whose gallery is unchanged (same files, sizes and times) loads them instead of enrolling
 * the photos again.
 * Usage: recognize INSTALL_PREFIX GALLERY_DIR PHOTO [RECOGNIZER_FILE]
 * RECOGNIZER_FILE is a name in INSTALL_PREFIX/conf/vultex (default method6_recognizer.xml) or a
 * path. Photos are read as stored: an EXIF orientation tag is ignored. */
#define _POSIX_C_SOURCE 200809L
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <stb_image.h>
#include <stb_image_write.h>

#include "example_support.h"
#include "vultex/vultex.h"

typedef void* (*recognizer_ctor)(void*, const char*, int32_t, const char* const*, const double*, int32_t, int32_t,
                                 int32_t, void**);
typedef void (*name_query)(void*, void*, vultex_write_func, void**);
typedef void* (*template_maker)(void*, void*, void**);
typedef void* (*template_loader)(void*, void*, vultex_read_func, void**);
typedef void (*template_saver)(void*, void*, vultex_write_func, void**);
typedef void* (*index_maker)(void*, uint64_t, void* const*, int32_t, void**);
typedef void (*search_query)(void*, int32_t, int32_t, void* const*, void*, uint64_t, int64_t*, float*, float*, float*,
                             float*, void**);
typedef void (*roc_query)(void*, double, double*, double*, double*, double*, void**);

enum { kPath = 4096, kName = 256 };

/* The false-accept rate whose distance decides whether a face is named. */
static const double kAcceptedStrangers = 1e-3;

static const unsigned char kGreen[3] = {0, 255, 0}, kRed[3] = {255, 0, 0}, kWhite[3] = {255, 255, 255};

struct library {
    recognizer_ctor create_recognizer;
    name_query method_name;
    template_maker processing;
    template_loader load_template;
    template_saver save_template;
    index_maker create_index;
    search_query search;
    roc_query roc_by_far;
};

static struct library vx;

/* One gallery photo: its person, its path in the gallery, its line in the saved file (size,
 * time and path), its template (or none). */
struct entry {
    char person[kName];
    char file[kPath];
    char line[kPath + 64];
    void* templ;
};

struct gallery {
    struct entry* entries;
    int count, people;
};

/* A file the library reads or writes; a short read is remembered (the library sees zeros). */
struct stream {
    FILE* file;
    int short_read;
};

static void write_text(void* out, const void* buffer, uint64_t bytes) {
    char* text = (char*)out;
    const size_t used = strlen(text), room = kName - 1 - used;
    const size_t n = bytes < room ? (size_t)bytes : room;
    memcpy(text + used, buffer, n);
    text[used + n] = '\0';
}

static void write_file(void* out, const void* buffer, uint64_t bytes) {
    fwrite(buffer, 1, (size_t)bytes, ((struct stream*)out)->file);
}

static void read_file(void* in, void* buffer, uint64_t bytes) {
    struct stream* s = (struct stream*)in;
    const size_t got = fread(buffer, 1, (size_t)bytes, s->file);
    if (got < bytes) {
        memset((char*)buffer + got, 0, (size_t)bytes - got);
        s->short_read = 1;
    }
}

static double seconds_now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + t.tv_nsec * 1e-9;
}

static int load_library(const char* path) {
    void* lib = open_library(path);
    if (!lib) return 0;
    vx.create_recognizer = (recognizer_ctor)dlsym(lib, VULTEX_FN_NAME(VultexService_createRecognizer2));
    vx.method_name = (name_query)dlsym(lib, VULTEX_FN_NAME(Recognizer_getMethodName));
    vx.processing = (template_maker)dlsym(lib, VULTEX_FN_NAME(Recognizer_processing));
    vx.load_template = (template_loader)dlsym(lib, VULTEX_FN_NAME(Recognizer_loadTemplate));
    vx.save_template = (template_saver)dlsym(lib, VULTEX_FN_NAME(Template_save));
    vx.create_index = (index_maker)dlsym(lib, VULTEX_FN_NAME(Recognizer_createIndex));
    vx.search = (search_query)dlsym(lib, VULTEX_FN_NAME(Recognizer_search_v2));
    vx.roc_by_far = (roc_query)dlsym(lib, VULTEX_FN_NAME(Recognizer_getROCCurvePointByFAR_v2));
    if (vx.create_recognizer && vx.method_name && vx.processing && vx.load_template && vx.save_template &&
        vx.create_index && vx.search && vx.roc_by_far)
        return 1;
    fprintf(stderr, "%s lacks the expected exports\n", path);
    return 0;
}

static void add_entry(struct gallery* g, const char* person, const char* file, const struct stat* info) {
    struct entry* more = realloc(g->entries, (g->count + 1) * sizeof *more);
    if (!more) abort();
    g->entries = more;
    struct entry* e = &g->entries[g->count++];
    snprintf(e->person, sizeof e->person, "%s", person);
    snprintf(e->file, sizeof e->file, "%s/%s", person, file);
    snprintf(e->line, sizeof e->line, "%lld %lld %s/%s", (long long)info->st_size, (long long)info->st_mtime, person,
             file);
    e->templ = NULL;
}

/* Every photo of every person folder; false when the gallery cannot be read or holds none. */
static int list_gallery(const char* dir, struct gallery* g) {
    int count = 0;
    char** people = list_folder(dir, &count);
    if (!people) {
        perror(dir);
        return 0;
    }
    for (int p = 0; p < count; ++p) {
        char folder[kPath], path[kPath];
        struct stat info;
        if (!join_path(folder, sizeof folder, dir, people[p]) || stat(folder, &info) != 0 || !S_ISDIR(info.st_mode))
            continue;
        int files = 0, photos = 0;
        char** names = list_folder(folder, &files);
        for (int f = 0; names && f < files; ++f) {
            int w = 0, h = 0, c = 0;
            if (join_path(path, sizeof path, folder, names[f]) && stat(path, &info) == 0 && S_ISREG(info.st_mode) &&
                stbi_info(path, &w, &h, &c)) {
                add_entry(g, people[p], names[f], &info);
                ++photos;
            }
        }
        if (names) free_names(names, files);
        g->people += photos > 0;
    }
    free_names(people, count);
    if (g->count == 0) fprintf(stderr, "no photos in person folders of %s\n", dir);
    return g->count > 0;
}

static void free_gallery(struct gallery* g) {
    for (int i = 0; i < g->count; ++i)
        if (g->entries[i].templ) base.destroy(g->entries[i].templ);
    free(g->entries);
}

/* The photo's faces as RGB; false when it cannot be read or captured. */
static int capture_photo(void* capturer, const char* path, struct picture* picture, struct samples* found) {
    int channels = 0;
    picture->rgb = stbi_load(path, &picture->width, &picture->height, &channels, 3);
    if (!picture->rgb) {
        fprintf(stderr, "cannot read %s: %s\n", path, stbi_failure_reason());
        return 0;
    }
    void* exception = NULL;
    base.capture(capturer, picture->rgb, picture->width, picture->height, kRgb, found, keep_samples, &exception);
    return !failed(exception, path);
}

/* Templates of the largest face of each gallery photo; false on a library error. */
static int enrol(void* capturer, void* recognizer, const char* dir, struct gallery* g) {
    for (int i = 0; i < g->count; ++i) {
        struct entry* e = &g->entries[i];
        char path[kPath];
        if (!join_path(path, sizeof path, dir, e->file)) return 0;
        struct picture picture = {NULL, 0, 0};
        struct samples found = {NULL, 0};
        const int captured = capture_photo(capturer, path, &picture, &found);
        stbi_image_free(picture.rgb);
        if (!captured) {
            free_samples(&found);
            return 0;
        }
        void* largest = NULL;
        long long largest_area = -1;
        void* exception = NULL;
        for (uint64_t k = 0; k < found.count && !exception; ++k) {
            int32_t x = 0, y = 0, w = 0, h = 0;
            base.rectangle(found.items[k], &x, &y, &w, &h, &exception);
            if ((long long)w * h > largest_area) {
                largest_area = (long long)w * h;
                largest = found.items[k];
            }
        }
        if (failed(exception, "reading a face's box")) {
            free_samples(&found);
            return 0;
        }
        if (!largest) fprintf(stderr, "no face in %s: left out of the gallery\n", path);
        if (found.count > 1)
            fprintf(stderr, "%llu faces in %s: the largest taken\n", (unsigned long long)found.count, path);
        if (largest) e->templ = vx.processing(recognizer, largest, &exception);
        free_samples(&found);
        if (failed(exception, path)) return 0;
    }
    return 1;
}

/* Writes the templates; false (with the reason) when the file cannot be written. */
static int save_gallery(const char* file, const char* method, const struct gallery* g) {
    struct stream out = {fopen(file, "wb"), 0};
    if (!out.file) return 0;
    fprintf(out.file, "vultex gallery templates 1\n%s\n%d\n", method, g->count);
    void* exception = NULL;
    for (int i = 0; i < g->count && !exception; ++i) {
        fprintf(out.file, "%s\n%c", g->entries[i].line, g->entries[i].templ ? '1' : '0');
        if (g->entries[i].templ) vx.save_template(g->entries[i].templ, &out, write_file, &exception);
    }
    const int written = !failed(exception, "saving a template") && !ferror(out.file);
    if (fclose(out.file) != 0 || !written) {
        remove(file);
        return 0;
    }
    return 1;
}

/* Reads a line of at most size - 1 characters without its line end; false at the end or when
 * longer. */
static int read_line(FILE* file, char* out, size_t size) {
    if (!fgets(out, (int)size, file)) return 0;
    const size_t n = strlen(out);
    if (n == 0 || out[n - 1] != '\n') return 0;
    out[n - 1] = '\0';
    return 1;
}

/* The saved templates, when the file is there and was made for this gallery and method. */
static int load_gallery(void* recognizer, const char* file, const char* method, struct gallery* g) {
    struct stream in = {fopen(file, "rb"), 0};
    if (!in.file) return 0;
    char line[kPath + 64];
    int ok = read_line(in.file, line, sizeof line) && strcmp(line, "vultex gallery templates 1") == 0 &&
             read_line(in.file, line, sizeof line) && strcmp(line, method) == 0 &&
             read_line(in.file, line, sizeof line) && atoi(line) == g->count;
    for (int i = 0; ok && i < g->count; ++i) {
        ok = read_line(in.file, line, sizeof line) && strcmp(line, g->entries[i].line) == 0;
        const int has = ok ? fgetc(in.file) : EOF;
        ok = ok && (has == '0' || has == '1');
        if (ok && has == '1') {
            void* exception = NULL;
            g->entries[i].templ = vx.load_template(recognizer, &in, read_file, &exception);
            if (exception) {
                fprintf(stderr, "%s: %s (enrolling again)\n", file, base.what(exception));
                base.destroy(exception);
                ok = 0;
            }
            ok = ok && !in.short_read;
        }
    }
    ok = ok && fgetc(in.file) == EOF;
    fclose(in.file);
    if (ok) return 1;
    for (int i = 0; i < g->count; ++i)
        if (g->entries[i].templ) {
            base.destroy(g->entries[i].templ);
            g->entries[i].templ = NULL;
        }
    return 0;
}

/* The gallery's templates, loaded when saved for it before, else enrolled and saved. */
static int gallery_templates(void* capturer, void* recognizer, const char* dir, const char* method,
                             struct gallery* g) {
    char file[kPath], name[kName + 32];
    snprintf(name, sizeof name, "templates_%s.bin", method);
    for (char* c = name; *c; ++c)
        if (*c == '/') *c = '_';
    if (!join_path(file, sizeof file, dir, name)) return 0;
    const double start = seconds_now();
    if (load_gallery(recognizer, file, method, g)) {
        printf("gallery: %d photos of %d people, templates loaded from %s in %.2f s\n", g->count, g->people, file,
               seconds_now() - start);
        return 1;
    }
    if (!enrol(capturer, recognizer, dir, g)) return 0;
    const double enrolled = seconds_now() - start;
    if (save_gallery(file, method, g))
        printf("gallery: %d photos of %d people enrolled in %.2f s, templates saved to %s\n", g->count, g->people,
               enrolled, file);
    else
        printf("gallery: %d photos of %d people enrolled in %.2f s; cannot write %s: not saved\n", g->count, g->people,
               enrolled, file);
    return 1;
}

/* Searches each face of the photo in the gallery, prints it and draws its box and name. */
static int name_faces(void* recognizer, const struct gallery* g, const struct samples* faces,
                      struct picture* picture) {
    int status = 1;
    void* exception = NULL;
    void** templates = calloc(g->count, sizeof *templates);
    const char** owners = calloc(g->count, sizeof *owners);
    void** queries = calloc(faces->count + 1, sizeof *queries);
    int64_t* position = calloc(faces->count + 1, sizeof *position);
    float* distance = calloc(faces->count + 1, sizeof *distance);
    float* far = calloc(faces->count + 1, sizeof *far);
    float* frr = calloc(faces->count + 1, sizeof *frr);
    float* score = calloc(faces->count + 1, sizeof *score);
    if (!templates || !owners || !queries || !position || !distance || !far || !frr || !score) abort();
    int kept = 0;
    for (int i = 0; i < g->count; ++i)
        if (g->entries[i].templ) {
            owners[kept] = g->entries[i].person;
            templates[kept++] = g->entries[i].templ;
        }
    void* index = kept ? vx.create_index(recognizer, (uint64_t)kept, templates, 1, &exception) : NULL;
    if (failed(exception, "creating the index")) goto done;
    if (!kept) fprintf(stderr, "no face in any gallery photo: every face is unknown\n");
    double threshold = 0, rate = 0, rejected = 0, accepted_score = 0;
    vx.roc_by_far(recognizer, kAcceptedStrangers, &threshold, &rate, &rejected, &accepted_score, &exception);
    if (failed(exception, "reading the ROC table")) goto done;
    for (uint64_t i = 0; i < faces->count; ++i) {
        queries[i] = vx.processing(recognizer, faces->items[i], &exception);
        if (failed(exception, "making a face's template")) goto done;
    }
    if (index && faces->count) {
        vx.search(recognizer, 0, (int32_t)faces->count, queries, index, 1, position, distance, far, frr, score,
                  &exception);
        if (failed(exception, "search")) goto done;
    }
    for (uint64_t i = 0; i < faces->count; ++i) {
        int32_t x = 0, y = 0, w = 0, h = 0;
        base.rectangle(faces->items[i], &x, &y, &w, &h, &exception);
        if (failed(exception, "reading a face's box")) goto done;
        const int named = index && position[i] >= 0 && position[i] < kept && distance[i] <= threshold;
        if (named)
            printf("face %llu: box %d %d %d %d person %s distance %.2f score %.2f\n", (unsigned long long)i, x, y, w, h,
                   owners[position[i]], distance[i], score[i]);
        else
            printf("face %llu: box %d %d %d %d unknown\n", (unsigned long long)i, x, y, w, h);
        const int unit = drawing_unit(picture);
        const int text_y = y - unit >= 9 * unit ? y - unit : y + h + 10 * unit;
        draw_box(picture, x, y, w, h, named ? kGreen : kRed);
        draw_text(picture, x, text_y, named ? owners[position[i]] : "unknown", kWhite);
    }
    status = 0;
done:
    for (uint64_t i = 0; i < faces->count; ++i)
        if (queries[i]) base.destroy(queries[i]);
    if (index) base.destroy(index);
    free(templates);
    free(owners);
    free(queries);
    free(position);
    free(distance);
    free(far);
    free(frr);
    free(score);
    return status;
}

static int usage(const char* program) {
    fprintf(stderr,
            "usage: %s INSTALL_PREFIX GALLERY_DIR PHOTO [RECOGNIZER_FILE]\n"
            "  GALLERY_DIR: one folder a person, named after the person, with photos of the face;\n"
            "               the templates are saved there (templates_<method>.bin) and loaded by\n"
            "               later runs while the photos stay the same\n"
            "  RECOGNIZER_FILE: a name in INSTALL_PREFIX/conf/vultex (default method6_recognizer.xml)\n"
            "                   or a path to a recognizer file\n"
            "  Photos are read as stored: an EXIF orientation tag is ignored.\n",
            program);
    return 2;
}

int main(int argc, char** argv) {
    if (argc < 4 || argc > 5) return usage(argv[0]);
    const char* prefix = argv[1];
    const char* gallery_dir = argv[2];
    const char* photo = argv[3];
    const char* recognizer_file = argc == 5 ? argv[4] : "method6_recognizer.xml";

    char path[kPath], conf_dir[kPath], capturer_path[kPath], recognizer_path[kPath];
    if (!join_path(path, sizeof path, prefix, "lib/libvultex.so") ||
        !join_path(conf_dir, sizeof conf_dir, prefix, "conf/vultex") ||
        !join_path(capturer_path, sizeof capturer_path, conf_dir, "common_capturer_uld_mesh.xml") ||
        !conf_file_path(recognizer_path, sizeof recognizer_path, conf_dir, recognizer_file))
        return 2;
    if (!load_library(path)) return 1;

    struct gallery gallery = {NULL, 0, 0};
    if (!list_gallery(gallery_dir, &gallery)) return 1;

    int status = 1;
    void* exception = NULL;
    void *capturer = NULL, *recognizer = NULL;
    struct picture picture = {NULL, 0, 0};
    struct samples found = {NULL, 0};
    char method[kName] = "";
    void* service = base.create_service(conf_dir, NULL, NULL, &exception);
    if (failed(exception, "service creation")) goto release_gallery;
    capturer = base.create_capturer(service, capturer_path, 0, NULL, NULL, &exception);
    if (failed(exception, "capturer creation")) goto free_service;
    recognizer = vx.create_recognizer(service, recognizer_path, 0, NULL, NULL, 1, 1, 0, &exception);
    if (failed(exception, "recognizer creation")) goto free_capturer;
    vx.method_name(recognizer, method, write_text, &exception);
    if (failed(exception, "reading the method's name")) goto free_recognizer;

    if (!gallery_templates(capturer, recognizer, gallery_dir, method, &gallery)) goto free_recognizer;
    if (!capture_photo(capturer, photo, &picture, &found)) goto free_picture;
    status = name_faces(recognizer, &gallery, &found, &picture);
    if (status == 0) {
        char output[kPath];
        output_name(photo, "_names.png", output, sizeof output);
        if (stbi_write_png(output, picture.width, picture.height, 3, picture.rgb, picture.width * 3)) {
            printf("wrote %s (%llu faces)\n", output, (unsigned long long)found.count);
        } else {
            fprintf(stderr, "cannot write %s\n", output);
            status = 1;
        }
    }

free_picture:
    free_samples(&found);
    stbi_image_free(picture.rgb);
free_recognizer:
    base.destroy(recognizer);
free_capturer:
    base.destroy(capturer);
free_service:
    base.destroy(service);
release_gallery:
    free_gallery(&gallery);
    return status;
}
