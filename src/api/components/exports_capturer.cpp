// The capturer's exports and the service's capturer creation.
#include "api/components/factory_frame.h"
#include "api_base/frame.h"
#include "api/handle_kinds.h"
#include "api/components/raw_image_args.h"
#include "api/service.h"
#include "capturer/capturer_factory.h"
#include "vultex/vultex.h"

using namespace murn::vultex;

namespace {

// Puts a C interface over Capturer: automatic capture, which delivers its samples through the
// caller's result and func, and manual capture, which returns one handle. Raw images with and
// without crop are packed into RawImageArgs and meet in captureRaw, byEyes or byPoints, while
// encoded images go straight to the capturer under codes of their own. Each path looks the handle
// up inside its frame, so a wrong one fails there. The capturer keeps state between calls, which
// resetHistory and setParameter act on.
Capturer& capturerOf(void* handle) { return fromHandle<Capturer>(handle, kCapturerHandle); }

// One name for samples however they are made: countedSamples passes it for automatic capture and
// the manual exports pass it to runFactory.
const char* const kSampleKind = "RawSample";

// Views the caller's floats as points without copying them, so the array has to stay valid for the
// whole call. A point spans three floats: points[3] is the first float of the second CapturePoint.
const CapturePoint* capturePoints(const float* points) { return reinterpret_cast<const CapturePoint*>(points); }

// A capture's samples are counted as one making, up to their hand-out.
void countedSamples(const std::function<void()>& make) { makeCountedInPlace(kSampleKind, make); }

// Uses runFrame and not runFactory because no handle is returned. The making is counted by
// countedSamples instead, which the capturer receives as a callback to run its sample making in.
void captureRaw(void* capturer, const RawImageArgs& image, void* result, vultex_samples_func func, void** out) {
    runFrame(0x0079b9e5, out, [&] { capturerOf(capturer).capture(image, result, func, countedSamples); });
}

// The handle lookup, the capture and toHandle all run inside the factory's lambda, so a failure in
// any of them is reported under 0xe918c280, with or without crop.
void* byEyes(void* capturer, const RawImageArgs& image, float x1, float y1, float x2, float y2, void** out) {
    return runFactory(0xe918c280, out, kSampleKind,
                      [&] { return toHandle(capturerOf(capturer).manualCapture(image, x1, y1, x2, y2)); });
}

// The same path as byEyes for a list of points, with its own code. The count goes to the capturer
// as given, so an empty or negative one is the capturer's to handle.
void* byPoints(void* capturer, const RawImageArgs& image, const float* points, int32_t count, void** out) {
    return runFactory(0x4e69451b, out, kSampleKind, [&] {
        return toHandle(capturerOf(capturer).manualCapture(image, capturePoints(points), count));
    });
}

}  // namespace

// The cast in capturePoints relies on this. With a fourth member or padding in CapturePoint, the
// second point would no longer start at points[3] and later points would be read from the wrong
// floats. It checks the size only, not the order of the members.
static_assert(sizeof(CapturePoint) == 3 * sizeof(float), "points cross the C interface as float triples");

extern "C" {

VULTEX_API void* VULTEX_FN(VultexService_createCapturerE)(void* service, const char* ini_file,
                                                         int32_t overridden_count, const char* const* overridden_keys,
                                                         const double* overridden_values, void** out) {
    return runFactory(0x7c7b4c95, out, "Capturer", [&] {
        // Checks the service handle and drops the result; a wrong one fails before createCapturer
        // does any work.
        fromHandle<VultexService>(service, kServiceHandle);
        // createCapturer returns an owning pointer, and release passes that ownership to the
        // handle. Without it the capturer would be destroyed at the end of this statement and the
        // caller would hold a dangling handle.
        return toHandle(createCapturer(ini_file, overridden_count, overridden_keys, overridden_values).release());
    });
}

VULTEX_API void VULTEX_FN(Capturer_capture_raw_image)(void* capturer, const void* data, int32_t width, int32_t height,
                                                     int32_t format, void* result, vultex_samples_func func,
                                                     void** out) {
    captureRaw(capturer, rawImage(data, width, height, format), result, func, out);
}

VULTEX_API void VULTEX_FN(Capturer_capture_raw_image_with_crop)(void* capturer, const void* data, int32_t width,
                                                               int32_t height, int32_t format, int32_t with_crop,
                                                               int32_t offset_x, int32_t offset_y, int32_t data_width,
                                                               int32_t data_height, void* result,
                                                               vultex_samples_func func, void** out) {
    captureRaw(capturer, rawImage(data, width, height, format, with_crop, offset_x, offset_y, data_width, data_height),
               result, func, out);
}

VULTEX_API void VULTEX_FN(Capturer_capture_encoded_image)(void* capturer, const void* data, int32_t data_size,
                                                         void* result, vultex_samples_func func, void** out) {
    // Does for encoded bytes what captureRaw does for pixels, with the same countedSamples
    // callback. An encoded image comes with its byte count only, with no width, height, format or
    // crop.
    runFrame(0x8b25c593, out, [&] { capturerOf(capturer).capture(data, data_size, result, func, countedSamples); });
}

VULTEX_API void* VULTEX_FN(Capturer_manualCapture_raw_image_eyes_points)(void* capturer, const void* data,
                                                                        int32_t width, int32_t height, int32_t format,
                                                                        float x1, float y1, float x2, float y2,
                                                                        void** out) {
    return byEyes(capturer, rawImage(data, width, height, format), x1, y1, x2, y2, out);
}

VULTEX_API void* VULTEX_FN(Capturer_manualCapture_raw_image_eyes_points_with_crop)(
    void* capturer, const void* data, int32_t width, int32_t height, int32_t format, int32_t with_crop,
    int32_t offset_x, int32_t offset_y, int32_t data_width, int32_t data_height, float x1, float y1, float x2,
    float y2, void** out) {
    return byEyes(capturer,
                  rawImage(data, width, height, format, with_crop, offset_x, offset_y, data_width, data_height), x1,
                  y1, x2, y2, out);
}

VULTEX_API void* VULTEX_FN(Capturer_manualCapture_raw_image_points_vector)(void* capturer, const void* data,
                                                                          int32_t width, int32_t height,
                                                                          int32_t format, const float* points,
                                                                          int32_t points_count, void** out) {
    return byPoints(capturer, rawImage(data, width, height, format), points, points_count, out);
}

VULTEX_API void* VULTEX_FN(Capturer_manualCapture_raw_image_points_vector_with_crop)(
    void* capturer, const void* data, int32_t width, int32_t height, int32_t format, int32_t with_crop,
    int32_t offset_x, int32_t offset_y, int32_t data_width, int32_t data_height, const float* points,
    int32_t points_count, void** out) {
    // points and points_count are unaffected by the crop arguments here; both reach the capturer
    // as the caller gave them.
    return byPoints(capturer,
                    rawImage(data, width, height, format, with_crop, offset_x, offset_y, data_width, data_height),
                    points, points_count, out);
}

VULTEX_API void* VULTEX_FN(Capturer_manualCapture_encoded_image_eyes_points)(void* capturer, const void* data,
                                                                            int32_t data_size, float x1, float y1,
                                                                            float x2, float y2, void** out) {
    // There is one encoded export for eye points, so it opens its factory frame itself instead of
    // sharing a helper.
    return runFactory(0x7df96daf, out, kSampleKind, [&] {
        return toHandle(capturerOf(capturer).manualCapture(data, data_size, x1, y1, x2, y2));
    });
}

VULTEX_API void* VULTEX_FN(Capturer_manualCapture_encoded_image_points_vector)(void* capturer, const void* data,
                                                                              int32_t data_size, const float* points,
                                                                              int32_t points_count, void** out) {
    return runFactory(0xda24ad10, out, kSampleKind, [&] {
        // The points are viewed through the same cast as in byPoints, so the three-float layout
        // holds here too.
        return toHandle(capturerOf(capturer).manualCapture(data, data_size, capturePoints(points), points_count));
    });
}

VULTEX_API void VULTEX_FN(Capturer_resetHistory)(void* capturer, void** out) {
    runFrame(0x2e8a48bf, out, [&] { capturerOf(capturer).resetHistory(); });
}

VULTEX_API int32_t VULTEX_FN(Capturer_getType)(void* capturer, void** out) {
    // Without out the call ends before the handle is looked at, so even a live capturer answers
    // -1.
    if (!out) return -1;
    int32_t type = -1;
    // The result is stored through the captured variable instead of being returned by the frame.
    // If the lookup or getType throws, the assignment never happens and type keeps its -1.
    runFrame(0x26b008d8, out, [&] { type = capturerOf(capturer).getType(); });
    return type;
}

VULTEX_API void VULTEX_FN(Capturer_setParameter)(void* capturer, const char* param_name, double value, void** out) {
    // param_name goes on as the caller's pointer, and each value crosses as a double, whatever the
    // parameter's own type.
    runFrame(0xd09a428d, out, [&] { capturerOf(capturer).setParameter(param_name, value); });
}

}  // extern "C"
