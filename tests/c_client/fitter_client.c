/* The face fitter block through the installed library: "uld" finds the portrait's face, then
 * FACE_FITTER "mesh", both made by the service's createProcessingBlock, writes 470 points of three
 * "proj" values each, the 21 named landmarks and the "pose", read through the Context functions;
 * the eyes lie inside the face box, left of the image before right. */
#include "block_functions.h"

/* The order matters: main picks the two eye centres by position, "left_eye" at index 7 and
   "right_eye" at index 10, and loops over exactly 21 entries. Adding or moving a name means
   changing those numbers too. */
static const char* const named[] = {
    "left_eye_brow_left", "left_eye_brow_up", "left_eye_brow_right", "right_eye_brow_left", "right_eye_brow_up",
    "right_eye_brow_right", "left_eye_left", "left_eye", "left_eye_right", "right_eye_left", "right_eye",
    "right_eye_right", "left_ear_bottom", "nose_left", "nose", "nose_right", "right_ear_bottom", "mouth_left",
    "mouth", "mouth_right", "chin"};

/* Exits with 2 on wrong usage, and with 1 when setup stops early or a check has failed. Failed
   checks are only counted, so the later ones still run. */
int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s path/to/libvultex.so installation-prefix portrait.jpg\n", argv[0]);
        return 2;
    }
    void* lib = open_library(argv[1]);
    struct block_functions f = {0};
    if (!lib || !resolve_block_functions(lib, &f)) return 1;
    void* service = open_block_service(lib, argv[2]);
    if (!service) return 1;
    void *detector_config = NULL, *fitter_config = NULL;
    void* detector = create_named_block(&f, service, "FACE_DETECTOR", "uld", &detector_config);
    void* fitter = create_named_block(&f, service, "FACE_FITTER", "mesh", &fitter_config);
    if (!detector || !fitter) return 1;

    void* exception = NULL;
    struct bytes photo = read_file(argv[3]);
    void* image = f.from_encoded_image(photo.data, photo.size, &exception);
    void* context = f.context_create(&exception);
    /* The insert makes the "image" entry and the copy fills it, so the context and the decoded
       image are separate objects, each destroyed at the end. */
    f.copy(image, f.insert(context, "image", &exception), &exception);
    f.process(detector, context, &exception);
    CHECK(exception == NULL);
    void* objects = f.by_key(context, "objects", &exception);
    CHECK(f.length(objects, &exception) == 1);
    /* Runs on the same context, because the fitter works on the face the detector has just put
       under "objects". */
    f.process(fitter, context, &exception);
    CHECK(exception == NULL);
    if (exception) fprintf(stderr, "fit: %s\n", exc_what(exception));

    /* Looked up afresh from the context, so nothing below relies on a pointer taken before the
       fitter ran. */
    void* face = f.by_index(f.by_key(context, "objects", &exception), 0, &exception);
    void* bbox = f.by_key(face, "bbox", &exception);
    double b[4] = {0, 0, 0, 0};
    /* Left, top, right, bottom as fractions of the image. The landmarks use the same scale, so
       they are compared without multiplying by the picture's size. */
    for (int k = 0; k < 4; ++k) b[k] = f.get_double(f.by_index(bbox, k, &exception), &exception);
    void* keypoints = f.by_key(face, "keypoints", &exception);
    void* points = f.by_key(keypoints, "points", &exception);
    CHECK(f.length(points, &exception) == 470);
    uint64_t three = 0;
    for (uint64_t i = 0; i < 470; ++i)
        three += f.length(f.by_key(f.by_index(points, (int64_t)i, &exception), "proj", &exception), &exception) == 3;
    CHECK(three == 470);
    CHECK(strcmp(f.get_str(f.by_key(keypoints, "fitter_type", &exception), &exception), "mesh") == 0);
    double eyes[2][2] = {{0, 0}, {0, 0}};
    for (int n = 0; n < 21; ++n) {
        void* proj = f.by_key(f.by_key(keypoints, named[n], &exception), "proj", &exception);
        const double x = f.get_double(f.by_index(proj, 0, &exception), &exception);
        const double y = f.get_double(f.by_index(proj, 1, &exception), &exception);
        /* A named landmark has two "proj" values, x and y, unlike the three of each entry in
           "points". */
        CHECK(exception == NULL && f.length(proj, &exception) == 2);
        if (n == 7 || n == 10) {
            /* The comparison serves as the row number: n = 7 gives row 0, the left eye, and n = 10
               gives row 1, the right eye. */
            eyes[n == 10][0] = x;
            eyes[n == 10][1] = y;
        }
    }
    /* Strict comparisons, so eyes and a box left at their initial zeros fail here. */
    for (int e = 0; e < 2; ++e) CHECK(eyes[e][0] > b[0] && eyes[e][0] < b[2] && eyes[e][1] > b[1] && eyes[e][1] < b[3]);
    CHECK(eyes[0][0] < eyes[1][0]);
    void* pose = f.by_key(face, "pose", &exception);
    const double yaw = f.get_double(f.by_key(pose, "yaw", &exception), &exception);
    const double pitch = f.get_double(f.by_key(pose, "pitch", &exception), &exception);
    const double roll = f.get_double(f.by_key(pose, "roll", &exception), &exception);
    /* A NaN angle fails as well, since comparisons with it are false. */
    CHECK(exception == NULL && yaw > -30 && yaw < 30 && pitch > -30 && pitch < 30 && roll > -15 && roll < 15);
    printf("eyes (%.3f %.3f) (%.3f %.3f), pose yaw %.1f pitch %.1f roll %.1f\n", eyes[0][0], eyes[0][1], eyes[1][0],
           eyes[1][1], yaw, pitch, roll);

    f.context_destroy(context);
    f.context_destroy(image);
    /* The blocks are destroyed before their configurations and the service that made them. */
    f.destroy_block(fitter);
    f.destroy_block(detector);
    f.context_destroy(fitter_config);
    f.context_destroy(detector_config);
    destroy(service);
    free(photo.data);
    printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
