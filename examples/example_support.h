/* What the C examples share: the library's common exports and errors, captured samples, an RGB
 * picture to draw on, with lines, boxes, marks and text whose
 * width grows with the picture's size (one unit a 640 pixels of its longer side), the paths
 * of an installation's files, and the sorted names of a folder. */
#ifndef VULTEX_EXAMPLE_SUPPORT_H
#define VULTEX_EXAMPLE_SUPPORT_H

#include <dirent.h>
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "vultex/vultex.h"

typedef void* (*service_ctor)(const char*, const char*, const char*, void**);
typedef void* (*capturer_ctor)(void*, const char*, int32_t, const char* const*, const double*, void**);
typedef void (*capture_raw)(void*, const void*, int32_t, int32_t, int32_t, void*, vultex_samples_func, void**);
typedef void (*rectangle_query)(void*, int32_t*, int32_t*, int32_t*, int32_t*, void**);
typedef void (*object_destructor)(void*);
typedef const char* (*exception_text)(void*);

enum { kRgb = 1 };

/* The exports every example calls: a service, a capturer, the faces' boxes, errors. */
static struct {
    service_ctor create_service;
    capturer_ctor create_capturer;
    capture_raw capture;
    rectangle_query rectangle;
    object_destructor destroy;
    exception_text what;
} base;

/* Loads the library and resolves `base`; null (with the reason) when it cannot. */
static inline void* open_library(const char* path) {
    void* lib = dlopen(path, RTLD_NOW);
    if (!lib) {
        fprintf(stderr, "cannot load %s: %s\n", path, dlerror());
        return NULL;
    }
    base.create_service = (service_ctor)dlsym(lib, VULTEX_FN_NAME(VultexService_constructor2));
    base.create_capturer = (capturer_ctor)dlsym(lib, VULTEX_FN_NAME(VultexService_createCapturerE));
    base.capture = (capture_raw)dlsym(lib, VULTEX_FN_NAME(Capturer_capture_raw_image));
    base.rectangle = (rectangle_query)dlsym(lib, VULTEX_FN_NAME(RawSample_getRectangle));
    base.destroy = (object_destructor)dlsym(lib, VULTEX_FN_NAME(apiObject_destructor));
    base.what = (exception_text)dlsym(lib, VULTEX_FN_NAME(apiException_what));
    if (base.create_service && base.create_capturer && base.capture && base.rectangle && base.destroy && base.what)
        return lib;
    fprintf(stderr, "%s lacks the expected exports\n", path);
    return NULL;
}

/* Prints and frees the library's error; true when there was one. */
static inline int failed(void* exception, const char* doing) {
    if (!exception) return 0;
    fprintf(stderr, "%s failed: %s\n", doing, base.what(exception));
    base.destroy(exception);
    return 1;
}

/* The samples a capture hands out. */
struct samples {
    void** items;
    uint64_t count;
};

static inline void keep_samples(void* result, void** samples, uint64_t count) {
    struct samples* s = (struct samples*)result;
    s->items = count ? malloc(count * sizeof *samples) : NULL;
    if (count && !s->items) abort();
    if (count) memcpy(s->items, samples, count * sizeof *samples);
    s->count = count;
}

static inline void free_samples(struct samples* s) {
    for (uint64_t i = 0; i < s->count; ++i) base.destroy(s->items[i]);
    free(s->items);
    s->items = NULL;
    s->count = 0;
}

struct picture {
    unsigned char* rgb;
    int width, height;
};

/* The width of a line, in pixels: 1 up to 960 pixels, 3 at 1920. */
static inline int drawing_unit(const struct picture* p) {
    const int longer = p->width > p->height ? p->width : p->height;
    const int unit = (longer + 320) / 640;
    return unit < 1 ? 1 : unit;
}

/* A dot of the picture's line width centred at (x, y). */
static inline void paint(struct picture* p, int x, int y, const unsigned char colour[3]) {
    const int unit = drawing_unit(p), from = -(unit - 1) / 2;
    for (int dy = from; dy < from + unit; ++dy)
        for (int dx = from; dx < from + unit; ++dx) {
            const int px = x + dx, py = y + dy;
            if (px >= 0 && py >= 0 && px < p->width && py < p->height)
                memcpy(p->rgb + ((size_t)py * p->width + px) * 3, colour, 3);
        }
}

static inline void draw_line(struct picture* p, float x0, float y0, float x1, float y1, const unsigned char colour[3]) {
    const float dx = x1 - x0, dy = y1 - y0;
    const float adx = dx < 0 ? -dx : dx, ady = dy < 0 ? -dy : dy;
    const int steps = (int)(adx > ady ? adx : ady) + 1;
    if (steps > 1 << 16) return; /* far outside any photo */
    for (int i = 0; i <= steps; ++i)
        paint(p, (int)(x0 + dx * i / steps + 0.5f), (int)(y0 + dy * i / steps + 0.5f), colour);
}

static inline void draw_box(struct picture* p, int x, int y, int w, int h, const unsigned char colour[3]) {
    draw_line(p, x, y, x + w, y, colour);
    draw_line(p, x + w, y, x + w, y + h, colour);
    draw_line(p, x + w, y + h, x, y + h, colour);
    draw_line(p, x, y + h, x, y, colour);
}

/* A cross whose arms are three line widths long. */
static inline void draw_cross(struct picture* p, float x, float y, const unsigned char colour[3]) {
    const float arm = 3.0f * drawing_unit(p);
    draw_line(p, x - arm, y, x + arm, y, colour);
    draw_line(p, x, y - arm, x, y + arm, colour);
}

/* 5 x 7 glyphs, a row a byte, its leftmost pixel in bit 4: A-Z (letters in either case), 0-9,
 * then '-', '_', '.' and '?' (every other character but the blank). */
static const unsigned char kGlyphs[40][7] = {
    {14, 17, 17, 31, 17, 17, 17}, {30, 17, 17, 30, 17, 17, 30}, {14, 17, 16, 16, 16, 17, 14},
    {30, 17, 17, 17, 17, 17, 30}, {31, 16, 16, 30, 16, 16, 31}, {31, 16, 16, 30, 16, 16, 16},
    {14, 17, 16, 23, 17, 17, 15}, {17, 17, 17, 31, 17, 17, 17}, {14, 4, 4, 4, 4, 4, 14},
    {7, 2, 2, 2, 2, 18, 12},      {17, 18, 20, 24, 20, 18, 17}, {16, 16, 16, 16, 16, 16, 31},
    {17, 27, 21, 21, 17, 17, 17}, {17, 17, 25, 21, 19, 17, 17}, {14, 17, 17, 17, 17, 17, 14},
    {30, 17, 17, 30, 16, 16, 16}, {14, 17, 17, 17, 21, 18, 13}, {30, 17, 17, 30, 20, 18, 17},
    {15, 16, 16, 14, 1, 1, 30},   {31, 4, 4, 4, 4, 4, 4},       {17, 17, 17, 17, 17, 17, 14},
    {17, 17, 17, 17, 17, 10, 4},  {17, 17, 17, 21, 21, 21, 10}, {17, 17, 10, 4, 10, 17, 17},
    {17, 17, 17, 10, 4, 4, 4},    {31, 1, 2, 4, 8, 16, 31},     {14, 17, 19, 21, 25, 17, 14},
    {4, 12, 4, 4, 4, 4, 14},      {14, 17, 1, 2, 4, 8, 31},     {31, 2, 4, 2, 1, 17, 14},
    {2, 6, 10, 18, 31, 2, 2},     {31, 16, 30, 1, 1, 17, 14},   {6, 8, 16, 30, 17, 17, 14},
    {31, 1, 2, 4, 8, 8, 8},       {14, 17, 17, 14, 17, 17, 14}, {14, 17, 17, 15, 1, 2, 12},
    {0, 0, 0, 31, 0, 0, 0},       {0, 0, 0, 0, 0, 0, 31},       {0, 0, 0, 0, 0, 12, 12},
    {14, 17, 1, 2, 4, 0, 4}};

static inline const unsigned char* glyph(char c) {
    static const unsigned char blank[7] = {0};
    if (c == ' ') return blank;
    if (c >= 'a' && c <= 'z') return kGlyphs[c - 'a'];
    if (c >= 'A' && c <= 'Z') return kGlyphs[c - 'A'];
    if (c >= '0' && c <= '9') return kGlyphs[26 + c - '0'];
    const char* others = "-_.";
    const char* at = strchr(others, c);
    return kGlyphs[c && at ? 36 + (at - others) : 39];
}

/* Text on a black band whose lower left corner is (x, y), moved inside the picture where the band
 * would reach out of it (as far as the picture holds it); each glyph pixel is a square of the
 * picture's line width. */
static inline void draw_text(struct picture* p, int x, int y, const char* text, const unsigned char colour[3]) {
    const int unit = drawing_unit(p), n = (int)strlen(text);
    if (x + (6 * n + 1) * unit > p->width) x = p->width - (6 * n + 1) * unit;
    if (x < 0) x = 0;
    if (y > p->height) y = p->height;
    if (y < 9 * unit) y = 9 * unit;
    for (int py = y - 9 * unit; py < y; ++py)
        for (int px = x; px < x + (6 * n + 1) * unit; ++px)
            if (px >= 0 && py >= 0 && px < p->width && py < p->height)
                memset(p->rgb + ((size_t)py * p->width + px) * 3, 0, 3);
    for (int i = 0; i < n; ++i) {
        const unsigned char* rows = glyph(text[i]);
        for (int row = 0; row < 7; ++row)
            for (int col = 0; col < 5; ++col) {
                if (!(rows[row] >> (4 - col) & 1)) continue;
                const int left = x + (6 * i + 1 + col) * unit, top = y - (8 - row) * unit;
                for (int dy = 0; dy < unit; ++dy)
                    for (int dx = 0; dx < unit; ++dx) {
                        const int px = left + dx, py = top + dy;
                        if (px >= 0 && py >= 0 && px < p->width && py < p->height)
                            memcpy(p->rgb + ((size_t)py * p->width + px) * 3, colour, 3);
                    }
            }
    }
}

/* a/b into out; false when it does not fit. */
static inline int join_path(char* out, size_t size, const char* a, const char* b) {
    const int n = snprintf(out, size, "%s/%s", a, b);
    if (n >= 0 && (size_t)n < size) return 1;
    fprintf(stderr, "path too long: %s/%s\n", a, b);
    return 0;
}

/* A configuration file: a name without "/" is a file of conf_dir when there is one there;
 * anything else is a path, taken from the working directory when relative ("./" added: the
 * library needs a folder). */
static inline int conf_file_path(char* out, size_t size, const char* conf_dir, const char* given) {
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

/* <photo's file name without its extension><suffix> */
static inline void output_name(const char* photo, const char* suffix, char* out, size_t size) {
    const char* base = strrchr(photo, '/');
    base = base ? base + 1 : photo;
    const char* dot = strrchr(base, '.');
    const int length = dot ? (int)(dot - base) : (int)strlen(base);
    snprintf(out, size, "%.*s%s", length, base, suffix);
}

static inline int compare_names(const void* a, const void* b) {
    return strcmp(*(char* const*)a, *(char* const*)b);
}

/* The names in a folder, hidden ones left out, sorted; null when it cannot be read. */
static inline char** list_folder(const char* path, int* count) {
    DIR* dir = opendir(path);
    if (!dir) return NULL;
    char** names = NULL;
    int n = 0, room = 0;
    for (struct dirent* e; (e = readdir(dir));) {
        if (e->d_name[0] == '.') continue;
        if (n == room) {
            room = room ? 2 * room : 16;
            char** more = realloc(names, room * sizeof *names);
            if (!more) abort();
            names = more;
        }
        const size_t size = strlen(e->d_name) + 1;
        if (!(names[n] = malloc(size))) abort();
        memcpy(names[n++], e->d_name, size);
    }
    closedir(dir);
    if (n) qsort(names, (size_t)n, sizeof *names, compare_names);
    *count = n;
    return names ? names : calloc(1, sizeof *names);
}

static inline void free_names(char** names, int count) {
    for (int i = 0; i < count; ++i) free(names[i]);
    free(names);
}

#endif
