/* The installed 2D liveness estimator through the library's C interface: the shared liveness
 * photos (two attacks, one live face), one face each by the installed default capturer, from the
 * encoded files and from the client's own decode (EXIF orientation applied) as BGR and as RGB.
 * Depth liveness by surface fitting on made depth maps of a plane and a face relief. Also the
 * liveness exports' presence and their refusals of null arguments. */
#include <stb_image.h>

#include <math.h>

#include "c_check.h"

typedef void* (*ctor_fn)(const char*, const char*, const char*, void**);
typedef void* (*create_e_fn)(void*, const char*, int32_t, const char* const*, const double*, void**);
typedef void (*capture_encoded_fn)(void*, const void*, int32_t, void*, vultex_samples_func, void**);
typedef void (*capture_raw_fn)(void*, const void*, int32_t, int32_t, int32_t, void*, vultex_samples_func, void**);
typedef void (*liveness_2d_fn)(void*, void*, int32_t*, float*, void**);
typedef void* (*create_fn)(void*, const char*, void**);
typedef void* (*manual_eyes_fn)(void*, const void*, int32_t, int32_t, int32_t, float, float, float, float, void**);
/* The map's height comes before its width here (240, 320), the reverse of the capture functions,
   which take width first. The last integer is the row stride in bytes, 0 for packed rows. */
typedef int32_t (*depth_fn)(void*, void*, int32_t, int32_t, float, float, float, float, float, float, float,
                            const uint16_t*, int32_t, void**);

/* A 320 x 240 depth map (1 mm units, 60 x 45 degree fields) of a plane 600 mm away or of a face
 * relief (half ellipsoid 150 x 190 x 160 mm, 25 mm nose) whose eyes lie 20 mm above its centre,
 * 65 mm apart; the eyes in the 640 x 480 frame at scale 2. */
static const double kx = 0.57735026918962573 / 160, ky = 0.41421356237309503 / 120;

/* Depth in millimetres of the relief at x, y millimetres from its centre, y pointing up, or 0
   outside the ellipse with half axes 75 and 95. The rim lies at 680; at the centre the result is
   680 - 80 - 21.4, about 578.6, the nose being centred 5 mm lower. */
static double relief_depth(double x, double y) {
    const double u = x / 75, v = y / 95, r = 1 - u * u - v * v;
    if (r <= 0) return 0;
    return 680 - 80 * sqrt(r) - 25 * exp(-(x * x + (y + 5) * (y + 5)) / 162.0);
}

/* Fills 320 x 240 packed values by following the ray of each pixel to the surface. With relief 0
   the inner loop does not run and every pixel stays at 600. */
static void depth_scene(int relief, uint16_t* depth) {
    for (int i = 0; i < 240; ++i)
        for (int j = 0; j < 320; ++j) {
            double z = 600;
            for (int k = 0; relief && k < 30 && z > 0; ++k) {
                /* Where the ray meets the relief depends on the depth being sought, so it is
                   approached step by step. kx and ky are the tangents of half the fields, 30 and
                   22.5 degrees, per pixel from the middle: at 600 mm one column is about 2.17 mm
                   wide. 120 - i turns downward rows into an upward y. */
                const double next = relief_depth(z * kx * (j - 160), z * ky * (120 - i));
                /* Averaging halves the step and damps the search. At the middle pixel the start is
                   21.4 mm off and each round halves that. A ray that leaves the ellipse gets 0,
                   which also ends the loop. */
                z = next > 0 ? 0.5 * (z + next) : 0;
            }
            /* Rounds to whole millimetres, so 578.6 becomes 579; a pixel without surface stays
               exactly 0. */
            depth[i * 320 + j] = (uint16_t)(z > 0 ? z + 0.5 : 0);
        }
}

/* Counts the samples of a capture, keeping the first (the caller frees it) and freeing the others. */
struct first_sample {
    void* sample;
    uint64_t count;
};

/* The count adds up over all calls of the callback, so a capture that delivers in several portions
   is still counted in full. With no samples the pointer stays NULL. */
static void keep_first_sample(void* result, void** samples, uint64_t count) {
    struct first_sample* first = (struct first_sample*)result;
    first->count += count;
    for (uint64_t i = 0; i < count; ++i) {
        /* Only the first sample of the first delivery is kept; once one is held, the first of a
           later delivery is destroyed like the rest. */
        if (i == 0 && !first->sample)
            first->sample = samples[0];
        else
            destroy(samples[i]);
    }
}

/* JPEG segment lengths are big-endian, while the TIFF part inside EXIF names its own order, hence
   the flag. The bytes 12 01 read as 0x0112 when little is set and as 0x1201 otherwise. */
static uint16_t read16(const unsigned char* p, int little) { return little ? p[0] | p[1] << 8 : p[0] << 8 | p[1]; }
static uint32_t read32(const unsigned char* p, int little) {
    return little ? (uint32_t)read16(p, 1) | (uint32_t)read16(p + 2, 1) << 16
                  : (uint32_t)read16(p, 0) << 16 | (uint32_t)read16(p + 2, 0);
}

/* The EXIF orientation of a JPEG file (1 when it has none). */
static int exif_orientation(const struct bytes* file) {
    /* Starts behind the two bytes of the start-of-image marker. Each round then needs four bytes,
       the marker and the segment length. */
    size_t i = 2;
    while (i + 4 <= file->size && file->data[i] == 0xFF) {
        const unsigned marker = file->data[i + 1];
        const size_t length = read16(file->data + i + 2, 0);
        const unsigned char* seg = file->data + i + 4;
        /* The length counts its own two bytes, so 16 is the least that holds them, the six of the
           Exif signature and the eight of the TIFF header. The size test comes before the memcmp
           so that the signature is not read beyond the file. */
        if (marker == 0xE1 && length >= 16 && i + 2 + length <= file->size && memcmp(seg, "Exif\0\0", 6) == 0) {
            const unsigned char* tiff = seg + 6;
            /* What remains of the segment after the length field and the signature. The offsets
               inside the TIFF part count from its own start and are checked against this size. */
            const size_t tiff_size = length - 8;
            const int little = tiff[0] == 'I';
            const uint32_t ifd = read32(tiff + 4, little);
            if (ifd + 2 > tiff_size) return 1;
            const unsigned entries = read16(tiff + ifd, little);
            /* Directory entries take 12 bytes each after a two-byte count. The loop stops at the
               count or at the last entry that fits whole in the segment, whichever comes first. */
            for (unsigned e = 0; e < entries && ifd + 2 + 12 * (e + 1) <= tiff_size; ++e) {
                const unsigned char* entry = tiff + ifd + 2 + 12 * e;
                /* 0x112 is the Orientation tag; its value is a 16-bit number stored in the entry
                   itself, 8 bytes in. */
                if (read16(entry, little) == 0x112) return read16(entry + 8, little);
            }
            return 1;
        }
        /* Compressed image data follows the start-of-scan marker, so there are no more segments to
           step through. */
        if (marker == 0xDA) break;
        /* Two bytes of marker plus the length: a segment at 2 with length 16 puts the next marker
           at 20. */
        i += 2 + length;
    }
    return 1;
}

/* The decoded photo turned upright by its orientation, as 3-byte pixels in RGB order (or BGR
 * with `bgr`); width and height of the upright photo. */
static unsigned char* upright_pixels(const struct bytes* file, int bgr, int* width, int* height) {
    int w, h, channels;
    /* The last argument forces three channels, so a grey photo also arrives as RGB. On a failed
       decode the function returns NULL and leaves width and height unset. */
    unsigned char* decoded = stbi_load_from_memory(file->data, (int)file->size, &w, &h, &channels, 3);
    if (!decoded) return NULL;
    const int orientation = exif_orientation(file);
    /* Orientations 5 to 8 include a quarter turn, so the upright photo has the stored sides
       exchanged. */
    const int swap = orientation >= 5;
    *width = swap ? h : w;
    *height = swap ? w : h;
    unsigned char* out = (unsigned char*)malloc((size_t)w * h * 3);
    for (int y = 0; y < *height; ++y)
        for (int x = 0; x < *width; ++x) {
            /* The stored pixel shown at (x, y). */
            int sx = x, sy = y;
            /* Maps each upright pixel back to the stored one. With orientation 6 and a stored 640
               x 480 photo, the upright corner (0, 0) comes from stored (0, 479): the bottom left
               becomes the top left, a clockwise turn. */
            switch (orientation) {
                case 2: sx = w - 1 - x; break;
                case 3: sx = w - 1 - x; sy = h - 1 - y; break;
                case 4: sy = h - 1 - y; break;
                case 5: sx = y; sy = x; break;
                case 6: sx = y; sy = h - 1 - x; break;
                case 7: sx = w - 1 - y; sy = h - 1 - x; break;
                case 8: sx = w - 1 - y; sy = x; break;
                default: break;
            }
            /* The source row is w pixels long and the target row *width; the two differ after a
               quarter turn and must not be mixed up. */
            const unsigned char* s = decoded + ((size_t)sy * w + sx) * 3;
            unsigned char* d = out + ((size_t)y * *width + x) * 3;
            d[0] = s[bgr ? 2 : 0];
            d[1] = s[1];
            d[2] = s[bgr ? 0 : 2];
        }
    stbi_image_free(decoded);
    /* The caller releases this buffer with free, unlike the decoder's own, which went back through
       stbi_image_free. */
    return out;
}

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s path/to/libvultex.so installation-prefix photos-folder\n", argv[0]);
        return 2;
    }
    void* lib = open_library(argv[1]);
    if (!lib) return 1;
    ctor_fn make_service = (ctor_fn)resolve(lib, VULTEX_FN_NAME(VultexService_constructor2));
    create_e_fn create_capturer = (create_e_fn)resolve(lib, VULTEX_FN_NAME(VultexService_createCapturerE));
    capture_encoded_fn capture = (capture_encoded_fn)resolve(lib, VULTEX_FN_NAME(Capturer_capture_encoded_image));
    capture_raw_fn capture_raw = (capture_raw_fn)resolve(lib, VULTEX_FN_NAME(Capturer_capture_raw_image));
    create_e_fn create_2d = (create_e_fn)resolve(lib, VULTEX_FN_NAME(VultexService_createLiveness2DEstimatorE));
    liveness_2d_fn liveness_2d = (liveness_2d_fn)resolve(lib, VULTEX_FN_NAME(Liveness2DEstimator_estimateLiveness));
    /* The pointers are dropped: these three exports only have to exist, and the test of failed
       below ends the run if one is absent. */
    resolve(lib, VULTEX_FN_NAME(VultexService_createDepthLivenessEstimatorE));
    resolve(lib, VULTEX_FN_NAME(VultexService_createIRLivenessEstimatorE));
    resolve(lib, VULTEX_FN_NAME(IRLivenessEstimator_estimateLiveness));
    if (failed) return 1;

    char conf_dir[2048], path[4096];
    snprintf(conf_dir, sizeof conf_dir, "%s/conf/vultex", argv[2]);
    void* exception = NULL;
    void* service = make_service(conf_dir, NULL, NULL, &exception);
    CHECK(service != NULL && exception == NULL);
    snprintf(path, sizeof path, "%s/common_capturer_uld_mesh.xml", conf_dir);
    void* capturer = create_capturer(service, path, 0, NULL, NULL, &exception);
    CHECK(capturer != NULL && code_of(exception) == 0);
    snprintf(path, sizeof path, "%s/liveness_2d_estimator_v2.xml", conf_dir);
    /* The slot is cleared before a call whose code is checked, so that the code read afterwards
       belongs to that call. */
    exception = NULL;
    void* estimator = create_2d(service, path, 0, NULL, NULL, &exception);
    if (exception) fprintf(stderr, "  %s\n", exc_what(exception));
    CHECK(estimator != NULL && code_of(exception) == 0);
    if (!capturer || !estimator) return 1;

    const char* photos[] = {"liveness_image_F1.jpg", "liveness_image_F2.jpg", "liveness_image_T1.jpg"};
    /* In the order of the photos: 2 for the two attacks, 1 for the live face. The score thresholds
       below are chosen by the same value. */
    const int32_t expected[] = {2, 2, 1};
    for (int p = 0; p < 3; ++p) {
        snprintf(path, sizeof path, "%s/%s", argv[3], photos[p]);
        struct bytes file = read_file(path);
        CHECK(file.size > 0);
        struct first_sample face = {NULL, 0};
        exception = NULL;
        capture(capturer, file.data, (int32_t)file.size, &face, keep_first_sample, &exception);
        CHECK(code_of(exception) == 0 && face.count == 1);
        /* -1 is neither a verdict nor a score the checks accept, so an estimator that wrote
           nothing would be noticed. */
        int32_t verdict = -1;
        float score = -1;
        exception = NULL;
        liveness_2d(estimator, face.sample, &verdict, &score, &exception);
        CHECK(code_of(exception) == 0 && verdict == expected[p]);
        CHECK(expected[p] == 2 ? score < 0.2f : score > 0.8f);
        printf("%s: verdict %d, score %.6f\n", photos[p], (int)verdict, score);

        /* The client's own decode, upright, as BGR (format 2) and as RGB (format 1). */
        float raw_scores[2] = {-1, -1};
        /* The index is also the place in raw_scores: 0 for RGB, 1 for BGR. */
        for (int bgr = 0; bgr < 2; ++bgr) {
            int width = 0, height = 0;
            unsigned char* pixels = upright_pixels(&file, bgr, &width, &height);
            /* The photos are expected upright at 480 x 640; a turn that was missed would exchange
               the two numbers. */
            CHECK(pixels != NULL && width == 480 && height == 640);
            struct first_sample raw_face = {NULL, 0};
            exception = NULL;
            if (pixels) capture_raw(capturer, pixels, width, height, bgr ? 2 : 1, &raw_face, keep_first_sample, &exception);
            CHECK(code_of(exception) == 0 && raw_face.count == 1);
            int32_t raw_verdict = -1;
            exception = NULL;
            liveness_2d(estimator, raw_face.sample, &raw_verdict, &raw_scores[bgr], &exception);
            CHECK(code_of(exception) == 0 && raw_verdict == expected[p]);
            destroy(raw_face.sample);
            free(pixels);
        }
        printf("  own decode: RGB %.6f, BGR %.6f\n", raw_scores[0], raw_scores[1]);
        /* The channel order must not change the score by 1e-4 or more in either direction. The
           test for at least 0 is needed because two scores left at -1 would agree perfectly. */
        CHECK(raw_scores[0] >= 0 && raw_scores[0] - raw_scores[1] < 1e-4f && raw_scores[1] - raw_scores[0] < 1e-4f);

        /* Null outputs are refused; a failed call leaves verdict 0 and the score untouched. */
        verdict = -1;
        /* Reset because both still hold the good results of the call above; the -1 is what shows
           below that the score was not touched. */
        score = -1;
        exception = NULL;
        liveness_2d(estimator, face.sample, &verdict, NULL, &exception);
        CHECK(code_of(exception) == 0x8d21f4b6u && verdict == 0);
        exception = NULL;
        liveness_2d(estimator, NULL, &verdict, &score, &exception);
        CHECK(code_of(exception) == 0x6001ae69u && verdict == 0 && score == -1);
        destroy(face.sample);
        free(file.data);
    }
    /* Depth liveness by surface fitting (installed file) on the plane and the face relief, rows
     * packed (stride 0) and 1280 bytes apart. */
    create_fn create_depth = (create_fn)resolve(lib, VULTEX_FN_NAME(VultexService_createDepthLivenessEstimator));
    depth_fn depth_liveness = (depth_fn)resolve(lib, VULTEX_FN_NAME(DepthLivenessEstimator_estimateLiveness));
    manual_eyes_fn manual = (manual_eyes_fn)resolve(lib, VULTEX_FN_NAME(Capturer_manualCapture_raw_image_eyes_points));
    snprintf(path, sizeof path, "%s/capturer_manual.yml", conf_dir);
    exception = NULL;
    void* manual_capturer = create_capturer(service, path, 0, NULL, NULL, &exception);
    CHECK(manual_capturer != NULL && code_of(exception) == 0);
    snprintf(path, sizeof path, "%s/depth_liveness_estimator.xml", conf_dir);
    exception = NULL;
    void* depth_estimator = create_depth(service, path, &exception);
    CHECK(depth_estimator != NULL && code_of(exception) == 0);
    if (manual_capturer && depth_estimator) {
        /* One byte per pixel, all black. The eyes are given by hand, so the picture need not show
           a face. */
        unsigned char* frame = (unsigned char*)calloc(640 * 480, 1);
        /* The eye offsets in depth pixels at 600 mm: 32.5 mm is about 15.0 columns and 20 mm about
           9.7 rows. Doubled for the larger frame, the eyes lie near (290, 221) and (350, 221). */
        const double eye_x = 32.5 / (600 * kx), eye_y = 20 / (600 * ky);
        exception = NULL;
        void* face = manual(manual_capturer, frame, 640, 480, 0, (float)(2 * (160 - eye_x)), (float)(2 * (120 - eye_y)),
                            (float)(2 * (160 + eye_x)), (float)(2 * (120 - eye_y)), &exception);
        CHECK(face != NULL && code_of(exception) == 0);
        /* Twice the width of the map, so that the same buffer also holds the rows spread 1280
           bytes apart, which is 640 values of two bytes. */
        uint16_t* depth = (uint16_t*)calloc(640 * 240, sizeof(uint16_t));
        for (int relief = 0; relief < 2 && face; ++relief) {
            /* Written anew for each scene, because the wide pass of the previous one has spread
               the rows over the buffer. */
            depth_scene(relief, depth);
            for (int wide = 0; wide < 2; ++wide) {
                /* Goes from the last row to the first. Row 1 moves to value 640, where packed row
                   2 begins, so going upwards would overwrite rows not yet moved. */
                if (wide)
                    for (int i = 239; i >= 0; --i) memmove(depth + i * 640, depth + i * 320, 320 * sizeof(uint16_t));
                exception = NULL;
                const int32_t result = depth_liveness(depth_estimator, face, 240, 320, 0, 0, 2, 2, 60, 45, 1, depth,
                                                      wide ? 1280 : 0, &exception);
                CHECK(code_of(exception) == 0 && result == (relief ? 1 : 2));
                printf("depth %s, stride %d: verdict %d\n", relief ? "relief" : "plane", wide ? 1280 : 0, (int)result);
            }
        }
        /* A negative stride and a null map are refused; a failed call gives 0. */
        exception = NULL;
        /* 640 bytes is the true length of a packed row, so only the sign is wrong in this call. */
        CHECK(depth_liveness(depth_estimator, face, 240, 320, 0, 0, 2, 2, 60, 45, 1, depth, -640, &exception) == 0);
        CHECK(code_of(exception) == 0x1f7c02b3u);
        exception = NULL;
        CHECK(depth_liveness(depth_estimator, face, 240, 320, 0, 0, 2, 2, 60, 45, 1, NULL, 0, &exception) == 0);
        CHECK(code_of(exception) == 0x92633481u);
        free(depth);
        free(frame);
        destroy(face);
    }
    destroy(depth_estimator);
    destroy(manual_capturer);

    exception = NULL;
    int32_t verdict = -1;
    float score = -1;
    /* Everything is valid except the two objects. The missing estimator is reported with a code of
       its own, different from the one for a missing sample above, and the verdict is still set to
       0. */
    liveness_2d(NULL, NULL, &verdict, &score, &exception);
    CHECK(code_of(exception) == 0x4e554c4cu && verdict == 0);

    /* The estimator and the capturer were made from the service, so the service goes last. */
    destroy(estimator);
    destroy(capturer);
    destroy(service);
    printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
