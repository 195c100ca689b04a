/* Calibrates a camera from a folder of its photos of a chessboard with an installed
 * libvultex.so: the photos go to the calibrator in name order, which finds the board's inner
 * corners and takes the view when it shows the camera something new (a part of the picture or
 * a tilt of the board no taken view had). The first photo with the board sets the size; photos
 * of another size are left out. One line a file:
 *   left01.jpg: 54 corners, taken
 *   left05.jpg: 54 corners, nothing new
 *   notes.txt: not a picture, left out
 * Then the RMS reprojection error, the camera matrix and the distortion coefficients, and the
 * first taken photo undistorted into <photo>_undistorted.png in the working directory. The
 * parameters are written in the library's camera-parameter form to camera_parameters.bin there,
 * for CameraCalibrator_loadCameraParameters.
 * Usage: calibrate INSTALL_PREFIX FOLDER [COLUMNS ROWS]
 * COLUMNS x ROWS: the board's inner corners (default 9 x 6). At least three views must be
 * taken. Photos are read as stored: an EXIF orientation tag is ignored. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <stb_image.h>
#include <stb_image_write.h>

#include "example_support.h"
#include "vultex/vultex.h"

typedef void* (*calibrator_ctor)(void*, void**);
typedef void (*init_calibration)(void*, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t,
                                 int32_t, void**);
typedef void (*add_image)(void*, const void*, int32_t, int32_t, int32_t, int32_t*, int32_t*, float*, void**);
typedef float (*progress_query)(void*, void**);
typedef float (*calibration)(void*, int32_t, void**);
typedef void (*parameters_saver)(void*, void*, vultex_write_func, void**);
typedef void (*undistortion)(void*, const void*, int32_t, int32_t, int32_t, float, void*, void**);

enum { kGray = 0, kChessboard = 0, kMinViews = 3 };

/* The camera-parameter form: int32 label, version, width, height, rows, columns, type, then
 * the nine floats of the camera matrix, int32 coefficient count and the coefficients. */
enum { kMatrixOffset = 28, kCountOffset = 64, kCoefficientsOffset = 68 };

static struct {
    calibrator_ctor create_calibrator;
    init_calibration init;
    add_image add;
    progress_query progress;
    calibration calibrate;
    parameters_saver save;
    undistortion undistort;
} vx;

/* Bytes the library writes. */
struct buffer {
    unsigned char* data;
    size_t size;
};

static void append(void* stream, const void* bytes, uint64_t count) {
    struct buffer* b = (struct buffer*)stream;
    unsigned char* more = realloc(b->data, b->size + count);
    if (!more) abort();
    memcpy(more + b->size, bytes, count);
    b->data = more;
    b->size += count;
}

static int load_library(const char* path) {
    void* lib = open_library(path);
    if (!lib) return 0;
    vx.create_calibrator = (calibrator_ctor)dlsym(lib, VULTEX_FN_NAME(VultexService_createCameraCalibrator));
    vx.init = (init_calibration)dlsym(lib, VULTEX_FN_NAME(CameraCalibrator_initCalibration));
    vx.add = (add_image)dlsym(lib, VULTEX_FN_NAME(CameraCalibrator_addImage));
    vx.progress = (progress_query)dlsym(lib, VULTEX_FN_NAME(CameraCalibrator_getPatternSpaceCoverProgress));
    vx.calibrate = (calibration)dlsym(lib, VULTEX_FN_NAME(CameraCalibrator_calibrate));
    vx.save = (parameters_saver)dlsym(lib, VULTEX_FN_NAME(CameraCalibrator_saveCameraParameters));
    vx.undistort = (undistortion)dlsym(lib, VULTEX_FN_NAME(CameraCalibrator_undistort));
    if (vx.create_calibrator && vx.init && vx.add && vx.progress && vx.calibrate && vx.save && vx.undistort) return 1;
    fprintf(stderr, "%s lacks the expected exports\n", path);
    return 0;
}

static int usage(const char* program) {
    fprintf(stderr,
            "usage: %s INSTALL_PREFIX FOLDER [COLUMNS ROWS]\n"
            "  FOLDER: photos of a chessboard, all of one size, taken by the camera to calibrate\n"
            "  COLUMNS ROWS: the board's inner corners (default 9 6)\n",
            program);
    return 2;
}

/* Offers each photo of the folder to the calibrator, one line each; the name of the first
 * taken one goes to `first_taken`. The count of taken views, or -1 on a library error. */
static int add_photos(void* calibrator, const char* folder, char** names, int count, int columns, int rows,
                      char* first_taken, size_t size) {
    int width = 0, height = 0, taken = 0;
    float* corners = malloc((size_t)columns * rows * 2 * sizeof *corners);
    if (!corners) abort();
    for (int i = 0; i < count; ++i) {
        char path[4096];
        if (!join_path(path, sizeof path, folder, names[i])) continue;
        int w = 0, h = 0, channels = 0;
        unsigned char* gray = stbi_load(path, &w, &h, &channels, 1);
        if (!gray) {
            printf("%s: not a picture, left out\n", names[i]);
            continue;
        }
        void* exception = NULL;
        if (!taken && (w != width || h != height)) { /* no board yet: this photo sets the size */
            width = w, height = h;
            vx.init(calibrator, width, height, kChessboard, columns, rows, 0, 0, 0, 0, &exception);
            if (failed(exception, "starting the calibration")) taken = -1;
        }
        if (taken >= 0 && (w != width || h != height)) {
            printf("%s: %d x %d, not the taken photos' %d x %d, left out\n", names[i], w, h, width, height);
        } else if (taken >= 0) {
            int32_t found = 0, accepted = 0;
            vx.add(calibrator, gray, w, h, kGray, &found, &accepted, corners, &exception);
            if (failed(exception, "finding the board")) {
                taken = -1;
            } else if (!found) {
                printf("%s: no board found\n", names[i]);
            } else {
                printf("%s: %d corners, %s\n", names[i], found, accepted ? "taken" : "nothing new");
                if (accepted && !taken++) snprintf(first_taken, size, "%s", names[i]);
            }
        }
        stbi_image_free(gray);
        if (taken < 0) break;
    }
    free(corners);
    return taken;
}

/* Prints the camera matrix and the coefficients of the saved form and writes it to a file. */
static int report_parameters(const struct buffer* form) {
    float k[9], d[14];
    int32_t count = 0;
    if (form->size < kCoefficientsOffset) return 0;
    memcpy(k, form->data + kMatrixOffset, sizeof k);
    memcpy(&count, form->data + kCountOffset, sizeof count);
    if (count < 4 || count > 14 || form->size < kCoefficientsOffset + count * sizeof *d) return 0;
    memcpy(d, form->data + kCoefficientsOffset, count * sizeof *d);
    printf("camera matrix\n");
    for (int r = 0; r < 3; ++r) printf("  %9.2f %9.2f %9.2f\n", k[3 * r], k[3 * r + 1], k[3 * r + 2]);
    static const char* const kNames[] = {"k1", "k2", "p1", "p2", "k3"};
    printf("distortion");
    for (int i = 0; i < count; ++i) {
        if (i < 5)
            printf(" %s %.5f", kNames[i], d[i]);
        else
            printf(" c%d %.5f", i + 1, d[i]);
    }
    printf("\n");
    FILE* file = fopen("camera_parameters.bin", "wb");
    const int written = file && fwrite(form->data, 1, form->size, file) == form->size;
    if (file && fclose(file) != 0) return 0;
    if (written) printf("wrote camera_parameters.bin\n");
    return written;
}

/* The photo undistorted (every pixel of the result valid) into <photo>_undistorted.png. */
static int write_undistorted(void* calibrator, const char* folder, const char* name) {
    char path[4096], output[4096];
    if (!join_path(path, sizeof path, folder, name)) return 0;
    int width = 0, height = 0, channels = 0;
    unsigned char* rgb = stbi_load(path, &width, &height, &channels, 3);
    if (!rgb) return 0;
    unsigned char* result = malloc((size_t)width * height * 3);
    if (!result) abort();
    void* exception = NULL;
    vx.undistort(calibrator, rgb, width, height, kRgb, 0.0f, result, &exception);
    int status = !failed(exception, "undistortion");
    output_name(name, "_undistorted.png", output, sizeof output);
    if (status && stbi_write_png(output, width, height, 3, result, width * 3)) {
        printf("wrote %s\n", output);
    } else if (status) {
        fprintf(stderr, "cannot write %s\n", output);
        status = 0;
    }
    free(result);
    stbi_image_free(rgb);
    return status;
}

int main(int argc, char** argv) {
    if (argc != 3 && argc != 5) return usage(argv[0]);
    const char* prefix = argv[1];
    const char* folder = argv[2];
    const int columns = argc == 5 ? atoi(argv[3]) : 9, rows = argc == 5 ? atoi(argv[4]) : 6;
    if (columns < 2 || rows < 2) return usage(argv[0]);

    char path[4096], conf_dir[4096];
    if (!join_path(path, sizeof path, prefix, "lib/libvultex.so") ||
        !join_path(conf_dir, sizeof conf_dir, prefix, "conf/vultex"))
        return 2;
    if (!load_library(path)) return 1;
    int count = 0;
    char** names = list_folder(folder, &count);
    if (!names) {
        perror(folder);
        return 1;
    }

    int status = 1;
    void* exception = NULL;
    void* calibrator = NULL;
    struct buffer form = {NULL, 0};
    char first_taken[4096] = "";
    void* service = base.create_service(conf_dir, NULL, NULL, &exception);
    if (failed(exception, "service creation")) goto free_names;
    calibrator = vx.create_calibrator(service, &exception);
    if (failed(exception, "calibrator creation")) goto free_service;
    const int taken = add_photos(calibrator, folder, names, count, columns, rows, first_taken, sizeof first_taken);
    if (taken < 0) goto free_calibrator;
    const float cover = vx.progress(calibrator, &exception);
    if (failed(exception, "reading the cover")) goto free_calibrator;
    printf("%d views taken, covering %.0f %% of the picture\n", taken, 100 * cover);
    if (taken < kMinViews) {
        fprintf(stderr, "at least %d views must be taken: photograph the board in other places and tilts\n",
                kMinViews);
        goto free_calibrator;
    }
    const float rms = vx.calibrate(calibrator, kMinViews, &exception);
    if (failed(exception, "calibration")) goto free_calibrator;
    printf("RMS reprojection error %.4f px\n", rms);
    vx.save(calibrator, &form, append, &exception);
    if (failed(exception, "saving the parameters")) goto free_calibrator;
    if (report_parameters(&form) && write_undistorted(calibrator, folder, first_taken)) status = 0;

free_calibrator:
    free(form.data);
    base.destroy(calibrator);
free_service:
    base.destroy(service);
free_names:
    free_names(names, count);
    return status;
}
