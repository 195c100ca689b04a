/* Finds the faces of a photo with an installed libvultex.so: loads the library with dlopen,
 * creates a capturer from a capturer file, captures the photo as RGB and prints one line per
 * face (box, score, eye centres, head angles, landmark count). Writes <photo>_faces.png with
 * each face's box, eye centres and outline, drawn wider on larger photos, into the working
 * directory.
 * Usage: capture [--landmarks FILE] INSTALL_PREFIX PHOTO [CAPTURER_FILE]
 * CAPTURER_FILE is a name in INSTALL_PREFIX/conf/vultex (default common_capturer_uld_mesh.xml)
 * or a path; --landmarks writes every landmark of each face to FILE, one face per line.
 * The photo is read as stored: an EXIF orientation tag is ignored. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <stb_image.h>
#include <stb_image_write.h>

#include "example_support.h"
#include "vultex/vultex.h"

/* These pointer types must match the library's exports exactly: dlsym returns an untyped address,
   so the compiler cannot catch a wrong signature. The last void** in each is the exception slot
   the caller checks after the call. */
typedef void (*point_query)(void*, float*, float*, void**);
typedef void (*angles_query)(void*, float*, float*, float*, void**);
typedef float (*score_query)(void*, void**);
typedef int32_t (*type_query)(void*, void**);
typedef void (*landmarks_query)(void*, void*, vultex_landmarks_func, void**);

/* kMeshPoints is the landmark count at which kOutline may be used as an index table. The highest
   index there is 454, so a set of 470 points covers it, while a smaller set could be read past its
   end. */
enum { kFrontal = 0, kMeshPoints = 470 };

/* The mesh points around the face, in order. */
static const int kOutline[] = {10,  338, 297, 332, 284, 251, 389, 356, 454, 323, 361, 288,
                               397, 365, 379, 378, 400, 377, 152, 148, 176, 149, 150, 136,
                               172, 58,  132, 93,  234, 127, 162, 21,  54,  103, 67,  109};

/* Three bytes in R, G, B order, the same layout as the picture's pixels. */
static const unsigned char kGreen[3] = {0, 255, 0}, kRed[3] = {255, 0, 0}, kYellow[3] = {255, 255, 0};

/* Landmarks of one face as x, y, z triples. keep_points allocates xyz and report_face frees it. */
struct points {
    float* xyz;
    uint64_t count; /* floats */
};

/* Filled once by load_library, which reports success only when every pointer is set, so the calls
   through it need no null checks. */
struct library {
    point_query left_eye, right_eye;
    angles_query angles;
    score_query score;
    type_query type;
    landmarks_query landmarks;
};

static struct library vx;

/* Callback for the landmarks query: result is the struct points handed to that query, and the
   floats are copied into a block of its own. The struct must come in empty, as an earlier block
   would be overwritten without being freed. */
static void keep_points(void* result, const float* xyz, uint64_t count) {
    struct points* p = (struct points*)result;
    /* Zero floats gives NULL and skips the abort test, because malloc(0) may itself return NULL
       and would look like a lack of memory. */
    p->xyz = count ? malloc(count * sizeof *xyz) : NULL;
    if (count && !p->xyz) abort();
    if (count) memcpy(p->xyz, xyz, count * sizeof *xyz);
    p->count = count;
}

/* The mesh's outline; other landmark sets are few points, drawn as they are. */
static void draw_landmarks(struct picture* p, const struct points* points) {
    const uint64_t n = points->count / 3;
    if (n == kMeshPoints) {
        const int k = (int)(sizeof kOutline / sizeof *kOutline);
        for (int i = 0; i < k; ++i) {
            const float* a = points->xyz + 3 * kOutline[i];
            /* The remainder closes the loop: with 36 outline points, i = 35 gives index 0, so
               point 109 is joined back to point 10. */
            const float* b = points->xyz + 3 * kOutline[(i + 1) % k];
            draw_line(p, a[0], a[1], b[0], b[1], kYellow);
        }
        return;
    }
    /* Casting to int drops the fraction, so x = 12.9 is painted in column 12. The third float of
       each triple is not used for drawing. */
    for (uint64_t i = 0; i < n; ++i) paint(p, (int)points->xyz[3 * i], (int)points->xyz[3 * i + 1], kYellow);
}

/* Takes whole triples only: with 7 floats k runs over 0 and 3 and the last float is dropped, which
   agrees with count / 3 elsewhere. A face without landmarks still gets its newline. */
static int write_landmarks(FILE* file, const struct points* points) {
    for (uint64_t k = 0; k + 2 < points->count; k += 3)
        if (fprintf(file, "%s%.2f,%.2f,%.2f", k ? " " : "", points->xyz[k], points->xyz[k + 1], points->xyz[k + 2]) < 0)
            return 0;
    return fputc('\n', file) != EOF;
}

/* Prints one face, draws it and writes its landmarks; false when a query failed. */
static int report_face(void* sample, uint64_t index, struct picture* picture, FILE* landmarks_file) {
    /* One slot serves every query below, so each call is checked before the next one and before
       its results are used. */
    void* exception = NULL;
    int32_t x = 0, y = 0, w = 0, h = 0;
    base.rectangle(sample, &x, &y, &w, &h, &exception);
    if (failed(exception, "reading the face's box")) return 0;
    const float score = vx.score(sample, &exception);
    if (failed(exception, "reading the face's score")) return 0;
    const int32_t type = vx.type(sample, &exception);
    if (failed(exception, "reading the face's type")) return 0;
    /* Drawn before the type is looked at, so profile faces get their box as well. */
    draw_box(picture, x, y, w, h, kGreen);
    if (type != kFrontal) {
        printf("face %llu: box %d %d %d %d score %.3f profile\n", (unsigned long long)index, x, y, w, h, score);
        /* An empty line stands for a profile face, which keeps line n of the landmarks file
           matched to face n. */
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
    /* The crosses come after the landmarks so that the yellow drawing does not cover them. */
    draw_cross(picture, lx, ly, kRed);
    draw_cross(picture, rx, ry, kRed);
    /* With no landmarks file this counts as written. The result is kept in a variable so the
       points are freed on failure too. */
    const int written = !landmarks_file || write_landmarks(landmarks_file, &points);
    free(points.xyz);
    return written;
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

/* The library handle must stay open for the whole run, since vx holds addresses inside it. */
static int load_library(const char* path) {
    void* lib = open_library(path);
    if (!lib) return 0;
    vx.left_eye = (point_query)dlsym(lib, VULTEX_FN_NAME(RawSample_getLeftEye));
    vx.right_eye = (point_query)dlsym(lib, VULTEX_FN_NAME(RawSample_getRightEye));
    vx.angles = (angles_query)dlsym(lib, VULTEX_FN_NAME(RawSample_getAngles));
    vx.score = (score_query)dlsym(lib, VULTEX_FN_NAME(RawSample_getScore));
    vx.type = (type_query)dlsym(lib, VULTEX_FN_NAME(RawSample_getType));
    vx.landmarks = (landmarks_query)dlsym(lib, VULTEX_FN_NAME(RawSample_getLandmarks));
    if (vx.left_eye && vx.right_eye && vx.angles && vx.score && vx.type && vx.landmarks) return 1;
    fprintf(stderr, "%s lacks the expected exports\n", path);
    return 0;
}

int main(int argc, char** argv) {
    const char* landmarks_name = NULL;
    int first = 1;
    /* With the option, first moves from 1 to 3 and the remaining arguments are counted from there:
       "capture --landmarks out.txt PREFIX PHOTO" has argc 5, and 5 - 3 = 2 is accepted. */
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
        !conf_file_path(capturer_file_path, sizeof capturer_file_path, conf_dir, capturer_file))
        return 2;
    if (!load_library(path)) return 1;

    struct picture picture = {NULL, 0, 0};
    int channels = 0;
    /* The final 3 makes stb_image convert any photo to RGB; channels only receives the count
       stored in the file. */
    picture.rgb = stbi_load(photo, &picture.width, &picture.height, &channels, 3);
    if (!picture.rgb) {
        fprintf(stderr, "cannot read %s: %s\n", photo, stbi_failure_reason());
        return 1;
    }

    /* Stays 1 until capture and the opening of the landmarks file have succeeded, so each goto
       before that exits with failure. */
    int status = 1;
    FILE* landmarks_file = NULL;
    void* exception = NULL;
    void* capturer = NULL;
    struct samples found = {NULL, 0};
    void* service = base.create_service(conf_dir, NULL, NULL, &exception);
    if (failed(exception, "service creation")) goto free_image;
    capturer = base.create_capturer(service, capturer_file_path, 0, NULL, NULL, &exception);
    if (failed(exception, "capturer creation")) goto free_service;
    base.capture(capturer, picture.rgb, picture.width, picture.height, kRgb, &found, keep_samples, &exception);
    if (failed(exception, "capture")) goto free_capturer;
    /* Opened only after a successful capture, because mode "w" empties an existing file. */
    if (landmarks_name && !(landmarks_file = fopen(landmarks_name, "w"))) {
        perror(landmarks_name);
        goto free_samples;
    }

    status = 0;
    /* Stops at the first face that fails; the picture is then not written. */
    for (uint64_t i = 0; i < found.count && status == 0; ++i)
        if (!report_face(found.items[i], i, &picture, landmarks_file)) status = 1;
    /* Buffered text may reach the disk only here, so a full disk can first show up as an fclose
       error. The file is closed even after a failed face. */
    if (landmarks_file && fclose(landmarks_file) != 0) {
        perror(landmarks_name);
        status = 1;
    }
    if (status == 0) {
        char output[4096];
        output_name(photo, "_faces.png", output, sizeof output);
        if (stbi_write_png(output, picture.width, picture.height, 3, picture.rgb, picture.width * 3)) {
            printf("wrote %s (%llu faces)\n", output, (unsigned long long)found.count);
        } else {
            fprintf(stderr, "cannot write %s\n", output);
            status = 1;
        }
    }

/* The labels fall through in reverse order of creation: samples, capturer, service, pixels. Each
   goto enters at the last thing that was obtained, and the successful path runs through all of
   them. */
free_samples:
    for (uint64_t i = 0; i < found.count; ++i) base.destroy(found.items[i]);
    free(found.items);
free_capturer:
    base.destroy(capturer);
free_service:
    base.destroy(service);
free_image:
    stbi_image_free(picture.rgb);
    return status;
}
