/* Finds the faces of a photo with an installed libvultex.so: loads the library with dlopen,
 * creates a capturer from a capturer file, captures the photo as RGB and prints one line per
 * face (box, score, eye centres, head angles, landmark count). Writes <photo>_faces.png with
 * each face's box, eye centres and outline into the working directory.
 * Usage: capture [--landmarks FILE] INSTALL_PREFIX PHOTO [CAPTURER_FILE]
 * CAPTURER_FILE is a name in INSTALL_PREFIX/conf/vultex (default common_capturer_uld_mesh.xml)
 * or a path; --landmarks writes every landmark of each face to FILE, one face per line.
 * The photo is read as stored: an EXIF orientation tag is ignored. */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <stb_image.h>
#include <stb_image_write.h>

#include "vultex/vultex.h"

typedef void* (*service_ctor)(const char*, const char*, const char*, void**);
typedef void* (*capturer_ctor)(void*, const char*, int32_t, const char* const*, const double*, void**);
typedef void (*capture_raw)(void*, const void*, int32_t, int32_t, int32_t, void*, vultex_samples_func, void**);
typedef void (*rectangle_query)(void*, int32_t*, int32_t*, int32_t*, int32_t*, void**);
typedef void (*point_query)(void*, float*, float*, void**);
typedef void (*angles_query)(void*, float*, float*, float*, void**);
typedef float (*score_query)(void*, void**);
typedef int32_t (*type_query)(void*, void**);
typedef void (*landmarks_query)(void*, void*, vultex_landmarks_func, void**);
typedef void (*object_destructor)(void*);
typedef const char* (*exception_text)(void*);

enum { kRgb = 1, kFrontal = 0, kMeshPoints = 470 };

/* The mesh points around the face, in order. */
static const int kOutline[] = {10,  338, 297, 332, 284, 251, 389, 356, 454, 323, 361, 288,
                               397, 365, 379, 378, 400, 377, 152, 148, 176, 149, 150, 136,
                               172, 58,  132, 93,  234, 127, 162, 21,  54,  103, 67,  109};

static const unsigned char kGreen[3] = {0, 255, 0}, kRed[3] = {255, 0, 0}, kYellow[3] = {255, 255, 0};

struct samples {
    void** items;
    uint64_t count;
};

struct points {
    float* xyz;
    uint64_t count; /* floats */
};

struct library {
    service_ctor create_service;
    capturer_ctor create_capturer;
    capture_raw capture;
    rectangle_query rectangle;
    point_query left_eye, right_eye;
    angles_query angles;
    score_query score;
    type_query type;
    landmarks_query landmarks;
    object_destructor destroy;
    exception_text what;
};

struct picture {
    unsigned char* rgb;
    int width, height;
};

static struct library vx;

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
    fprintf(stderr, "%s failed: %s\n", doing, vx.what(exception));
    vx.destroy(exception);
    return 1;
}

static void paint(struct picture* p, int x, int y, const unsigned char colour[3]) {
    if (x < 0 || y < 0 || x >= p->width || y >= p->height) return;
    memcpy(p->rgb + ((size_t)y * p->width + x) * 3, colour, 3);
}

static void draw_line(struct picture* p, float x0, float y0, float x1, float y1, const unsigned char colour[3]) {
    const float dx = x1 - x0, dy = y1 - y0;
    const float adx = dx < 0 ? -dx : dx, ady = dy < 0 ? -dy : dy;
    const int steps = (int)(adx > ady ? adx : ady) + 1;
    if (steps > 1 << 16) return; /* far outside any photo */
    for (int i = 0; i <= steps; ++i)
        paint(p, (int)(x0 + dx * i / steps + 0.5f), (int)(y0 + dy * i / steps + 0.5f), colour);
}

static void draw_box(struct picture* p, int x, int y, int w, int h) {
    draw_line(p, x, y, x + w, y, kGreen);
    draw_line(p, x + w, y, x + w, y + h, kGreen);
    draw_line(p, x + w, y + h, x, y + h, kGreen);
    draw_line(p, x, y + h, x, y, kGreen);
}

static void draw_cross(struct picture* p, float x, float y) {
    draw_line(p, x - 2, y, x + 2, y, kRed);
    draw_line(p, x, y - 2, x, y + 2, kRed);
}

/* The mesh's outline; other landmark sets are few points, drawn as they are. */
static void draw_landmarks(struct picture* p, const struct points* points) {
    const uint64_t n = points->count / 3;
    if (n == kMeshPoints) {
        const int k = (int)(sizeof kOutline / sizeof *kOutline);
        for (int i = 0; i < k; ++i) {
            const float* a = points->xyz + 3 * kOutline[i];
            const float* b = points->xyz + 3 * kOutline[(i + 1) % k];
            draw_line(p, a[0], a[1], b[0], b[1], kYellow);
        }
        return;
    }
    for (uint64_t i = 0; i < n; ++i) paint(p, (int)points->xyz[3 * i], (int)points->xyz[3 * i + 1], kYellow);
}

static int write_landmarks(FILE* file, const struct points* points) {
    for (uint64_t k = 0; k + 2 < points->count; k += 3)
        if (fprintf(file, "%s%.2f,%.2f,%.2f", k ? " " : "", points->xyz[k], points->xyz[k + 1], points->xyz[k + 2]) < 0)
            return 0;
    return fputc('\n', file) != EOF;
}

/* Prints one face, draws it and writes its landmarks; false when a query failed. */
static int report_face(void* sample, uint64_t index, struct picture* picture, FILE* landmarks_file) {
    void* exception = NULL;
    int32_t x = 0, y = 0, w = 0, h = 0;
    vx.rectangle(sample, &x, &y, &w, &h, &exception);
    if (failed(exception, "reading the face's box")) return 0;
    const float score = vx.score(sample, &exception);
    if (failed(exception, "reading the face's score")) return 0;
    const int32_t type = vx.type(sample, &exception);
    if (failed(exception, "reading the face's type")) return 0;
    draw_box(picture, x, y, w, h);
    if (type != kFrontal) {
        printf("face %llu: box %d %d %d %d score %.3f profile\n", (unsigned long long)index, x, y, w, h, score);
        return !landmarks_file || fputc('\n', landmarks_file) != EOF;
    }
    float lx = 0, ly = 0, rx = 0, ry = 0, yaw = 0, pitch = 0, roll = 0;
    vx.left_eye(sample, &lx, &ly, &exception);
    if (failed(exception, "reading the face's left eye")) return 0;
    vx.right_eye(sample, &rx, &ry, &exception);
    if (failed(exception, "reading the face's right eye")) return 0;
    vx.angles(sample, &yaw, &pitch, &roll, &exception);
    if (failed(exception, "reading the face's angles")) return 0;
    struct points points = {NULL, 0};
    vx.landmarks(sample, &points, keep_points, &exception);
    if (failed(exception, "reading the face's landmarks")) return 0;
    printf("face %llu: box %d %d %d %d score %.3f eyes %.1f,%.1f %.1f,%.1f yaw %.1f pitch %.1f roll %.1f landmarks %llu\n",
           (unsigned long long)index, x, y, w, h, score, lx, ly, rx, ry, yaw, pitch, roll,
           (unsigned long long)(points.count / 3));
    draw_landmarks(picture, &points);
    draw_cross(picture, lx, ly);
    draw_cross(picture, rx, ry);
    const int written = !landmarks_file || write_landmarks(landmarks_file, &points);
    free(points.xyz);
    return written;
}

/* a/b into out; false when it does not fit. */
static int join_path(char* out, size_t size, const char* a, const char* b) {
    const int n = snprintf(out, size, "%s/%s", a, b);
    if (n >= 0 && (size_t)n < size) return 1;
    fprintf(stderr, "path too long: %s/%s\n", a, b);
    return 0;
}

/* A name without "/" is a file of conf_dir when there is one there; anything else is a path,
 * taken from the working directory when relative ("./" added: the library needs a folder). */
static int capturer_path(char* out, size_t size, const char* conf_dir, const char* given) {
    if (!strchr(given, '/')) {
        if (!join_path(out, size, conf_dir, given)) return 0;
        if (access(out, F_OK) == 0 || access(given, F_OK) != 0) return 1;
        return join_path(out, size, ".", given);
    }
    const int n = snprintf(out, size, "%s", given);
    if (n >= 0 && (size_t)n < size) return 1;
    fprintf(stderr, "path too long: %s\n", given);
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

static int usage(const char* program) {
    fprintf(stderr,
            "usage: %s [--landmarks FILE] INSTALL_PREFIX PHOTO [CAPTURER_FILE]\n"
            "  CAPTURER_FILE: a name in INSTALL_PREFIX/conf/vultex (default common_capturer_uld_mesh.xml)\n"
            "                 or a path to a capturer file\n"
            "  --landmarks FILE: every landmark (x,y,z) of each face, one face per line\n"
            "  The photo is read as stored: an EXIF orientation tag is ignored.\n",
            program);
    return 2;
}

static int load_library(const char* path) {
    void* lib = dlopen(path, RTLD_NOW);
    if (!lib) {
        fprintf(stderr, "cannot load %s: %s\n", path, dlerror());
        return 0;
    }
    vx.create_service = (service_ctor)dlsym(lib, VULTEX_FN_NAME(VultexService_constructor2));
    vx.create_capturer = (capturer_ctor)dlsym(lib, VULTEX_FN_NAME(VultexService_createCapturerE));
    vx.capture = (capture_raw)dlsym(lib, VULTEX_FN_NAME(Capturer_capture_raw_image));
    vx.rectangle = (rectangle_query)dlsym(lib, VULTEX_FN_NAME(RawSample_getRectangle));
    vx.left_eye = (point_query)dlsym(lib, VULTEX_FN_NAME(RawSample_getLeftEye));
    vx.right_eye = (point_query)dlsym(lib, VULTEX_FN_NAME(RawSample_getRightEye));
    vx.angles = (angles_query)dlsym(lib, VULTEX_FN_NAME(RawSample_getAngles));
    vx.score = (score_query)dlsym(lib, VULTEX_FN_NAME(RawSample_getScore));
    vx.type = (type_query)dlsym(lib, VULTEX_FN_NAME(RawSample_getType));
    vx.landmarks = (landmarks_query)dlsym(lib, VULTEX_FN_NAME(RawSample_getLandmarks));
    vx.destroy = (object_destructor)dlsym(lib, VULTEX_FN_NAME(apiObject_destructor));
    vx.what = (exception_text)dlsym(lib, VULTEX_FN_NAME(apiException_what));
    if (vx.create_service && vx.create_capturer && vx.capture && vx.rectangle && vx.left_eye && vx.right_eye && vx.angles && vx.score && vx.type &&
        vx.landmarks && vx.destroy && vx.what)
        return 1;
    fprintf(stderr, "%s lacks the expected exports\n", path);
    return 0;
}

int main(int argc, char** argv) {
    const char* landmarks_name = NULL;
    int first = 1;
    if (argc > 2 && strcmp(argv[1], "--landmarks") == 0) {
        landmarks_name = argv[2];
        first = 3;
    }
    if (argc - first < 2 || argc - first > 3) return usage(argv[0]);
    const char* prefix = argv[first];
    const char* photo = argv[first + 1];
    const char* capturer_file = argc - first == 3 ? argv[first + 2] : "common_capturer_uld_mesh.xml";

    char path[4096], conf_dir[4096], capturer_file_path[4096];
    if (!join_path(path, sizeof path, prefix, "lib/libvultex.so") ||
        !join_path(conf_dir, sizeof conf_dir, prefix, "conf/vultex") ||
        !capturer_path(capturer_file_path, sizeof capturer_file_path, conf_dir, capturer_file))
        return 2;
    if (!load_library(path)) return 1;

    struct picture picture = {NULL, 0, 0};
    int channels = 0;
    picture.rgb = stbi_load(photo, &picture.width, &picture.height, &channels, 3);
    if (!picture.rgb) {
        fprintf(stderr, "cannot read %s: %s\n", photo, stbi_failure_reason());
        return 1;
    }

    int status = 1;
    FILE* landmarks_file = NULL;
    void* exception = NULL;
    void* capturer = NULL;
    struct samples found = {NULL, 0};
    void* service = vx.create_service(conf_dir, NULL, NULL, &exception);
    if (failed(exception, "service creation")) goto free_image;
    capturer = vx.create_capturer(service, capturer_file_path, 0, NULL, NULL, &exception);
    if (failed(exception, "capturer creation")) goto free_service;
    vx.capture(capturer, picture.rgb, picture.width, picture.height, kRgb, &found, keep_samples, &exception);
    if (failed(exception, "capture")) goto free_capturer;
    if (landmarks_name && !(landmarks_file = fopen(landmarks_name, "w"))) {
        perror(landmarks_name);
        goto free_samples;
    }

    status = 0;
    for (uint64_t i = 0; i < found.count && status == 0; ++i)
        if (!report_face(found.items[i], i, &picture, landmarks_file)) status = 1;
    if (landmarks_file && fclose(landmarks_file) != 0) {
        perror(landmarks_name);
        status = 1;
    }
    if (status == 0) {
        char output[4096];
        output_name(photo, output, sizeof output);
        if (stbi_write_png(output, picture.width, picture.height, 3, picture.rgb, picture.width * 3)) {
            printf("wrote %s (%llu faces)\n", output, (unsigned long long)found.count);
        } else {
            fprintf(stderr, "cannot write %s\n", output);
            status = 1;
        }
    }

free_samples:
    for (uint64_t i = 0; i < found.count; ++i) vx.destroy(found.items[i]);
    free(found.items);
free_capturer:
    vx.destroy(capturer);
free_service:
    vx.destroy(service);
free_image:
    stbi_image_free(picture.rgb);
    return status;
}
