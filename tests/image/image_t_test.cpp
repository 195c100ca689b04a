/*
 * Builds ImageT containers from raw buffers, handles and cv::Mat, then checks who owns the pixels,
 * which colour forms a container yields and which inputs are refused. Ownership is mostly tested
 * by comparing data pointers: an equal pointer means borrowed or shared pixels, a different one a
 * copy. Forms are made on request and can be kept, so an earlier getGray() or getBGR() changes
 * what later calls return, and the tests rely on that order. Refusals are compared through
 * errorOf(), many by their full text.
 */
#include "image/image_t.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "image/image_builders.h"
#include "image/image_handle.h"
#include "image_test_data.h"
#include "support/engine_error.h"

using namespace imaget;
using vultex_test::EngineError;
using vultex_test::errorOf;
using image_test::kCaptureContext;
using image_test::sameMat;

namespace {

// text has to bring its own leading ": ", because it follows the context directly. The code is
// passed as a string since the message shows it as written, in lower-case hex.
std::string explained(const std::string& expression, const std::string& text, const char* code) {
    return "Assertion '" + expression + "' failed (" + kCaptureContext + text + " ), error code: " + code + ".";
}

}  // namespace

TEST(ImageBuilders, RawImageChecksNameTheCallerAndTheFault) {
    // Large enough for three bytes per pixel at 640 x 480, so no row of the table fails for lack
    // of data.
    std::vector<std::uint8_t> pixels(640 * 480 * 3);
    // The message quotes the asserted condition itself, so this must match it character for
    // character, including the order of the formats.
    const std::string formats =
        "format == irawimage::FORMAT_GRAY || format == irawimage::FORMAT_RGB || format == irawimage::FORMAT_BGR || "
        "format == irawimage::FORMAT_YUV_NV21 || format == irawimage::FORMAT_YUV_NV12";
    // Each row breaks one rule and keeps the other arguments valid, so the code points to that
    // rule: the null pointer comes with a good size, and the odd height with an even width.
    struct Case {
        const void* data;
        int width, height, format;
        EngineError error;
    } cases[] = {
        {pixels.data(), 640, 480, 5, {0x8ff747aa, explained(formats, ": got wrong format from given IRawImage", "0x8ff747aa")}},
        {pixels.data(), 0, 480, 2, {0xaaa08ac2, explained("width > 0 && height > 0", ": got wrong image size", "0xaaa08ac2")}},
        {nullptr, 640, 480, 2, {0xdacf2a5b, explained("image_data", ": got NULL data pointer from given IRawImage", "0xdacf2a5b")}},
        {pixels.data(), 640, 479, 3, {0xb9b5feb2, explained("height % 2 == 0", ": only even size supported for YUV_NV21 and YUV_NV12", "0xb9b5feb2")}},
        {pixels.data(), 639, 480, 4, {0xce4a4379, ""}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(errorOf([&] { fromIRawImage(c.data, c.width, c.height, c.format, false, kCaptureContext); }), c.error);
}

TEST(ImageBuilders, RawImageWindows) {
    std::vector<std::uint8_t> nv21 = image_test::randomFrame(480, 640, 3);
    // Without a crop the offsets and data sizes are ignored, and the buffer is borrowed.
    auto whole = fromRawImage(nv21.data(), 640, 480, irawimage::FORMAT_YUV_NV21, false, -5, -5, 0, 0, false, kCaptureContext);
    EXPECT_TRUE(whole->borrowed);
    // The same address shows that no pixel was copied.
    EXPECT_EQ(whole->getOriginal().data, nv21.data());
    // A crop that covers the full data still borrows; a copy is made for a smaller window, as
    // checked further down.
    auto same = fromRawImage(nv21.data(), 640, 480, irawimage::FORMAT_YUV_NV21, true, 0, 0, 640, 480, false, kCaptureContext);
    EXPECT_EQ(same->getOriginal().data, nv21.data());

    EXPECT_EQ(errorOf([&] {
                  fromRawImage(nv21.data(), 100, 100, irawimage::FORMAT_YUV_NV21, true, 1, 0, 640, 480, false, kCaptureContext);
              }),
              (EngineError{0x197970bb, explained("offset_x % 2 == 0", ": YUV_NV21 and YUV_NV12 require even offset_x",
                                                 "0x197970bb")}));
    // 600 + 41 = 641 is one column more than the data has. This check reports the bare condition
    // without the caller's context, hence no explained() here.
    EXPECT_EQ(errorOf([&] {
                  fromRawImage(nv21.data(), 600, 100, irawimage::FORMAT_BGR, true, 41, 0, 640, 480, false, kCaptureContext);
              }),
              (EngineError{0x9d4f50b3, "Assertion 'data_width >= image_width + offset_x' failed, error code: 0x9d4f50b3."}));
    EXPECT_EQ(errorOf([&] {
                  fromRawImage(nv21.data(), 2, 2, 2, true, 0, 0x7fffffff, 4, 4, false, kCaptureContext);
              }).code,
              0x40b38cb2u)
        << "the bound is computed without overflow";

    // A window of no pixels is refused before its place is checked, naming its size.
    for (const auto& [width, height] : {std::pair{0, 0}, std::pair{0, 4}, std::pair{4, 0}, std::pair{-2, 4}}) {
        // The offset of -1 is wrong as well, so getting the size error proves that the size is
        // tested first. The captures are spelled width = width because C++17 does not let a lambda
        // capture structured bindings directly.
        EXPECT_EQ(errorOf([&, width = width, height = height] {
                      fromRawImage(nv21.data(), width, height, irawimage::FORMAT_BGR, true, -1, 0, 640, 480, false,
                                   kCaptureContext);
                  }),
                  (EngineError{0x3c7e5a21, "Assertion failed (" + std::string(kCaptureContext) + ": the crop is " +
                                               std::to_string(width) + " x " + std::to_string(height) +
                                               " pixels; a crop takes at least 1 x 1 ), error code: 0x3c7e5a21."}));
    }

    // A window is an owned copy of exactly the window's pixels, also for YUV.
    std::vector<std::uint8_t> bgr(640 * 480 * 3);
    // The buffer is viewed as a single row of 640 * 480 * 3 = 921600 bytes to fill it in place.
    // Random levels make a window taken from the wrong place visible.
    cv::randu(cv::Mat(1, static_cast<int>(bgr.size()), CV_8UC1, bgr.data()), 0, 256);
    const cv::Mat bgr_view(480, 640, CV_8UC3, bgr.data());
    // Odd offsets are fine here: BGR has no chroma pairs to split, unlike the NV21 case above.
    auto window = fromRawImage(bgr.data(), 100, 100, irawimage::FORMAT_BGR, true, 1, 3, 640, 480, false, kCaptureContext);
    EXPECT_FALSE(window->borrowed);
    EXPECT_TRUE(sameMat(window->getBGR(), bgr_view(cv::Rect(1, 3, 100, 100))));

    auto yuv_window = fromRawImage(nv21.data(), 100, 60, irawimage::FORMAT_YUV_NV21, true, 20, 40, 640, 480, false, kCaptureContext);
    EXPECT_EQ(yuv_window->original_format, irawimage::FORMAT_YUV_NV21);
    // whole still borrows nv21, so the buffer has to stay unchanged up to this comparison.
    EXPECT_TRUE(sameMat(yuv_window->getGray(), whole->getGray()(cv::Rect(20, 40, 100, 60))));
    // Columns of the 5-bit kernel in both conversions (the window's last 4 use the 20-bit one).
    EXPECT_TRUE(sameMat(yuv_window->getBGR()(cv::Rect(0, 0, 96, 60)), whole->getBGR()(cv::Rect(20, 40, 96, 60))));
}

TEST(ImageBuilders, ImageHandlesAreOnlyThoseHandedOut) {
    auto image = allocate(640, 480, irawimage::FORMAT_YUV_NV21, kCaptureContext);
    ImageHandle handle(image);
    // The flag marks the data pointer as a handle to a container instead of an address of pixels.
    const int format = irawimage::FORMAT_YUV_NV21 | irawimage::FORMAT_IMAGE_HANDLE_FLAG;
    // The very same container comes back, not a copy of it.
    EXPECT_EQ(fromIRawImage(handle.handle(), 640, 480, format, false, kCaptureContext), image);
    // The width, height and format passed with a handle must agree with its container; each
    // mismatch below has its own code.
    EXPECT_EQ(errorOf([&] { fromIRawImage(handle.handle(), 642, 480, format, false, kCaptureContext); }),
              (EngineError{0x05193e50, "Assertion failed, error code: 0x05193e50."}));
    EXPECT_EQ(errorOf([&] { fromIRawImage(handle.handle(), 640, 482, format, false, kCaptureContext); }).code, 0xa2d64183u);
    EXPECT_EQ(errorOf([&] { fromIRawImage(handle.handle(), 640, 480, 0x8004, false, kCaptureContext); }).code, 0xbd0d080b);

    // Any other address is refused without being read.
    std::shared_ptr<ImageT> lookalike = image;
    // lookalike is a genuine shared_ptr to the live image, so its contents would pass. It is
    // refused because its address was never handed out, which shows that the decision rests on the
    // address.
    EXPECT_EQ(errorOf([&] { fromIRawImage(&lookalike, 640, 480, format, false, kCaptureContext); }),
              (EngineError{0x6a1f3c2d, explained("live_image", ": got an image handle that is not a live image buffer",
                                                 "0x6a1f3c2d")}));
    // Reading these bytes as a shared_ptr would follow a wild pointer, so the refusal has to come
    // before any access.
    std::vector<std::uint8_t> garbage(64, 0xAB);
    EXPECT_EQ(errorOf([&] { fromIRawImage(garbage.data(), 640, 480, format, false, kCaptureContext); }).code, 0x6a1f3c2du);
}

TEST(ImageBuilders, ReleasedHandleIsRefused) {
    auto image = allocate(4, 2, irawimage::FORMAT_GRAY, kCaptureContext);
    void* address = nullptr;
    {
        // The handle ends with this block while image lives on, so what expires is the handle's
        // registration and not the image.
        ImageHandle handle(image);
        address = handle.handle();
    }
    // The address is merely looked up here; the object that stood there is gone.
    EXPECT_EQ(findImageHandle(address), nullptr);
}

TEST(ImageBuilders, AllocateAndFromMatChecks) {
    // Bad format, empty height, odd height and odd width, in that order; allocate() has its own
    // codes, different from those of fromIRawImage() for the same faults.
    EXPECT_EQ(errorOf([] { allocate(10, 10, 7, kCaptureContext); }).code, 0x7714b0a5u);
    EXPECT_EQ(errorOf([] { allocate(10, 0, 2, kCaptureContext); }).code, 0xcf4e4e85u);
    EXPECT_EQ(errorOf([] { allocate(10, 11, 3, kCaptureContext); }).code, 0x91b5b78fu);
    EXPECT_EQ(errorOf([] { allocate(11, 10, 4, kCaptureContext); }).code, 0xf3567575u);
    auto nv12 = allocate(8, 4, irawimage::FORMAT_YUV_NV12, kCaptureContext);
    // Semi-planar storage has one channel and half as many chroma rows below the luma: 4 + 2 = 6
    // rows of 8 bytes.
    EXPECT_EQ(nv12->getOriginal().size(), cv::Size(8, 6));
    EXPECT_TRUE(nv12->stable_results);

    EXPECT_EQ(errorOf([] { fromMat(cv::Mat(), false, false); }).code, 0xd692cf78u);
    EXPECT_EQ(errorOf([] { fromMat(cv::Mat(2, 2, CV_32FC1), false, false); }).code, 0x50c24c31u);
    cv::Mat big(4, 8, CV_8UC3);
    // The window's rows use 12 bytes but lie 24 apart in big, so its pixels are not continuous in
    // memory.
    EXPECT_EQ(errorOf([&] { fromMat(big(cv::Rect(0, 0, 4, 4)), false, false); }).code, 0x87d0d983u);
}

TEST(ImageT, FormsOfEachOriginal) {
    const cv::Mat photo = image_test::loadPhoto("portrait.jpg");
    cv::Mat rgb, gray;
    cv::cvtColor(photo, rgb, cv::COLOR_BGR2RGB);
    cv::cvtColor(photo, gray, cv::COLOR_BGR2GRAY);

    auto from_gray = fromMat(gray, false, false);
    EXPECT_FALSE(from_gray->colored);
    // A gray original is handed out as it is, so getBGR() and getRGB() can return a single channel
    // and callers must allow for that.
    EXPECT_EQ(from_gray->getBGR().data, gray.data);
    EXPECT_EQ(from_gray->getRGB().data, gray.data);

    auto from_rgb = fromIRawImage(rgb.data, rgb.cols, rgb.rows, irawimage::FORMAT_RGB, false, kCaptureContext);
    EXPECT_EQ(from_rgb->getColor().data, rgb.data) << "RGB as it is while no BGR form exists";
    EXPECT_EQ(from_rgb->getRGB().data, rgb.data);
    // This call creates the BGR form and the container keeps it. From then on getColor() returns
    // BGR, so its channel order depends on earlier calls.
    EXPECT_TRUE(sameMat(from_rgb->getBGR(), photo));
    EXPECT_TRUE(sameMat(from_rgb->getColor(), photo));

    auto from_bgr = fromMat(photo, false, false);
    // Both results are kept alive together; if the first were freed, the allocator could reuse its
    // address and the comparison below would mean nothing.
    const cv::Mat rgb1 = from_bgr->getRGB(), rgb2 = from_bgr->getRGB();
    EXPECT_NE(rgb1.data, rgb2.data) << "made anew on each call";
    EXPECT_TRUE(sameMat(rgb1, rgb));

    for (bool nv12 : {false, true}) {
        auto frame = image_test::toSemiPlanar(photo, nv12);
        auto yuv = fromIRawImage(frame.data(), photo.cols, photo.rows,
                                 nv12 ? irawimage::FORMAT_YUV_NV12 : irawimage::FORMAT_YUV_NV21, false, kCaptureContext);
        const cv::Mat luma(photo.rows, photo.cols, CV_8UC1, frame.data());
        const cv::Mat yuv_gray = yuv->getGray();
        EXPECT_TRUE(sameMat(yuv_gray, luma));
        EXPECT_NE(yuv_gray.data, frame.data()) << "a borrowed buffer's luma is copied";
        cv::Mat expected;
        // The view spans 1.5 times the photo's rows because the interleaved chroma follows the
        // luma in the same buffer.
        cv::cvtColor(cv::Mat(photo.rows * 3 / 2, photo.cols, CV_8UC1, frame.data()), expected,
                     nv12 ? cv::COLOR_YUV2BGR_NV12 : cv::COLOR_YUV2BGR_NV21);
        cv::Mat diff;
        cv::absdiff(yuv->getBGR(), expected, diff);
        // The two conversions may round differently, so up to 4 levels are allowed in any channel;
        // swapped U and V would shift strong colours much further.
        EXPECT_LE(cv::norm(diff.reshape(1), cv::NORM_INF), 4) << "chroma order of " << (nv12 ? "NV12" : "NV21");
    }
}

TEST(ImageT, StoredFormFollowsStableResults) {
    const cv::Mat photo = image_test::loadPhoto("portrait.jpg");
    for (bool stable : {false, true}) {
        auto image = fromMat(photo, false, stable);
        // Called for its side effect. The gray form made here is what getStored() prefers (format
        // 0, one channel), unless stable results are asked for; then it stays with the BGR
        // original (format 2).
        image->getGray();
        const StoredForm stored = image->getStored();
        EXPECT_EQ(stored.format, stable ? 2 : 0);
        EXPECT_EQ(stored.image.channels(), stable ? 3 : 1);
    }
    auto frame = image_test::toSemiPlanar(photo, false);
    auto yuv = fromIRawImage(frame.data(), photo.cols, photo.rows, irawimage::FORMAT_YUV_NV21, true, kCaptureContext);
    // The stored form of a YUV frame is its luma, seen in place at the start of the caller's
    // buffer, whereas getGray() copies it for a borrowed frame.
    EXPECT_EQ(yuv->getStored().image.data, frame.data());
    EXPECT_EQ(yuv->getStored().format, 0);
}

TEST(ImageT, MakeOwnedCopiesBorrowedPixelsOnce) {
    const cv::Mat photo = image_test::loadPhoto("portrait.jpg");
    auto owned = fromMat(photo, false, false);
    // An owned container needs no copy and comes back as itself.
    EXPECT_EQ(makeOwned(owned), owned);

    std::vector<std::uint8_t> frame = image_test::toSemiPlanar(photo, true);
    auto borrowed = fromIRawImage(frame.data(), photo.cols, photo.rows, irawimage::FORMAT_YUV_NV12, false, kCaptureContext);
    // Made before makeOwned() so that the check below can see the copy take over this form instead
    // of making another.
    const cv::Mat gray = borrowed->getGray();
    auto copy = makeOwned(borrowed);
    // The copy is remembered, so a second call returns the same container and the pixels are
    // copied once.
    EXPECT_EQ(makeOwned(borrowed), copy);
    EXPECT_FALSE(copy->borrowed);
    EXPECT_EQ(copy->original_format, irawimage::FORMAT_YUV_NV12);
    EXPECT_EQ(copy->getGray().data, gray.data) << "made forms are shared";
    EXPECT_NE(copy->getOriginal().data, frame.data());
    // Cloned because getBGR() may return the container's own pixels, and comparing those with
    // themselves would prove nothing.
    const cv::Mat bgr_before = copy->getBGR().clone();
    std::fill(frame.begin(), frame.end(), 0);  // the caller reuses its buffer
    EXPECT_TRUE(sameMat(copy->getBGR(), bgr_before));
    // The frame is zeroed by now, so the borrowed container must not convert from it again; the
    // shared address shows that it uses the copy's pixels.
    EXPECT_EQ(borrowed->getBGR().data, copy->getBGR().data) << "the borrowed container forwards to its copy";
}
