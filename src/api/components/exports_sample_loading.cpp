// The service's sample loading.
#include "api/components/factory_frame.h"
#include "api_base/frame.h"
#include "api/handle_kinds.h"
#include "api/service.h"
#include "api_base/streams.h"
#include "image/encoded_image.h"
#include "image/image_builders.h"
#include "raw_sample/raw_sample.h"
#include "vultex/vultex.h"

using namespace murn::vultex;

namespace {

// Exports that build a RawSample from the caller's byte stream and hand it back as an opaque
// handle. Each export runs inside runFactory under its own wrap code. The two image variants first
// turn the caller's pixels or encoded bytes into an image, and all three then meet in loadSample,
// which checks the service handle, wraps the read callback as a stream and lets RawSample::load
// parse it.
const char* const kWithoutImageContext = "VultexService::loadRawSampleWithoutImage";

// The caller's image is built before the stream is read.
void* loadSample(void* service, void* stream, vultex_read_func read_func, const RawSample::ImagePtr& image,
                 double tx, double ty, double scale) {
    // The returned reference is dropped: the call is made for its check alone, so a wrong service
    // handle fails before any byte of the stream is consumed.
    fromHandle<VultexService>(service, kServiceHandle);
    FunctionalWrapIStream wrapper(stream, read_func);
    return toHandle(new RawSample(RawSample::load(wrapper, image, tx, ty, scale)));
}

}  // namespace

extern "C" {

VULTEX_API void* VULTEX_FN(VultexService_loadRawSample)(void* service, void* stream, vultex_read_func read_func,
                                                       void** out) {
    // With no image to place the sample in, the translation is zero and the scale one.
    return runFactory(0xbaaeef1b, out, "RawSample", [&] { return loadSample(service, stream, read_func, nullptr, 0, 0, 1); });
}

VULTEX_API void* VULTEX_FN(VultexService_loadRawSampleWithoutImage_raw_image)(
    void* service, void* stream, vultex_read_func read_func, const void* data, int32_t width, int32_t height,
    int32_t format, int32_t with_crop, int32_t offset_x, int32_t offset_y, int32_t data_width,
    int32_t data_height, double space_translation_x, double space_translation_y, double space_scale, void** out) {
    return runFactory(0x5c6fb21d, out, "RawSample", [&] {
        // A failure here leaves the stream unread, so the caller can still use it from the same
        // position.
        const auto image = imaget::fromRawImage(data, width, height, format, with_crop != 0, offset_x, offset_y,
                                                data_width, data_height, true, kWithoutImageContext);
        return loadSample(service, stream, read_func, image, space_translation_x, space_translation_y, space_scale);
    });
}

VULTEX_API void* VULTEX_FN(VultexService_loadRawSampleWithoutImage_encoded_image)(
    void* service, void* stream, vultex_read_func read_func, const void* data, int32_t data_size,
    double space_translation_x, double space_translation_y, double space_scale, void** out) {
    return runFactory(0xfd154c6d, out, "RawSample", [&] {
        const auto image = imaget::fromEncodedImage(data, data_size, true, kWithoutImageContext);
        return loadSample(service, stream, read_func, image, space_translation_x, space_translation_y, space_scale);
    });
}

}  // extern "C"
