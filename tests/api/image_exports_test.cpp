// Image buffers and colour conversions through the C interface.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "api_base/api_object.h"
#include "vultex/vultex.h"

using murn::vultex::apiException;
using murn::vultex::apiObject;

namespace {

// Starts with the period that ends the wrap code, so the expected texts below stop right after the
// code's digits.
const std::string kVersionSuffix = ". sdk version: 3.25.0.";

// The error object a call left in `out` (owned by the test), or null.
std::unique_ptr<apiException> taken(void*& out) {
    auto* e = static_cast<apiException*>(static_cast<apiObject*>(out));
    // Cleared as ownership moves to the caller, so that a test can use the same `out` for its next
    // call and a later null check does not see the old error.
    out = nullptr;
    return std::unique_ptr<apiException>(e);
}

// Receives the four results of InternalImageBuffer_constructor. Only `object` is released; `data`
// and `handle` are used while the Buffer lives.
struct Buffer {
    void* object = nullptr;
    int32_t size = 0;
    void* data = nullptr;
    void* handle = nullptr;
    // Also runs after a refused construction, when `object` is still null, so the export has to
    // accept null.
    ~Buffer() { VULTEX_FN(apiObject_destructor)(object); }
};

// A frame of uniform luma and chroma pairs (first, second).
std::vector<std::uint8_t> uniformYuv(int width, int height, std::uint8_t y, std::uint8_t first, std::uint8_t second) {
    // Gives width * height luma bytes and a quarter as many chroma pairs, 1.5 bytes per pixel: 4 x
    // 2 makes 8 + 2 * 2 = 12. The order of `first` and `second` is up to the caller, as NV21
    // stores V first and NV12 stores U first.
    std::vector<std::uint8_t> frame(static_cast<std::size_t>(width) * height, y);
    for (int i = 0; i < width * height / 4; ++i) frame.insert(frame.end(), {first, second});
    return frame;
}

void convertArgb(const void* data, int width, int height, int format, int downscale, void* result, void** out) {
    // The five arguments after `format` are the same in every call, so the tests vary only the
    // format, the size, the downscale flag and the buffers.
    VULTEX_FN(RawImage_convertYUV2ARGB)(data, width, height, format, 0, -1, -1, -1, -1, downscale, result, out);
}

void convertRgb(const void* data, int width, int height, int format, int rotation, void* result, void** out) {
    VULTEX_FN(RawImage_convertYUV2RGB)(data, width, height, format, 0, -1, -1, -1, -1, 0, rotation, result, out);
}

}  // namespace

TEST(ImageExports, BufferSizesAndRefusals) {
    struct Case {
        int format;
        // For 640 x 480 = 307200 pixels, format 3 takes 1.5 bytes per pixel, format 2 takes 3 and
        // format 0 takes 1.
        int32_t bytes;
    } cases[] = {{3, 460800}, {2, 921600}, {0, 307200}};
    for (const Case& c : cases) {
        Buffer b;
        void* out = nullptr;
        b.object = VULTEX_FN(InternalImageBuffer_constructor)(640, 480, c.format, &b.size, &b.data, &b.handle, &out);
        ASSERT_EQ(out, nullptr);
        EXPECT_EQ(b.size, c.bytes);
        std::memset(b.data, 1, static_cast<std::size_t>(b.size));  // the whole buffer is writable
    }
    Buffer b;
    void* out = nullptr;
    // The width 641 is odd, which format 3 cannot hold because its chroma pairs each cover two
    // columns.
    EXPECT_EQ(VULTEX_FN(InternalImageBuffer_constructor)(641, 480, 3, &b.size, &b.data, &b.handle, &out), nullptr);
    auto e = taken(out);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->message, "Assertion 'width % 2 == 0' failed (VultexService::createInternalImageBuffer: only even size "
                          "supported for YUV_NV21 and YUV_NV12 ), error code: 0xf3567575. wrap code: 0x8d8886aa" +
                              kVersionSuffix);
    VULTEX_FN(InternalImageBuffer_constructor)(640, 480, 3, nullptr, &b.data, &b.handle, &out);
    EXPECT_EQ(taken(out)->message, "Assertion failed, error code: 0x6ca2d04c. wrap code: 0x8d8886aa" + kVersionSuffix);
    // 60000 * 60000 * 3 is 10800000000 bytes, far above the int32 maximum of 2147483647; the pixel
    // count alone is already too large.
    VULTEX_FN(InternalImageBuffer_constructor)(60000, 60000, 2, &b.size, &b.data, &b.handle, &out);
    EXPECT_EQ(taken(out)->code, static_cast<int32_t>(0x58c1e3a6)) << "the size must fit its int32";
    // Breaks two rules at once, an odd width and about 6.4 billion bytes, so the code that comes
    // back shows which check runs first.
    VULTEX_FN(InternalImageBuffer_constructor)(65535, 65536, 3, &b.size, &b.data, &b.handle, &out);
    EXPECT_EQ(taken(out)->code, static_cast<int32_t>(0xf3567575)) << "an odd width is refused first";
    // Without an address for the error object the call can only return null.
    EXPECT_EQ(VULTEX_FN(InternalImageBuffer_constructor)(640, 480, 3, &b.size, &b.data, &b.handle, nullptr), nullptr);
}

TEST(ImageExports, HandleSharesTheBufferImage) {
    Buffer b;
    void* out = nullptr;
    b.object = VULTEX_FN(InternalImageBuffer_constructor)(4, 2, 3, &b.size, &b.data, &b.handle, &out);
    const auto frame = uniformYuv(4, 2, 128, 128, 128);
    // The pixels are written through `data` after the handle was made, so a conversion through the
    // handle sees them only if both refer to the same memory.
    std::memcpy(b.data, frame.data(), frame.size());
    std::vector<std::uint8_t> argb(4 * 2 * 4);
    // With 0x8000 added to the format, the first argument is the buffer's handle instead of pixel
    // bytes.
    convertArgb(b.handle, 4, 2, 3 | 0x8000, 0, argb.data(), &out);
    ASSERT_EQ(out, nullptr);
    // Luma 128 with neutral chroma is expanded from the video range: (128 - 16) * 255 / 219 is
    // about 130.4, so 130. The fourth byte of a pixel is alpha.
    EXPECT_EQ(argb[0], 130);
    EXPECT_EQ(argb[3], 255);

    // The width 6 disagrees with the 4 x 2 image behind the handle. `argb` has only 32 bytes and 6
    // x 2 would need 48, so the refusal has to come before any writing.
    convertArgb(b.handle, 6, 2, 3 | 0x8000, 0, argb.data(), &out);
    EXPECT_EQ(taken(out)->code, static_cast<int32_t>(0x05193e50));
    // Readable memory that never held an image, so it has to be recognised as no handle.
    std::vector<void*> not_a_handle(4, nullptr);
    convertArgb(not_a_handle.data(), 4, 2, 3 | 0x8000, 0, argb.data(), &out);
    EXPECT_EQ(taken(out)->code, static_cast<int32_t>(0x6a1f3c2d));
}

TEST(ImageExports, YuvConversions) {
    void* out = nullptr;
    const auto nv21 = uniformYuv(640, 480, 235, 128, 128);
    // One byte longer than the picture, with the value 7, so that a write past the end shows.
    std::vector<std::uint8_t> argb(640 * 480 * 4 + 1, 7);
    convertArgb(nv21.data(), 640, 480, 3, 0, argb.data(), &out);
    ASSERT_EQ(out, nullptr);
    for (std::size_t i = 3; i < 640 * 480 * 4; i += 4) ASSERT_EQ(argb[i], 255) << i;
    EXPECT_EQ(argb.back(), 7) << "1228800 bytes written, no more";
    // The first conversion left 255 in the alpha bytes, so the buffer is reset before the smaller
    // output is measured.
    std::fill(argb.begin(), argb.end(), 7);
    convertArgb(nv21.data(), 640, 480, 3, 1, argb.data(), &out);
    // Downscaling halves both sides: 320 * 240 * 4 = 307200 bytes, whose last one is an alpha
    // byte.
    EXPECT_EQ(argb[320 * 240 * 4 - 1], 255);
    EXPECT_EQ(argb[320 * 240 * 4], 7) << "307200 bytes with downscale";

    std::vector<std::uint8_t> bgr(640 * 480 * 3);
    // The data has the right size for format 2, so what is refused is the format itself.
    convertArgb(bgr.data(), 640, 480, 2, 0, argb.data(), &out);
    EXPECT_EQ(taken(out)->message,
              "Assertion 'image->is_original_yuv_nv()' failed (VultexService::convertYUV2ARGB input image is neither "
              "YUV_NV21 nor YUV_NV12 format ), error code: 0xeb714bb8. wrap code: 0x217d2c6d" + kVersionSuffix);
    // Both conversions report the same wrap code, so only the engine's code and text tell which of
    // them failed.
    convertRgb(nv21.data(), 640, 480, 3, 0, nullptr, &out);
    EXPECT_EQ(taken(out)->message, "Assertion 'result_buffer' failed (VultexService::convertYUV2RGB got NULL "
                                   "result_buffer ), error code: 0xc5cbfd82. wrap code: 0x217d2c6d" + kVersionSuffix);

    // NV12 and NV21 with swapped chroma bytes give the same picture.
    std::vector<std::uint8_t> a(8 * 4 * 3), b(8 * 4 * 3);
    // Format 4 reads the pair as U, V and format 3 as V, U, so both calls describe U = 90 and V =
    // 200.
    convertRgb(uniformYuv(8, 4, 100, 90, 200).data(), 8, 4, 4, 0, a.data(), &out);
    convertRgb(uniformYuv(8, 4, 100, 200, 90).data(), 8, 4, 3, 0, b.data(), &out);
    EXPECT_EQ(a, b);
    EXPECT_GT(a[2], a[0]) << "V = 200 is red, in B, G, R order";
}

TEST(ImageExports, RotationTurnsThePicture) {
    // A 4 x 2 gray ramp: luma 20, 40, ... by column, 150 + by row.
    auto frame = uniformYuv(4, 2, 0, 128, 128);
    // Row 0 becomes 20, 60, 100, 140 and row 1 becomes 30, 70, 110, 150. All eight pixels differ,
    // so each one can be traced to its place after the turn.
    for (int x = 0; x < 4; ++x) frame[x] = static_cast<std::uint8_t>(20 + 40 * x), frame[4 + x] = static_cast<std::uint8_t>(30 + 40 * x);
    std::vector<std::uint8_t> plain(24), turned(24);
    void* out = nullptr;
    convertRgb(frame.data(), 4, 2, 3, 0, plain.data(), &out);
    convertRgb(frame.data(), 4, 2, 3, 1, turned.data(), &out);
    ASSERT_EQ(out, nullptr);
    // Reads only the first of the three bytes, which is enough because neutral chroma makes the
    // channels equal. `width` is that of the picture passed in, 2 once it is turned.
    auto at = [](const std::vector<std::uint8_t>& p, int width, int r, int c) { return p[3 * (r * width + c)]; };
    // Clockwise: 4 rows of 2; the first row is the first column read from the bottom up.
    EXPECT_EQ(at(turned, 2, 0, 0), at(plain, 4, 1, 0));
    // The expected lumas are 30 and then 20 for the first turned row, and 140 for the last pixel
    // of the last row.
    EXPECT_EQ(at(turned, 2, 0, 1), at(plain, 4, 0, 0));
    EXPECT_EQ(at(turned, 2, 3, 1), at(plain, 4, 0, 3));

    const std::uint8_t bgra[] = {10, 20, 30, 40, 1, 2, 3, 4};
    std::uint8_t rgb[6] = {};
    VULTEX_FN(RawImage_convertBGRA88882RGB)(bgra, 2, 1, 3, rgb, &out);
    ASSERT_EQ(out, nullptr);
    // The second pixel comes first, as the fourth argument 3 turns the picture. Each pixel loses
    // its alpha and is stored R, G, B, unlike the B, G, R of convertRgb.
    EXPECT_EQ(std::vector<std::uint8_t>(rgb, rgb + 6), (std::vector<std::uint8_t>{3, 2, 1, 30, 20, 10}));
    VULTEX_FN(RawImage_convertBGRA88882RGB)(nullptr, 2, 1, 0, rgb, &out);
    EXPECT_EQ(taken(out)->code, static_cast<int32_t>(0x217d2c6d)) << "OpenCV's error takes the wrap code";
    // A negative width is caught by a check with a code of its own, so the wrap code does not take
    // its place.
    VULTEX_FN(RawImage_convertBGRA88882RGB)(bgra, -2, 1, 0, rgb, &out);
    EXPECT_EQ(taken(out)->code, static_cast<int32_t>(0x2f8b6c19));
}

TEST(ImageExports, RepackYuv420ToNv21) {
    std::vector<std::uint8_t> source(40);
    // Each byte holds its own index, so the output shows which offset it was copied from.
    for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<std::uint8_t>(i);
    // The required size is 2 * 4 * 2 - 2 = 14. The filler 0xEE marks bytes that were not written.
    std::vector<std::uint8_t> result(14, 0xEE);
    // The stride equals the width, so there is no gap and the result is the first 14 source bytes
    // in order.
    VULTEX_FN(QEL_convertYUV420_888ToNV21)(source.data(), 4, 2, 4, result.data(), 14);
    EXPECT_EQ(result, std::vector<std::uint8_t>(source.begin(), source.begin() + 14));

    std::fill(result.begin(), result.end(), 0xEE);
    // The gap is 6 - 4 = 2, which lowers the end of the chroma from 14 to 12 and leaves the last
    // two bytes untouched.
    VULTEX_FN(QEL_convertYUV420_888ToNV21)(source.data(), 4, 2, 6, result.data(), 14);
    // Luma rows from 0 and 6; chroma from 10 on, rows 6 apart, until the destination reaches 12.
    EXPECT_EQ(result, (std::vector<std::uint8_t>{0, 1, 2, 3, 6, 7, 8, 9, 10, 11, 12, 13, 0xEE, 0xEE}));

    // Refusals write nothing and throw nothing: a wrong size (also one that only 32-bit arithmetic
    // accepts: 2 * 65536 * 32769 - 2 wraps to 131070), a stride below the width, a stride whose gap
    // leaves no room for the chroma.
    std::fill(result.begin(), result.end(), 0xEE);
    // This export has no exception handle, so its errors can be seen only in what it prints.
    testing::internal::CaptureStderr();
    VULTEX_FN(QEL_convertYUV420_888ToNV21)(source.data(), 4, 2, 4, result.data(), 15);
    VULTEX_FN(QEL_convertYUV420_888ToNV21)(source.data(), 0x10000, 0x8001, 0x10000, result.data(), 131070);
    VULTEX_FN(QEL_convertYUV420_888ToNV21)(source.data(), 4, 2, 2, result.data(), 14);
    // The gap of 15 is larger than the whole result of 14 bytes.
    VULTEX_FN(QEL_convertYUV420_888ToNV21)(source.data(), 4, 2, 19, result.data(), 14);
    VULTEX_FN(QEL_convertYUV420_888ToNV21)(nullptr, 4, 2, 4, result.data(), 14);
    VULTEX_FN(QEL_convertYUV420_888ToNV21)(source.data(), 4, 2, 4, nullptr, 14);
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, std::vector<std::uint8_t>(14, 0xEE));
    // The captured text holds the output of all six calls, so each expected message is searched
    // for within it.
    EXPECT_NE(printed.find("Assertion 'resultSize == 2 * width * height - 2' failed (convertYUV420_888ToNV21: got "
                           "wrong resultSize ), error code: 0xe4f58940."),
              std::string::npos)
        << printed;
    EXPECT_NE(printed.find("0x1c7d9b52"), std::string::npos) << printed;
    EXPECT_NE(printed.find("got a stride too large for resultSize ), error code: 0x5d0c7e63."), std::string::npos)
        << printed;
    EXPECT_NE(printed.find("0x3a9f5d17"), std::string::npos) << printed;

    // A gap that leaves room for the luma but not for one chroma pair: 4 x 4, stride 20, the
    // chroma limit 30 - 16 = 14 below the 16 luma bytes.
    std::vector<std::uint8_t> tall_source(200, 7), tall_result(30, 0xEE);
    testing::internal::CaptureStderr();
    VULTEX_FN(QEL_convertYUV420_888ToNV21)(tall_source.data(), 4, 4, 20, tall_result.data(), 30);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("error code: 0x5d0c7e63."), std::string::npos);
    EXPECT_EQ(tall_result, std::vector<std::uint8_t>(30, 0xEE));

    // A height below 1 returns at once, also when a negative width makes the size check pass.
    VULTEX_FN(QEL_convertYUV420_888ToNV21)(source.data(), -2, -1, -2, result.data(), 2);
    // 2 * -4 * -2 - 2 is 14 and the stride 4 is not below the width, so the height is what has to
    // stop this call.
    VULTEX_FN(QEL_convertYUV420_888ToNV21)(source.data(), -4, -2, 4, result.data(), 14);
    EXPECT_EQ(result, std::vector<std::uint8_t>(14, 0xEE));
}

TEST(ImageExports, AndroidVariantRefuses) {
    int x = 0;
    // Any address that is not null will do, as this call is refused before the pointers matter.
    void* p = &x;
    void* out = nullptr;
    EXPECT_EQ(VULTEX_FN(InternalImageBuffer_constructor_from_android_image)(p, p, p, p, p, p, p, p, &out), nullptr);
    auto e = taken(out);
    EXPECT_EQ(e->code, static_cast<int32_t>(0xc2146a80));
    EXPECT_EQ(e->message, "Error 'VultexService::createInternalImageBuffer: creation from android.media.Image called in "
                          "not android build', error code: 0xc2146a80. wrap code: 0x415a4117" + kVersionSuffix);
    // One null among the same arguments gives a different code, so the null checks come before the
    // general refusal.
    VULTEX_FN(InternalImageBuffer_constructor_from_android_image)(p, p, nullptr, p, p, p, p, p, &out);
    EXPECT_EQ(taken(out)->code, static_cast<int32_t>(0x967e8a88));
}
