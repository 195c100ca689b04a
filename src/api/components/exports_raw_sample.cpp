// The face sample's exports. Output addresses are checked before any work: a null one is
// refused and nothing is written.
#include <memory>

#include "api/components/context_handles.h"
#include "api/components/factory_frame.h"
#include "api_base/frame.h"
#include "api/handle_kinds.h"
#include "api_base/streams.h"
#include "data/context/v2/context.h"
#include "image/image_builders.h"
#include "raw_sample/raw_sample.h"
#include "utils/rassert/error.h"
#include "vultex/vultex.h"

using namespace murn::vultex;

namespace {

// Gives a reference to the caller's object without taking ownership. Call it inside a frame, so
// that a refused handle is reported under the operation's wrap code.
const RawSample& rawSampleOf(void* handle) { return fromHandle<RawSample>(handle, kSampleHandle); }

// Moves the sample to the heap, where it belongs to whoever holds the returned handle.
void* newSample(RawSample sample) { return toHandle(new RawSample(std::move(sample))); }

// Takes the finished null test as a bool, since the exports differ in the number and types of
// their outputs. The operation name starts the message, as in "RawSample::getEye: got NULL output
// address".
void requireOutputs(bool present, std::uint32_t code, const char* operation) {
    QEL_ASSERT_EXPLAINED(present, code, std::string(operation) + ": got NULL output address", "");
}

// Shared body of the two landmark exports; iris picks the set. The values go to the caller's
// callback, with result passed through untouched as the caller's own context.
void landmarks(WrapCode wrap, void* sample, void* result, vultex_landmarks_func func, void** out, bool iris) {
    runFrame(wrap, out, [&] {
        const RawSample& s = rawSampleOf(sample);
        // Checked before the landmarks are fetched, since calling a null function pointer is
        // undefined behaviour.
        QEL_ASSERT_EXPLAINED(func, 0x4398cdf3, "RawSample: got NULL landmarks callback", "");
        // This vector is local to the frame, so the address given to the callback is good only
        // until the callback returns. A callback that needs the values later must copy them.
        const std::vector<float> points = iris ? s.getIrisLandmarks() : s.getLandmarks();
        // The callback runs even when there are no landmarks, and then gets a null address and
        // size 0, because data() of an empty vector need not be null. The size counts floats, not
        // points: a vector of 6 floats is reported as 6.
        func(result, points.empty() ? nullptr : points.data(), points.size());
    });
}

// Shared body of the two eye exports, with left choosing the eye.
void eye(WrapCode wrap, void* sample, float* x, float* y, void** out, bool left) {
    runFrame(wrap, out, [&] {
        const RawSample& s = rawSampleOf(sample);
        requireOutputs(x && y, 0x70fb93f2, "RawSample::getEye");
        // The point is fetched whole before either output is written, so an exception from the
        // getter leaves both x and y as they were.
        const cv::Point2f p = left ? s.getLeftEye() : s.getRightEye();
        *x = p.x;
        *y = p.y;
    });
}

// Shared body of the two exports that cut from a raw image supplied by the caller. The pixels are
// described by an image object, and the cut goes out through the caller's write callback.
void cutFromOriginal(void* sample, const void* data, int32_t width, int32_t height, int32_t raw_format,
                     bool with_crop, int32_t offset_x, int32_t offset_y, int32_t data_width, int32_t data_height,
                     void* stream, vultex_write_func write_func, int32_t format, int32_t cut_type, void** out) {
    runFrame(0x9892118f, out, [&] {
        const RawSample& s = rawSampleOf(sample);
        // Adapts the caller's callback to an output stream. It is local to the frame, so writing
        // through it has to end before the frame does.
        FunctionalWrapOStream wrapper(stream, write_func);
        const auto frame = imaget::fromRawImage(data, width, height, raw_format, with_crop, offset_x, offset_y,
                                                data_width, data_height, true, "RawSample::cutFaceImage");
        s.cutFaceImageFromOriginal(frame, wrapper, format, cut_type);
    });
}

}  // namespace

extern "C" {

VULTEX_API void VULTEX_FN(RawSample_getRectangle)(void* sample, int32_t* x, int32_t* y, int32_t* width,
                                                 int32_t* height, void** out) {
    runFrame(0x5a524e58, out, [&] {
        const RawSample& s = rawSampleOf(sample);
        requireOutputs(x && y && width && height, 0x5d4b35bf, "RawSample::getRectangle");
        // One call gives all four values, so they belong to the same rectangle, and nothing is
        // written if it throws.
        const cv::Rect rect = s.getRectangle();
        *x = rect.x;
        *y = rect.y;
        *width = rect.width;
        *height = rect.height;
    });
}

VULTEX_API void VULTEX_FN(RawSample_getLandmarks)(void* sample, void* result, vultex_landmarks_func func, void** out) {
    // The last argument, false, selects the face landmarks; the iris export below passes true.
    landmarks(0xd7535900, sample, result, func, out, false);
}

VULTEX_API void VULTEX_FN(RawSample_getIrisLandmarks)(void* sample, void* result, vultex_landmarks_func func,
                                                     void** out) {
    landmarks(0x7f8beb08, sample, result, func, out, true);
}

VULTEX_API void VULTEX_FN(RawSample_getLeftEye)(void* sample, float* x, float* y, void** out) {
    eye(0xb0634f35, sample, x, y, out, true);
}

VULTEX_API void VULTEX_FN(RawSample_getRightEye)(void* sample, float* x, float* y, void** out) {
    eye(0xa3594be1, sample, x, y, out, false);
}

VULTEX_API void VULTEX_FN(RawSample_getAngles)(void* sample, float* yaw, float* pitch, float* roll, void** out) {
    runFrame(0xef4fd2e0, out, [&] {
        const RawSample& s = rawSampleOf(sample);
        requireOutputs(yaw && pitch && roll, 0x4470e0b9, "RawSample::getAngles");
        // The array holds yaw, pitch and roll in that order. All three are floats, so a swapped
        // index would compile and mislabel the angles.
        const auto angles = s.getAngles();
        *yaw = angles[0];
        *pitch = angles[1];
        *roll = angles[2];
    });
}

VULTEX_API int32_t VULTEX_FN(RawSample_getID)(void* sample, void** out) {
    return runFrame<int32_t>(0xa181eb11, out, [&] { return rawSampleOf(sample).id(); });
}

VULTEX_API int32_t VULTEX_FN(RawSample_getType)(void* sample, void** out) {
    return runFrame<int32_t>(0xd5d40bc3, out, [&] { return rawSampleOf(sample).type(); });
}

VULTEX_API float VULTEX_FN(RawSample_getScore)(void* sample, void** out) {
    return runFrame<float>(0x190f2870, out, [&] { return rawSampleOf(sample).getScore(); });
}

// Cannot fail for a sample, so the caller's handle is written only when the handle is no sample.
VULTEX_API float VULTEX_FN(RawSample_getFaceVisibilityScore)(void* sample, void** out) {
    // The frame reports into this local slot instead of the caller's, which is how a successful
    // call leaves *out untouched.
    void* error = nullptr;
    const float score = runFrame<float>(0, &error, [&] { return rawSampleOf(sample).getFaceVisibilityScore(); });
    // Exactly one side ends up owning an error: the caller if it gave a place for it, otherwise
    // this function, which deletes it. On success the pointer is null and the delete does nothing.
    if (error && out)
        *out = error;
    else
        delete static_cast<apiObject*>(error);
    return score;
}

VULTEX_API void VULTEX_FN(RawSample_getFaceCutRectangle)(void* sample, int32_t cut_type, float* corners, void** out) {
    runFrame(0xc2e8982d, out, [&] {
        const RawSample& s = rawSampleOf(sample);
        requireOutputs(corners, 0xf856df48, "RawSample::getFaceCutRectangle");
        const auto result = s.getFaceCutRectangle(cut_type);
        // No length is passed in, so the caller's array must have room for every element of the
        // result.
        std::copy(result.begin(), result.end(), corners);
    });
}

VULTEX_API void VULTEX_FN(RawSample_save)(void* sample, void* stream, vultex_write_func write_func, int32_t format,
                                         void** out) {
    runFrame(0x2a7e52db, out, [&] {
        const RawSample& s = rawSampleOf(sample);
        FunctionalWrapOStream wrapper(stream, write_func);
        // Saves with the image, in the caller's format, with zero translation and a scale of 1.0.
        // The form below makes the same save call under the same wrap code.
        s.save(wrapper, format, false, 0, 0, 1.0);
    });
}

VULTEX_API void VULTEX_FN(RawSample_save_without_image)(void* sample, void* stream, vultex_write_func write_func,
                                                       double space_translation_x, double space_translation_y,
                                                       double space_scale, void** out) {
    runFrame(0x2a7e52db, out, [&] {
        const RawSample& s = rawSampleOf(sample);
        FunctionalWrapOStream wrapper(stream, write_func);
        // Here the flag is true to leave the image out, and -1 fills the format argument, for
        // which this export has no parameter. The caller's translation and scale are passed on
        // instead of 0, 0 and 1.0.
        s.save(wrapper, -1, true, space_translation_x, space_translation_y, space_scale);
    });
}

VULTEX_API int32_t VULTEX_FN(RawSample_getFrameID)(void* sample, void** out) {
    return runFrame<int32_t>(0xbd587d1f, out, [&] { return rawSampleOf(sample).frameId(); });
}

VULTEX_API int32_t VULTEX_FN(RawSample_hasOriginalImage)(void* sample, void** out) {
    // Turns the bool into exactly 1 or 0 for C callers.
    return runFrame<int32_t>(0xf918d17a, out, [&] { return rawSampleOf(sample).hasOriginalImage() ? 1 : 0; });
}

VULTEX_API void VULTEX_FN(RawSample_getOriginalImage)(void* sample, int32_t* rows, int32_t* cols, int32_t* format,
                                                     const void** data, void** out) {
    runFrame(0x5f027d81, out, [&] {
        const RawSample& s = rawSampleOf(sample);
        requireOutputs(rows && cols && format && data, 0x5ed6520e, "RawSample::getOriginalImage");
        // The structure is a local copy, but its data member is an address: the caller receives
        // that address, and no pixels are copied here.
        const RawSample::OriginalImage image = s.getOriginalImage();
        *rows = image.rows;
        *cols = image.cols;
        *format = image.format;
        *data = image.data;
    });
}

VULTEX_API void VULTEX_FN(RawSample_cutFaceImage)(void* sample, void* stream, vultex_write_func write_func,
                                                 int32_t* width, int32_t* height, int32_t format, int32_t color_model,
                                                 int32_t cut_type, void** out) {
    runFrame(0x14c54d8f, out, [&] {
        const RawSample& s = rawSampleOf(sample);
        // This must stay ahead of the cut, which dereferences both addresses in its argument list.
        requireOutputs(width && height, 0x3d744adc, "RawSample::cutFaceImage");
        FunctionalWrapOStream wrapper(stream, write_func);
        s.cutFaceImage(wrapper, *width, *height, format, color_model, cut_type);
    });
}

VULTEX_API void VULTEX_FN(RawSample_cutFaceImage_original_raw_image)(void* sample, const void* data, int32_t width,
                                                                    int32_t height, int32_t raw_format, void* stream,
                                                                    vultex_write_func write_func, int32_t format,
                                                                    int32_t cut_type, void** out) {
    // No crop: the flag is false, and -1 fills the two offsets and the two data sizes that this
    // form does not take.
    cutFromOriginal(sample, data, width, height, raw_format, false, -1, -1, -1, -1, stream, write_func, format,
                    cut_type, out);
}

VULTEX_API void VULTEX_FN(RawSample_cutFaceImage_original_raw_image_with_crop)(
    void* sample, const void* data, int32_t width, int32_t height, int32_t raw_format, int32_t with_crop,
    int32_t offset_x, int32_t offset_y, int32_t data_width, int32_t data_height, void* stream,
    vultex_write_func write_func, int32_t format, int32_t cut_type, void** out) {
    // Any nonzero with_crop counts as true, so 1 and 2 act alike. The offsets and data sizes are
    // passed on even when the flag is 0.
    cutFromOriginal(sample, data, width, height, raw_format, with_crop != 0, offset_x, offset_y, data_width,
                    data_height, stream, write_func, format, cut_type, out);
}

VULTEX_API void* VULTEX_FN(RawSample_downscaleToPreferredSize)(void* sample, void** out) {
    // The source sample is reached through a const reference, and the result is a separate object
    // with its own handle, to be released separately.
    return runFactory(0x948a78f8, out, "RawSample",
                      [&] { return newSample(rawSampleOf(sample).downscaleToPreferredSize()); });
}

VULTEX_API void* VULTEX_FN(RawSample_toContext)(void* sample, void** out) {
    return runFactory(0x39b58d15, out, kContextKind, [&] {
        // Held by a unique_ptr while it is being filled, so the context is freed if the sample's
        // handle is refused or toContext throws. It is handed out only once filled.
        auto context = std::make_unique<qel::data::context::v2::Context>();
        rawSampleOf(sample).toContext(*context);
        return handOutContext(std::move(context));
    });
}

}  // extern "C"
