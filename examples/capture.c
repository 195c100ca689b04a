/* Finds the faces of a photo with an installed libvultex.so: loads the library with dlopen,
 * creates a capturer from one of the installation's capturer files, captures the photo as RGB
 * and prints one line per face (box, score, landmarks). Writes <photo>_faces.png with the boxes
 * and points into the working directory.
 * Usage: capture INSTALL_PREFIX PHOTO [CAPTURER_FILE]
 * CAPTURER_FILE is a file of INSTALL_PREFIX/conf/vultex (default common_capturer_uld_mesh.xml).
 * The photo is read as stored: an EXIF orientation tag is ignored. */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <stb_image.h>
#include <stb_image_write.h>

#include "vultex/vultex.h"

typedef void* (*service_ctor)(const char*, const char*, const char*, void**);
typedef void* (*capturer_ctor)(void*, const char*, int32_t, const char* const*, const double*, void**);
typedef void (*capture_raw)(void*, const void*, int32_t, int32_t, int32_t, void*, vultex_samples_func, void**);
typedef void (*rectangle_query)(void*, int32_t*, int32_t*, int32_t*, int32_t*, void**);
typedef float (*score_query)(void*, void**);
typedef int32_t (*type_query)(void*, void**);
typedef void (*landmarks_query)(void*, void*, vultex_landmarks_func, void**);
typedef void (*object_destructor)(void*);
typedef const char* (*exception_text)(void*);

enum { kRgb = 1, kFrontal = 0 };

struct samples {
    void** items;
    uint64_t count;
};

struct points {
    float* xyz;
    uint64_t count; /* floats */
};

static object_destructor destroy;
static exception_text what;

static void keep_samples(void* result, void** samples, uint64_t count) {
    struct samples* s = (struct samples*)result;
    s->items = count ? malloc(count * sizeof *samples) : NULL;
    if (count && !s->items) abort();
    if (count) memcpy(s->items, samples, count * sizeof *samples);
    s->count = count;
}

static void keep_points(void* result, const float* xyz, uint64_t count) {
    struct points* p = (struct points*)result;
    p->xyz = count ? malloc(count * sizeof *xyz) : NULL;
    if (count && !p->xyz) abort();
    if (count) memcpy(p->xyz, xyz, count * sizeof *xyz);
    p->count = count;
}

/* Prints and frees the library's error; true when there was one. */
static int failed(void* exception, const char* doing) {
    if (!exception) return 0;
    fprintf(stderr, "%s failed: %s\n", doing, what(exception));
    destroy(exception);
    return 1;
}

static void paint(unsigned char* rgb, int width, int height, int x, int y, const unsigned char colour[3]) {
    if (x < 0 || y < 0 || x >= width || y >= height) return;
    memcpy(rgb + ((size_t)y * width + x) * 3, colour, 3);
}

static void draw_box(unsigned char* rgb, int width, int height, int x, int y, int w, int h) {
    static const unsigned char green[3] = {0, 255, 0};
    for (int i = 0; i <= w; ++i) {
        paint(rgb, width, height, x + i, y, green);
        paint(rgb, width, height, x + i, y + h, green);
    }
    for (int i = 0; i <= h; ++i) {
        paint(rgb, width, height, x, y + i, green);
        paint(rgb, width, height, x + w, y + i, green);
    }
}

static void draw_point(unsigned char* rgb, int width, int height, float x, float y) {
    static const unsigned char red[3] = {255, 0, 0};
    paint(rgb, width, height, (int)x, (int)y, red);
}

/* a/b into out; false when it does not fit. */
static int join_path(char* out, size_t size, const char* a, const char* b) {
    const int n = snprintf(out, size, "%s/%s", a, b);
    if (n >= 0 && (size_t)n < size) return 1;
    fprintf(stderr, "path too long: %s/%s\n", a, b);
    return 0;
}

/* <photo's file name without its extension>_faces.png */
static void output_name(const char* photo, char* out, size_t size) {
    const char* base = strrchr(photo, '/');
    base = base ? base + 1 : photo;
    const char* dot = strrchr(base, '.');
    const int length = dot ? (int)(dot - base) : (int)strlen(base);
    snprintf(out, size, "%.*s_faces.png", length, base);
}

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4) {
        fprintf(stderr,
                "usage: %s INSTALL_PREFIX PHOTO [CAPTURER_FILE]\n"
                "  CAPTURER_FILE: a file of INSTALL_PREFIX/conf/vultex (default common_capturer_uld_mesh.xml)\n"
                "  The photo is read as stored: an EXIF orientation tag is ignored.\n",
                argv[0]);
        return 2;
    }
    const char* prefix = argv[1];
    const char* photo = argv[2];
    const char* capturer_file = argc == 4 ? argv[3] : "common_capturer_uld_mesh.xml";

    char path[4096], conf_dir[4096], capturer_path[4096];
    if (!join_path(path, sizeof path, prefix, "lib/libvultex.so") ||
        !join_path(conf_dir, sizeof conf_dir, prefix, "conf/vultex") ||
        !join_path(capturer_path, sizeof capturer_path, conf_dir, capturer_file))
        return 2;
    void* lib = dlopen(path, RTLD_NOW);
    if (!lib) {
        fprintf(stderr, "cannot load %s: %s\n", path, dlerror());
        return 1;
    }
    service_ctor create_service = (service_ctor)dlsym(lib, VULTEX_FN_NAME(VultexService_constructor2));
    capturer_ctor create_capturer = (capturer_ctor)dlsym(lib, VULTEX_FN_NAME(VultexService_createCapturerE));
    capture_raw capture = (capture_raw)dlsym(lib, VULTEX_FN_NAME(Capturer_capture_raw_image));
    rectangle_query rectangle = (rectangle_query)dlsym(lib, VULTEX_FN_NAME(RawSample_getRectangle));
    score_query score = (score_query)dlsym(lib, VULTEX_FN_NAME(RawSample_getScore));
    type_query sample_type = (type_query)dlsym(lib, VULTEX_FN_NAME(RawSample_getType));
    landmarks_query landmarks = (landmarks_query)dlsym(lib, VULTEX_FN_NAME(RawSample_getLandmarks));
    destroy = (object_destructor)dlsym(lib, VULTEX_FN_NAME(apiObject_destructor));
    what = (exception_text)dlsym(lib, VULTEX_FN_NAME(apiException_what));
    if (!create_service || !create_capturer || !capture || !rectangle || !score || !sample_type || !landmarks ||
        !destroy || !what) {
        fprintf(stderr, "%s lacks the expected exports\n", path);
        return 1;
    }

    int width = 0, height = 0, channels = 0;
    unsigned char* rgb = stbi_load(photo, &width, &height, &channels, 3);
    if (!rgb) {
        fprintf(stderr, "cannot read %s: %s\n", photo, stbi_failure_reason());
        return 1;
    }

    int status = 1;
    void* exception = NULL;
    void* service = create_service(conf_dir, NULL, NULL, &exception);
    if (failed(exception, "service creation")) goto free_image;
    void* capturer = create_capturer(service, capturer_path, 0, NULL, NULL, &exception);
    if (failed(exception, "capturer creation")) goto free_service;

    struct samples found = {NULL, 0};
    capture(capturer, rgb, width, height, kRgb, &found, keep_samples, &exception);
    if (failed(exception, "capture")) goto free_capturer;

    status = 0;
    for (uint64_t i = 0; i < found.count; ++i) {
        int32_t x = 0, y = 0, w = 0, h = 0;
        rectangle(found.items[i], &x, &y, &w, &h, &exception);
        const float face_score = score(found.items[i], &exception);
        struct points p = {NULL, 0};
        if (sample_type(found.items[i], &exception) == kFrontal) landmarks(found.items[i], &p, keep_points, &exception);
        if (failed(exception, "reading a face")) {
            status = 1;
        } else {
            printf("face %llu: box %d %d %d %d score %.3f landmarks %llu:", (unsigned long long)i, x, y, w, h,
                   face_score, (unsigned long long)(p.count / 3));
            for (uint64_t k = 0; k + 2 < p.count; k += 3) {
                printf(" %.1f,%.1f", p.xyz[k], p.xyz[k + 1]);
                draw_point(rgb, width, height, p.xyz[k], p.xyz[k + 1]);
            }
            printf("\n");
            draw_box(rgb, width, height, x, y, w, h);
        }
        free(p.xyz);
        destroy(found.items[i]);
    }
    free(found.items);

    char output[4096];
    output_name(photo, output, sizeof output);
    if (!stbi_write_png(output, width, height, 3, rgb, width * 3)) {
        fprintf(stderr, "cannot write %s\n", output);
        status = 1;
    }

free_capturer:
    destroy(capturer);
free_service:
    destroy(service);
free_image:
    stbi_image_free(rgb);
    return status;
}
