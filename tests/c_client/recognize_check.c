/* Runs the recognition example (examples/recognize.c) on the ORL faces: a gallery of s1-s20,
 * one photo each, and one picture of 25 faces on a grid (photo 2 of s1-s20, then photo 1 of
 * s21-s25, who are not in the gallery). Every gallery person is named on their own face, every
 * stranger is unknown; a second run loads the saved templates instead of enrolling and is
 * faster; a photo added to the gallery makes the next run enrol again. Then every photo of the
 * 20 strangers s21-s40, on grids of their own, is searched in the same gallery: the example's
 * distance accepts a stranger against one person at a rate of 1e-3, so against 20 people about
 * 2 % of the strangers are expected to be named; it prints how many were.
 * recognize_check EXAMPLE PREFIX ORL_DIR WORK_DIR (skipped, 77, without "method6") */
#define _XOPEN_SOURCE 700
#include <errno.h>
#include <ftw.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "c_check.h"

enum { kCols = 5, kRows = 5, kKnown = 20, kWidth = 92, kHeight = 112, kGap = 30 };
enum { kStrangers = 20, kStrangerPhotos = 10 };

static int write_file(const char* path, const void* data, size_t size) {
    FILE* f = fopen(path, "wb");
    if (!f) return 0;
    const int ok = fwrite(data, 1, size, f) == size;
    return fclose(f) == 0 && ok;
}

static int remove_entry(const char* path, const struct stat* info, int type, struct FTW* at) {
    (void)info, (void)type, (void)at;
    return remove(path);
}

/* A copy of an ORL photo. */
static int copy_orl(const char* orl, int person, int photo, const char* to) {
    char path[4096];
    snprintf(path, sizeof path, "%s/s%d/%d.pgm", orl, person, photo);
    struct bytes b = read_file(path);
    const int ok = b.size > 0 && write_file(to, b.data, b.size);
    free(b.data);
    return ok;
}

/* The gray pixels of an ORL photo (binary PGM, 92 x 112). */
static int read_orl(const char* orl, int person, int photo, unsigned char* pixels) {
    char path[4096];
    snprintf(path, sizeof path, "%s/s%d/%d.pgm", orl, person, photo);
    struct bytes b = read_file(path);
    const size_t header = b.size - (size_t)kWidth * kHeight;
    const int ok = b.size > (size_t)kWidth * kHeight && memcmp(b.data, "P5", 2) == 0;
    if (ok) memcpy(pixels, b.data + header, (size_t)kWidth * kHeight);
    free(b.data);
    return ok;
}

/* The cell of a grid of `cols` x `rows` photos at (x, y), or -1. */
static int cell_at(int x, int y, int cols, int rows) {
    const int col = (x - kGap / 2) / (kWidth + kGap), row = (y - kGap / 2) / (kHeight + kGap);
    if (x < kGap / 2 || y < kGap / 2 || col >= cols || row >= rows) return -1;
    return row * cols + col;
}

/* Writes `path`, a PGM of ORL photos on a grid of `cols` x `rows`, gray between them: cell c
 * holds photo photos[c] of person people[c]. */
static int write_grid(const char* path, const char* orl, int cols, int rows, const int* people, const int* photos) {
    static unsigned char pixels[kWidth * kHeight];
    const int width = cols * (kWidth + kGap) + kGap, height = rows * (kHeight + kGap) + kGap;
    unsigned char* grid = malloc((size_t)width * height + 64);
    if (!grid) return 0;
    const int grid_header = sprintf((char*)grid, "P5\n%d %d\n255\n", width, height);
    unsigned char* grid_pixels = grid + grid_header;
    memset(grid_pixels, 128, (size_t)width * height);
    int ok = 1;
    for (int c = 0; c < cols * rows && ok; ++c) {
        ok = read_orl(orl, people[c], photos[c], pixels);
        const int left = kGap + (c % cols) * (kWidth + kGap), top = kGap + (c / cols) * (kHeight + kGap);
        for (int y = 0; ok && y < kHeight; ++y)
            memcpy(grid_pixels + (size_t)(top + y) * width + left, pixels + y * kWidth, kWidth);
    }
    ok = ok && write_file(path, grid, (size_t)grid_header + (size_t)width * height);
    free(grid);
    return ok;
}

static const char* line_after(const char* line) { return strchr(line, '\n') ? strchr(line, '\n') + 1 : NULL; }

/* The next face line of the example's output from `line` on: its cell on a grid of `cols` x
 * `rows` and whether it was named (`person` then holds the name) or unknown (-1 when neither). */
static const char* next_face(const char* line, int cols, int rows, int* cell, char* person, int* named) {
    for (; line && *line; line = line_after(line)) {
        int index = 0, x = 0, y = 0, w = 0, h = 0, consumed = 0;
        if (sscanf(line, "face %d: box %d %d %d %d %n", &index, &x, &y, &w, &h, &consumed) != 5) continue;
        *cell = cell_at(x + w / 2, y + h / 2, cols, rows);
        *named = sscanf(line + consumed, "person %63s distance", person) == 1 ? 1
                 : strncmp(line + consumed, "unknown", 7) == 0              ? 0
                                                                            : -1;
        return line;
    }
    return NULL;
}


/* Runs the example in `work` with its output in `out`; its exit status, and its seconds. */
static int run(const char* const* argv, const char* work, char* out, size_t size, double* seconds) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    struct timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        if (chdir(work) == 0) execv(argv[0], (char* const*)argv);
        _exit(127);
    }
    close(fds[1]);
    size_t used = 0;
    ssize_t n;
    while ((n = read(fds[0], out + used, size - 1 - used)) > 0) used += (size_t)n;
    out[used] = '\0';
    close(fds[0]);
    int status = -1;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    clock_gettime(CLOCK_MONOTONIC, &end);
    *seconds = (double)(end.tv_sec - start.tv_sec) + (end.tv_nsec - start.tv_nsec) * 1e-9;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/* Checks the face lines: each cell's face named as its person, strangers unknown. */
static void check_names(const char* out) {
    int named[kRows * kCols] = {0}, wrong = 0, faces = 0, cell = 0, known = 0;
    char person[64] = "";
    for (const char* line = out; (line = next_face(line, kCols, kRows, &cell, person, &known)); line = line_after(line)) {
        ++faces;
        if (cell < 0 || known < 0) {
            ++wrong;
            continue;
        }
        char expected[16];
        snprintf(expected, sizeof expected, "s%d", cell + 1);
        if (cell < kKnown ? known && strcmp(person, expected) == 0 : !known)
            ++named[cell];
        else
            fprintf(stderr, "  cell %d: %.*s\n", cell, (int)strcspn(line, "\n"), line);
    }
    int right = 0;
    for (int c = 0; c < kRows * kCols; ++c) right += named[c] == 1;
    printf("faces %d, right %d of %d (%d gallery people named, %d strangers unknown)\n", faces, right, kRows * kCols,
           kKnown, kRows * kCols - kKnown);
    CHECK(faces == kRows * kCols);
    CHECK(wrong == 0);
    CHECK(right == kRows * kCols);
}

/* Every photo of the strangers s21-s40 searched in the gallery of s1-s20, on grids like the
 * probes': how many are named. */
static void count_strangers_named(const char* example, const char* prefix, const char* orl, const char* work) {
    enum { kCells = kCols * kRows, kPhotos = kStrangers * kStrangerPhotos };
    int faces = 0, named = 0, wrong = 0;
    for (int first = 0; first < kPhotos; first += kCells) {
        int people[kCells], photos[kCells];
        for (int c = 0; c < kCells; ++c) {
            people[c] = kKnown + 1 + (first + c) / kStrangerPhotos;
            photos[c] = 1 + (first + c) % kStrangerPhotos;
        }
        char path[4096];
        snprintf(path, sizeof path, "%s/strangers.pgm", work);
        CHECK(write_grid(path, orl, kCols, kRows, people, photos));
        static char out[1 << 16];
        const char* args[] = {example, prefix, "gallery", "strangers.pgm", NULL};
        double seconds = 0;
        CHECK(run(args, work, out, sizeof out, &seconds) == 0);
        int cell = 0, known = 0;
        char person[64] = "";
        for (const char* line = out; (line = next_face(line, kCols, kRows, &cell, person, &known)); line = line_after(line)) {
            ++faces;
            wrong += cell < 0 || known < 0;
            if (known == 1 && cell >= 0) {
                ++named;
                fprintf(stderr, "  s%d/%d named %s\n", people[cell], photos[cell], person);
            }
        }
    }
    printf("strangers named against a gallery of %d people: %d of %d faces found (%.1f %%) in %d photos\n", kKnown,
           named, faces, faces ? 100.0 * named / faces : 0.0, kPhotos);
    CHECK(faces >= kPhotos * 9 / 10);
    CHECK(wrong == 0);
    /* About 20 x 1e-3 of them; a distance that accepted one stranger in a hundred would name 18 %. */
    CHECK(named * 100 <= faces * 6);
}

int main(int argc, char** argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: %s EXAMPLE PREFIX ORL_DIR WORK_DIR\n", argv[0]);
        return 2;
    }
    const char *example = argv[1], *prefix = argv[2], *orl = argv[3], *work = argv[4];
    char path[4096];
    snprintf(path, sizeof path, "%s/conf/vultex/method6_recognizer.xml", prefix);
    if (access(path, F_OK) != 0) {
        const char* required = getenv("VULTEX_REQUIRE_TEST_DATA");
        fprintf(stderr, "%s is not installed (the build found no face descriptor package)\n", path);
        return required && strcmp(required, "1") == 0 ? 1 : 77;
    }

    /* A fresh gallery: no saved templates. */
    char gallery[2048];
    snprintf(gallery, sizeof gallery, "%s/gallery", work);
    if (access(gallery, F_OK) == 0 && nftw(gallery, remove_entry, 16, FTW_DEPTH | FTW_PHYS) != 0) {
        perror(gallery);
        return 1;
    }
    if ((mkdir(work, 0755) != 0 && errno != EEXIST) || mkdir(gallery, 0755) != 0) {
        perror(gallery);
        return 1;
    }
    for (int p = 1; p <= kKnown; ++p) {
        snprintf(path, sizeof path, "%s/s%d", gallery, p);
        CHECK(mkdir(path, 0755) == 0);
        snprintf(path, sizeof path, "%s/s%d/1.pgm", gallery, p);
        CHECK(copy_orl(orl, p, 1, path));
    }

    /* The probes on a grid. */
    int people[kRows * kCols], photos[kRows * kCols];
    for (int c = 0; c < kRows * kCols; ++c) {
        people[c] = c + 1;
        photos[c] = c < kKnown ? 2 : 1;
    }
    snprintf(path, sizeof path, "%s/probes.pgm", work);
    CHECK(write_grid(path, orl, kCols, kRows, people, photos));
    if (failed) return 1;

    static char out[1 << 16];
    const char* args[] = {example, prefix, "gallery", "probes.pgm", NULL};
    double enrolling = 0, loading = 0, again = 0;
    CHECK(run(args, work, out, sizeof out, &enrolling) == 0);
    printf("%s", out);
    CHECK(strstr(out, "gallery: 20 photos of 20 people enrolled") != NULL);
    check_names(out);
    snprintf(path, sizeof path, "%s/probes_names.png", work);
    CHECK(access(path, F_OK) == 0);

    CHECK(run(args, work, out, sizeof out, &loading) == 0);
    printf("%s", out);
    CHECK(strstr(out, "gallery: 20 photos of 20 people, templates loaded") != NULL);
    check_names(out);
    printf("first run (enrolling) %.2f s, second run (loading the templates) %.2f s\n", enrolling, loading);
    CHECK(loading < enrolling);

    /* Another photo of s1: the saved templates no longer fit the gallery. */
    snprintf(path, sizeof path, "%s/s1/3.pgm", gallery);
    CHECK(copy_orl(orl, 1, 3, path));
    CHECK(run(args, work, out, sizeof out, &again) == 0);
    CHECK(strstr(out, "gallery: 21 photos of 20 people enrolled") != NULL);
    check_names(out);

    count_strangers_named(example, prefix, orl, work);

    printf("%d checks passed, %d failed\n", passed, failed);
    return failed ? 1 : 0;
}
