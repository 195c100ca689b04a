// Image buffers and static colour conversions.
#include "api_base/frame.h"
#include "api/internal_image_buffer.h"
#include "image/raw_image_conversions.h"
#include "utils/rassert/error.h"
#include "vultex/vultex.h"

using namespace murn::vultex;

extern "C" {

// The returned handle and *image_handle are two different handles: the first is the buffer object
// itself, the second names its image for operations that take a raw image. *data points into that
// image's own memory, so the pixels are filled in place without a copy. A refused request leaves
// all three outputs unwritten.
VULTEX_API void* VULTEX_FN(InternalImageBuffer_constructor)(int32_t width, int32_t height, int32_t format,
                                                           int32_t* buffer_size, void** data, void** image_handle,
                                                           void** out_exception) {
    return runFrame<void*>(0x8d8886aa, out_exception, [&] {
        // The output pointers are checked before the buffer is made: a failure after
        // createInternalImageBuffer would leave a new object that nobody owns.
        QEL_ASSERT_BARE(buffer_size, 0x6ca2d04c);
        QEL_ASSERT_BARE(data, 0x51154944);
        QEL_ASSERT_BARE(image_handle, 0xbd0ecf91);
        // The size is counted before allocation: 640 x 480 gives 460800 bytes in a YUV format,
        // 307200 in FORMAT_GRAY and 921600 in the other known formats.
        InternalImageBuffer* buffer = createInternalImageBuffer(width, height, format);
        *data = buffer->data();
        *buffer_size = buffer->bufferSize();
        *image_handle = buffer->imageHandle();
        return toHandle(buffer);
    });
}

VULTEX_API void* VULTEX_FN(InternalImageBuffer_constructor_from_android_image)(void* a1, void* a2, void* a3, void* a4,
                                                                              void* a5, void* a6, void* a7, void* a8,
                                                                              void** out_exception) {
    // The return type is spelled out because the body has no return statement, so it would be
    // deduced as void and not fit runFrame<void*>. The first null argument decides the error; with
    // all eight given, the call ends in 0xc2146a80.
    return runFrame<void*>(0x415a4117, out_exception, [&]() -> void* {
        QEL_ASSERT_BARE(a1, 0xcc07d462);
        QEL_ASSERT_BARE(a2, 0x3c9e47b2);
        QEL_ASSERT_BARE(a3, 0x967e8a88);
        QEL_ASSERT_BARE(a4, 0x12f7e28b);
        QEL_ASSERT_BARE(a5, 0xa4deaa6c);
        QEL_ASSERT_BARE(a6, 0x9683498c);
        QEL_ASSERT_BARE(a7, 0x98c1184f);
        QEL_ASSERT_BARE(a8, 0x3be1b4dd);
        QEL_ERROR(0xc2146a80,
                  "VultexService::createInternalImageBuffer: creation from android.media.Image called in not android build");
    });
}

VULTEX_API void VULTEX_FN(RawImage_convertYUV2ARGB)(const void* data, int32_t width, int32_t height, int32_t format,
                                                   int32_t with_crop, int32_t offset_x, int32_t offset_y,
                                                   int32_t data_width, int32_t data_height, int32_t downscale,
                                                   void* result_buffer, void** out_exception) {
    // Any non-zero with_crop or downscale counts as true. No capacity goes with result_buffer, so
    // the caller must provide room for the whole result.
    runFrame(0x217d2c6d, out_exception, [&] {
        convertYUV2ARGB({data, width, height, format, with_crop != 0, offset_x, offset_y, data_width, data_height},
                        downscale != 0, result_buffer);
    });
}

// The unnamed int32_t before rotation is accepted and ignored, but it must keep its place or the
// later arguments would shift for C callers.
VULTEX_API void VULTEX_FN(RawImage_convertYUV2RGB)(const void* data, int32_t width, int32_t height, int32_t format,
                                                  int32_t with_crop, int32_t offset_x, int32_t offset_y,
                                                  int32_t data_width, int32_t data_height, int32_t, int32_t rotation,
                                                  void* result_buffer, void** out_exception) {
    runFrame(0x217d2c6d, out_exception, [&] {
        convertYUV2RGB({data, width, height, format, with_crop != 0, offset_x, offset_y, data_width, data_height},
                       rotation, result_buffer);
    });
}

VULTEX_API void VULTEX_FN(RawImage_convertBGRA88882RGB)(const void* data, int32_t width, int32_t height,
                                                       int32_t rotation, void* result_buffer, void** out_exception) {
    // This shares its wrap code with the two YUV conversions above, so that code alone does not
    // tell which of the three failed.
    runFrame(0x217d2c6d, out_exception, [&] { convertBGRA88882RGB(data, width, height, rotation, result_buffer); });
}

VULTEX_API void VULTEX_FN(QEL_convertYUV420_888ToNV21)(const uint8_t* data, int32_t width, int32_t height,
                                                      int32_t stride, uint8_t* result, uint64_t resultSize) {
    // There is no exception handle here, so the conversion is called directly, outside runFrame,
    // and no error object is handed out.
    convertYUV420_888ToNV21(data, width, height, stride, result, resultSize);
}

}  // extern "C"
