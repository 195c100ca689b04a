// The camera calibrator's exports and the service's calibrator creation. Each export checks the
// handle (and wraps the caller's stream) in the frame of the operation's wrap code, then calls
// the operation, which runs its own frame.
#include "api/components/factory_frame.h"
#include "api_base/frame.h"
#include "api/handle_kinds.h"
#include "api/components/raw_image_args.h"
#include "api/service.h"
#include "api_base/streams.h"
#include "calibration/camera_calibrator.h"
#include "utils/rassert/error.h"
#include "vultex/vultex.h"

using namespace murn::vultex;

namespace {

// Puts a C interface over CameraCalibrator, which holds the state between calls. A caller creates
// one through the service, then passes its handle to each further export, and calibratorOf turns
// that handle back into the object or fails if it is of another kind. The lookup runs inside the
// frame's lambda, so a refused handle is reported under that export's own code. The operation is
// given the same out pointer as the frame around it. Image exports come in pairs, with and without
// crop, that meet in one helper.
CameraCalibrator& calibratorOf(void* handle) { return fromHandle<CameraCalibrator>(handle, kCalibratorHandle); }

// Both addImage exports end here, so a cropped and an uncropped image fail under the same code,
// 0xe7d37f78. found_points, accepted and pattern_out are the caller's own pointers, passed on
// untouched; whatever is written to them is written by the calibrator.
void addImage(void* calibrator, const RawImageArgs& image, int32_t* found_points, int32_t* accepted,
              float* pattern_out, void** out) {
    runFrame(0xe7d37f78, out,
             [&] { calibratorOf(calibrator).addImage(image, found_points, accepted, pattern_out, out); });
}

// Shared by the two undistort exports. No length for result_buffer crosses the interface, so the
// caller has to size it for what the calibrator writes.
void undistort(void* calibrator, const RawImageArgs& image, float alpha, void* result_buffer, void** out) {
    runFrame(0xc698cbb7, out, [&] { calibratorOf(calibrator).undistort(image, alpha, result_buffer, out); });
}

}  // namespace

extern "C" {

VULTEX_API void* VULTEX_FN(VultexService_createCameraCalibrator)(void* service, void** out) {
    return runFactory(0x85a5a97d, out, "CameraCalibrator", [&] {
        // Called only for its check, the result is dropped: the calibrator takes nothing from the
        // service. It stands before the new, so a wrong service handle fails before an object
        // exists that would have to be freed.
        fromHandle<VultexService>(service, kServiceHandle);
        return toHandle(new CameraCalibrator());
    });
}

VULTEX_API void VULTEX_FN(CameraCalibrator_initCalibration)(void* calibrator, int32_t image_width,
                                                           int32_t image_height, int32_t pattern_type,
                                                           int32_t pattern_width, int32_t pattern_height,
                                                           int32_t fix_aspect_ratio, int32_t zero_tangent_dist,
                                                           int32_t fix_principal_point, int32_t fix_k3, void** out) {
    runFrame(0xa2354287, out, [&] {
        // Nine int32_t values in a row go on in the order they came. Two swapped ones would still
        // compile, so compare this list with the method's parameters when either changes. The four
        // flags stay integers here and are not turned into bool.
        calibratorOf(calibrator).initCalibration(image_width, image_height, pattern_type, pattern_width,
                                                 pattern_height, fix_aspect_ratio, zero_tangent_dist,
                                                 fix_principal_point, fix_k3, out);
    });
}

VULTEX_API void VULTEX_FN(CameraCalibrator_addImage)(void* calibrator, const void* data, int32_t width,
                                                    int32_t height, int32_t format, int32_t* found_points,
                                                    int32_t* accepted, float* pattern_out, void** out) {
    // rawImage is evaluated before addImage opens its frame. A check that must report through out
    // therefore belongs inside the helper's lambda.
    addImage(calibrator, rawImage(data, width, height, format), found_points, accepted, pattern_out, out);
}

VULTEX_API void VULTEX_FN(CameraCalibrator_addImage_with_crop)(void* calibrator, const void* data, int32_t width,
                                                              int32_t height, int32_t format, int32_t with_crop,
                                                              int32_t offset_x, int32_t offset_y, int32_t data_width,
                                                              int32_t data_height, int32_t* found_points,
                                                              int32_t* accepted, float* pattern_out, void** out) {
    addImage(calibrator, rawImage(data, width, height, format, with_crop, offset_x, offset_y, data_width, data_height),
             found_points, accepted, pattern_out, out);
}

VULTEX_API float VULTEX_FN(CameraCalibrator_getPatternSpaceCoverProgress)(void* calibrator, void** out) {
    return runFrame<float>(0xb085792e, out,
                           [&] { return calibratorOf(calibrator).getPatternSpaceCoverProgress(out); });
}

VULTEX_API int32_t VULTEX_FN(CameraCalibrator_getTip)(void* calibrator, float* pattern_out, void** out) {
    return runFrame<int32_t>(0xf3be4705, out, [&] { return calibratorOf(calibrator).getTip(pattern_out, out); });
}

VULTEX_API float VULTEX_FN(CameraCalibrator_calibrate)(void* calibrator, int32_t min_views, void** out) {
    return runFrame<float>(0x3781cfb6, out, [&] { return calibratorOf(calibrator).calibrate(min_views, out); });
}

VULTEX_API void VULTEX_FN(CameraCalibrator_saveCameraParameters)(void* calibrator, void* stream,
                                                                vultex_write_func write_func, void** out) {
    runFrame(0xc317683a, out, [&] {
        // The handle is resolved before the stream is wrapped, so a wrong handle fails without the
        // caller's write_func being involved.
        CameraCalibrator& c = calibratorOf(calibrator);
        // The wrapper lives on this lambda's stack and ends with it, so the calibrator must not
        // keep a reference to it after the call.
        FunctionalWrapOStream wrapper(stream, write_func);
        c.saveCameraParameters(wrapper, out);
    });
}

VULTEX_API void VULTEX_FN(CameraCalibrator_loadCameraParameters)(void* calibrator, void* stream,
                                                                vultex_read_func read_func, void** out) {
    runFrame(0x11f36e1b, out, [&] {
        CameraCalibrator& c = calibratorOf(calibrator);
        // As in saving, the wrapper comes after the handle check and lasts for this one load only.
        FunctionalWrapIStream wrapper(stream, read_func);
        c.loadCameraParameters(wrapper, out);
    });
}

VULTEX_API void VULTEX_FN(CameraCalibrator_undistort)(void* calibrator, const void* data, int32_t width,
                                                     int32_t height, int32_t format, float alpha,
                                                     void* result_buffer, void** out) {
    undistort(calibrator, rawImage(data, width, height, format), alpha, result_buffer, out);
}

VULTEX_API void VULTEX_FN(CameraCalibrator_undistort_with_crop)(void* calibrator, const void* data, int32_t width,
                                                               int32_t height, int32_t format, int32_t with_crop,
                                                               int32_t offset_x, int32_t offset_y,
                                                               int32_t data_width, int32_t data_height, float alpha,
                                                               void* result_buffer, void** out) {
    // The nine-argument rawImage carries the crop; from here on the path is that of the plain
    // export, down to the code 0xc698cbb7.
    undistort(calibrator, rawImage(data, width, height, format, with_crop, offset_x, offset_y, data_width, data_height),
              alpha, result_buffer, out);
}

}  // extern "C"
