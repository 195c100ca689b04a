/*
 * Crops, scales, mirrors and affinely warps ImageT containers and checks the size, pixel format
 * and levels of what comes out. yuvFrame() supplies a borrowed 640 x 480 semi-planar frame, while
 * fromMat() supplies BGR or gray containers from the same photo. Which route an operation takes
 * depends on the source format and on the forms a container has already made, so the order of
 * getGray() and warp calls matters in several tests. Results are compared with windows of the
 * source or with a reference warp, and refusals by error code.
 */
#include "image/image_geometry.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "image/image_builders.h"
#include "image_test_data.h"
#include "support/engine_error.h"

using namespace imaget;
using vultex_test::EngineError;
using vultex_test::errorOf;
using image_test::sameMat;

namespace {

// image borrows its pixels from bytes, so bytes must live as long as image and must not be
// resized. Returning a Frame by value is fine, because moving a vector keeps its heap buffer.
struct Frame {
    cv::Mat photo;
    std::vector<std::uint8_t> bytes;
    std::shared_ptr<ImageT> image;
};

// A 640 x 480 photo as a borrowed NV21 or NV12 container.
Frame yuvFrame(int format = irawimage::FORMAT_YUV_NV21) {
    Frame f;
    cv::resize(image_test::loadPhoto("group_photo.jpg"), f.photo, cv::Size(640, 480), 0, 0, cv::INTER_AREA);
    f.bytes = image_test::toSemiPlanar(f.photo, format == irawimage::FORMAT_YUV_NV12);
    f.image = fromIRawImage(f.bytes.data(), 640, 480, format, false, "test");
    return f;
}

}  // namespace

TEST(ImageGeometry, CropAndScaleRoutes) {
    Frame f = yuvFrame();
    const cv::Rect whole(0, 0, 640, 480);
    // Halving gives BGR, while the other two scales keep NV21; the sizes are the crop times the
    // scale, such as 640 * 0.6 = 384.
    struct Case {
        float scale;
        cv::Size size;
        int format;
    } cases[] = {{0.5f, {320, 240}, irawimage::FORMAT_BGR},
                 {0.6f, {384, 288}, irawimage::FORMAT_YUV_NV21},
                 {0.25f, {160, 120}, irawimage::FORMAT_YUV_NV21}};
    for (const Case& c : cases) {
        auto result = cropAndScale(f.image, whole, c.scale);
        EXPECT_EQ(cv::Size(result->cols, result->rows), c.size) << c.scale;
        EXPECT_EQ(result->original_format, c.format) << c.scale;
        EXPECT_EQ(result->getBGR().size(), c.size);
        // The source is borrowed but the result is not, so it may outlive the frame's bytes.
        EXPECT_FALSE(result->borrowed);
    }
    // Nothing has to change here, so the result is the very container makeOwned() gives. The
    // pointers can match because makeOwned() returns the same copy on repeated calls; an owned
    // source comes back as itself.
    EXPECT_EQ(cropAndScale(f.image, whole, 1.0f), makeOwned(f.image));
    auto owned = fromMat(f.photo, false, false);
    EXPECT_EQ(cropAndScale(owned, whole, 1.0f), owned);

    // A YUV crop keeps YUV: its luma is the window of the source luma.
    auto window = cropAndScale(f.image, cv::Rect(100, 50, 200, 120), 1.0f);
    EXPECT_TRUE(sameMat(window->getGray(), f.image->getGray()(cv::Rect(100, 50, 200, 120))));

    // 101 * 0.5 = 50.5 gives 51 columns. The odd width passes for this BGR source, whereas the YUV
    // frame in CropAndScaleChecks refuses 101 columns at scale 1.
    auto bgr_half = cropAndScale(owned, cv::Rect(0, 0, 101, 100), 0.5f);
    EXPECT_EQ(cv::Size(bgr_half->cols, bgr_half->rows), cv::Size(51, 50)) << "rounded half up";
}

TEST(ImageGeometry, CropAndScaleChecks) {
    Frame f = yuvFrame();
    // NaN must fail like 0: it compares false with everything, so a test for scale <= 0 would let
    // it through. The crop at x = 600 ends at 664, past 640. For x = 2 and width 0x7fffffff the
    // right edge overflows a 32-bit int to a negative number, which a plain comparison would
    // accept, yet the code expected is that of an ordinary overrun.
    struct Case {
        cv::Rect crop;
        float scale;
        std::uint32_t code;
    } cases[] = {{{0, 0, 101, 100}, 1.0f, 0xf9b6a308}, {{0, 0, 100, 0}, 1.0f, 0x9023fa64},
                 {{0, 0, 640, 480}, 1.5f, 0x2aa44166}, {{0, 0, 640, 480}, 0.0f, 0x8cd353d0},
                 {{0, 0, 640, 480}, std::nanf(""), 0x8cd353d0}, {{-2, 0, 64, 48}, 1.0f, 0xbace79c9},
                 {{600, 0, 64, 48}, 1.0f, 0x7c2d14b6}, {{2, 2, 0x7fffffff, 48}, 1.0f, 0x7c2d14b6},
                 {{0, 0, 1, 48}, 0.5f, 0xd0ab29c8}};
    for (const Case& c : cases)
        EXPECT_EQ(errorOf([&] { cropAndScale(f.image, c.crop, c.scale); }).code, c.code) << c.crop << " " << c.scale;
    EXPECT_EQ(errorOf([&] { cropAndScale(nullptr, cv::Rect(0, 0, 1, 1), 1.0f); }),
              (EngineError{0x94cd2dbf, "Assertion 'src' failed, error code: 0x94cd2dbf."}));
}

TEST(ImageGeometry, MirrorMovesChromaPairsWhole) {
    Frame f = yuvFrame(irawimage::FORMAT_YUV_NV12);
    auto mirrored = mirror(f.image);
    EXPECT_EQ(mirrored->original_format, irawimage::FORMAT_YUV_NV12);
    const cv::Mat src = f.image->getOriginal(), dst = mirrored->getOriginal();
    // Row 480 is the first chroma row and each x starts a U, V pair. The pair at 2 comes from
    // bytes 636 and 637 in that order; flipping the row byte by byte would swap U and V.
    for (int x : {0, 2, 318, 638}) {
        EXPECT_EQ(dst.at<std::uint8_t>(480, x), src.at<std::uint8_t>(480, 638 - x)) << "U of pair " << x;
        EXPECT_EQ(dst.at<std::uint8_t>(480, x + 1), src.at<std::uint8_t>(480, 639 - x)) << "V of pair " << x;
    }
    cv::Mat flipped;
    cv::flip(f.image->getGray(), flipped, 1);
    EXPECT_TRUE(sameMat(mirrored->getGray(), flipped));
}

TEST(ImageGeometry, WarpRoutes) {
    Frame f = yuvFrame();
    const cv::Matx23f shift(1, 0, 10, 0, 1, 20);  // source to output
    // The first argument merely permits a gray result. Whether one comes back depends on the
    // source already having a gray form, as the checks below show.
    auto warp = [&](bool gray_is_enough, const std::shared_ptr<ImageT>& src, cv::Size size = {100, 101}) {
        return warpAffine(gray_is_enough, src, shift, size, false, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar());
    };
    EXPECT_EQ(warp(true, f.image)->original_format, irawimage::FORMAT_GRAY) << "luma of a YUV frame";
    auto yuv = warp(false, f.image);
    EXPECT_EQ(yuv->original_format, irawimage::FORMAT_YUV_NV21);
    // An odd output height is accepted: 101 luma rows need (101 + 1) / 2 = 51 chroma rows, 152 in
    // total.
    EXPECT_EQ(yuv->getOriginal().size(), cv::Size(100, 152)) << "101 luma rows and 51 chroma rows";
    EXPECT_EQ(yuv->getOriginal().at<std::uint8_t>(0, 0), 16) << "black border in video range";
    EXPECT_EQ(yuv->getOriginal().at<std::uint8_t>(101, 0), 128);
    // Output pixel (10, 20) shows source pixel (0, 0), which leaves 90 x 81 of the 100 x 101
    // output for the photo. The shift is whole pixels, so linear interpolation changes no level.
    EXPECT_TRUE(sameMat(yuv->getGray()(cv::Rect(10, 20, 90, 81)), f.image->getGray()(cv::Rect(0, 0, 90, 81))));

    auto bgr = fromMat(f.photo, false, false);
    EXPECT_EQ(warp(true, bgr)->original_format, irawimage::FORMAT_BGR) << "no gray form yet: colour warp";
    // Called for its side effect: the container keeps the gray form, and the same warp now takes
    // the gray route.
    bgr->getGray();
    EXPECT_EQ(warp(true, bgr)->original_format, irawimage::FORMAT_GRAY);
    auto stable = fromMat(f.photo, false, true);
    stable->getGray();
    EXPECT_EQ(warp(true, stable)->original_format, irawimage::FORMAT_BGR) << "stable results ignore made forms";

    // An odd width is refused even for a BGR source, although the odd height 101 passed above.
    EXPECT_EQ(errorOf([&] { warp(false, bgr, {101, 100}); }).code, 0xba164c7bu);
    // A scale of 1e-3 gives a determinant of 1e-6, too close to singular. The 4e-3 map in
    // WarpWorkingSizeIsBounded, with 1.6e-5, meets a different refusal.
    EXPECT_EQ(errorOf([&] {
                  warpAffine(false, bgr, cv::Matx23f(1e-3f, 0, 0, 0, 1e-3f, 0), cv::Size(10, 10), false, 1, 0,
                             cv::Scalar());
              }).code,
              0x8905a659u);
    EXPECT_EQ(errorOf([&] { warp(false, bgr, {0, 10}); }).code, 0x4f6d2a97u);
    // The shape is the right 2 x 3, but the elements are doubles where the other calls pass
    // floats.
    EXPECT_EQ(errorOf([&] { warpAffine(false, bgr, cv::Mat(2, 3, CV_64FC1), {10, 10}, false, 1, 0, cv::Scalar()); })
                  .code,
              0x23584bb8u);
}

// The gray-form warp reads only the window its maps need, from whichever form exists (a YUV
// frame's luma, a gray form, else the original's window converted alone): the same levels as
// warping the whole gray form, on maps that shrink, leave the image or miss it, before and after
// the gray form is made; its checks are the container warp's.
TEST(ImageGeometry, GrayFormWarp) {
    Frame f = yuvFrame();
    const cv::Matx23f maps[] = {{0.8f, 0.1f, -30, -0.1f, 0.8f, 12},       // within, one sample per pixel
                                {0.21f, -0.05f, -20, 0.05f, 0.21f, 3},    // shrinks: supersampled
                                {1.3f, 0.2f, -700, -0.2f, 1.3f, -100},    // leaves the image on the right
                                {1, 0, 5000, 0, 1, 0}};                   // misses it: border only
    const auto warp = [](const std::shared_ptr<ImageT>& src, const cv::Matx23f& m, cv::Size size = {99, 80}) {
        return warpGrayForm(src, m, size, true, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(0, 0, 255));
    };
    // The plane has one channel, so the border is given as a gray level: the red (0, 0, 255) used
    // by warp is 0.299 * 255, about 76.
    const auto reference = [](const cv::Mat& gray, const cv::Matx23f& m) {
        cv::Mat out;
        warpAffinePlane(gray, out, m, {99, 80}, true, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(76));
        return out;
    };
    // Copied up front, so the reference levels do not depend on what the container does later.
    const cv::Mat luma = f.image->getGray().clone();
    for (const cv::Matx23f& m : maps) {
        SCOPED_TRACE(cv::Mat(m));
        // A new container for each map, so that the first warp runs before any gray form exists.
        // The order below matters: the reference call makes the gray form, and the repeated warp
        // then starts from it.
        const auto stable = fromMat(f.photo, false, true);
        const cv::Mat before = warp(stable, m);
        EXPECT_TRUE(sameMat(before, reference(stable->getGray(), m)));
        EXPECT_TRUE(sameMat(warp(stable, m), before)) << "the gray form made";
        EXPECT_TRUE(sameMat(warp(f.image, m), reference(luma, m)));
        EXPECT_TRUE(sameMat(warp(fromMat(luma, false, true), m), reference(luma, m)));
        // Rules out two black results that merely agree; the map that misses the image gives the
        // border level 76.
        EXPECT_GT(cv::mean(before)[0], 40);
    }
    // One window for all four maps, made once, gives each map's warp; a window made for other
    // maps is refused.
    std::vector<std::pair<cv::Matx23f, cv::Size>> warps;
    for (const cv::Matx23f& m : maps) warps.emplace_back(m, cv::Size(99, 80));
    for (const auto& src : {fromMat(f.photo, false, true), f.image}) {
        const GrayWindow window = grayWindowFor(src, warps, true, cv::INTER_LINEAR);
        // Together the maps read source columns of about 27 to 613 and go down to about row 321 of
        // 480, so a window that covers them is still smaller than the frame.
        EXPECT_LT(window.pixels.total(), luma.total());  // not the whole frame
        for (const cv::Matx23f& m : maps)
            EXPECT_TRUE(sameMat(warpGrayWindow(window, m, {99, 80}, true, cv::INTER_LINEAR, cv::Scalar(0, 0, 255)),
                                reference(src->getGray(), m)))
                << cv::Mat(m);
    }
    const auto stable = fromMat(f.photo, false, true);
    // Sized for maps[0] alone, which reads columns of about 27 to 159. maps[2] reads about 505 to
    // 588, so the window cannot serve it and the warp must refuse instead of filling in border.
    const GrayWindow first = grayWindowFor(stable, {warps[0]}, true, cv::INTER_LINEAR);
    EXPECT_EQ(errorOf([&] { warpGrayWindow(first, maps[2], {99, 80}, true, cv::INTER_LINEAR, cv::Scalar()); }).code,
              0x6a2c41d7u);
    EXPECT_EQ(errorOf([&] { warp(nullptr, maps[0]); }).code, 0xf5554816u);
    EXPECT_EQ(errorOf([&] { warp(stable, cv::Matx23f(1e-3f, 0, 0, 0, 1e-3f, 0)); }).code, 0x8905a659u);
    EXPECT_EQ(errorOf([&] { warp(stable, maps[0], {0, 10}); }).code, 0x4f6d2a97u);
}

// The chroma plane is warped with the translation halved and bordered with the border colour's
// chroma pair in the frame's own order (V, U for NV21, U, V for NV12).
TEST(ImageGeometry, YuvWarpShiftsTheChromaAndBordersItInColour) {
    const cv::Matx23f shift(1, 0, 10, 0, 1, 20);
    const cv::Scalar blue(255, 0, 0);  // Y 41, U 240, V 110 in video range
    for (const int format : {irawimage::FORMAT_YUV_NV21, irawimage::FORMAT_YUV_NV12}) {
        SCOPED_TRACE(format);
        Frame f = yuvFrame(format);
        const auto warped = warpAffine(false, f.image, shift, {100, 101}, false, cv::INTER_LINEAR,
                                       cv::BORDER_CONSTANT, blue);
        const cv::Mat yuv = warped->getOriginal();
        ASSERT_EQ(yuv.size(), cv::Size(100, 152));
        EXPECT_EQ(yuv.at<std::uint8_t>(0, 0), 41);
        // A view of the chroma below the 101 luma rows, 50 pairs wide. It copies nothing, so yuv
        // must stay alive; the cast is needed because this cv::Mat constructor takes a non-const
        // pointer.
        const cv::Mat chroma(51, 50, CV_8UC2, const_cast<std::uint8_t*>(yuv.ptr(101)), yuv.step[0]);
        const cv::Mat source_chroma(240, 320, CV_8UC2, f.bytes.data() + 640 * 480, 640);
        const cv::Vec2b border = format == irawimage::FORMAT_YUV_NV21 ? cv::Vec2b(110, 240) : cv::Vec2b(240, 110);
        // The halved shift puts the chroma at column 5, row 10. The three points are a corner, the
        // last row above the picture and the last column left of it, so a shift that is off by one
        // there shows up.
        EXPECT_EQ(chroma.at<cv::Vec2b>(0, 0), border);
        EXPECT_EQ(chroma.at<cv::Vec2b>(9, 49), border);
        EXPECT_EQ(chroma.at<cv::Vec2b>(30, 4), border);
        // 50 - 5 = 45 pairs and 51 - 10 = 41 rows remain. With the full shift the source would
        // start at (10, 20) instead.
        EXPECT_TRUE(sameMat(chroma(cv::Rect(5, 10, 45, 41)), source_chroma(cv::Rect(0, 0, 45, 41))));
    }
}

TEST(ImageGeometry, AntialiasFactorGrowsWithTheDownscale) {
    // The scale counts source pixels per output pixel, and k matches half of it rounded up, at
    // least 1: 2.5 / 2 = 1.25 gives 2, and 4.1 / 2 = 2.05 gives 3.
    struct Case {
        float scale;
        int k;
    } cases[] = {{0.5f, 1}, {2.0f, 1}, {2.5f, 2}, {4.0f, 2}, {4.1f, 3}};
    for (const Case& c : cases) EXPECT_EQ(antialiasFactor(cv::Matx23f(c.scale, 0, 0, 0, c.scale, 0)), c.k) << c.scale;
    EXPECT_EQ(errorOf([] { antialiasFactor(cv::Matx23f(NAN, 0, 0, 0, 1, 0)); }).code, 0x1e93b0c6u);

    // With k = 2 the result is the area average of a grid warped at twice the size.
    cv::Mat source(64, 64, CV_8UC1);
    cv::randu(source, 0, 256);
    const cv::Matx23f inverse(3, 0, 1, 0, 3, 2);
    cv::Mat antialiased, grid, expected;
    // 17 is INTER_LINEAR with WARP_INVERSE_MAP, so the matrix leads from output to source; its
    // scale of 3 gives k = 2.
    warpAffinePlane(source, antialiased, inverse, cv::Size(16, 16), true, 17, cv::BORDER_REPLICATE, cv::Scalar());
    // Twice the samples means half the step, 3 / 2 = 1.5. Taking 0.75 off the translation centres
    // each pair on the old sample point: output column 0 averages source positions 0.25 and 1.75,
    // whose mean is the original 1.
    cv::warpAffine(source, grid, cv::Matx23f(1.5f, 0, 1 - 0.75f, 0, 1.5f, 2 - 0.75f), cv::Size(32, 32), 17,
                   cv::BORDER_REPLICATE);
    cv::resize(grid, expected, cv::Size(16, 16), 0, 0, cv::INTER_AREA);
    EXPECT_TRUE(sameMat(antialiased, expected));
    // Flags of 0 mean INTER_NEAREST, which the antialiased warp refuses; INTER_LINEAR is accepted
    // in GrayFormWarp.
    EXPECT_EQ(errorOf([&] { warpAffinePlane(source, antialiased, inverse, {16, 16}, true, 0, 0, cv::Scalar()); }).code,
              0xb99b8d51u);
}

// Extreme caller geometry gets an error instead of a huge temporary.
TEST(ImageGeometry, WarpWorkingSizeIsBounded) {
    auto image = fromMat(cv::Mat(64, 64, CV_8UC3, cv::Scalar::all(9)), false, false);
    // A downscale by 250 means k of about 125, so the 200 x 200 output would need a working grid
    // of about 25000 x 25000 pixels.
    const cv::Matx23f tiny(4e-3f, 0, 0, 0, 4e-3f, 0);  // source to output: a downscale by 250
    EXPECT_EQ(errorOf([&] {
                  warpAffine(false, image, tiny, cv::Size(200, 200), true, cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                             cv::Scalar());
              }).code,
              0x0c5a8e73u);
    // Antialiasing is off here, so the output itself is too large: 10^10 pixels, more than 32 bits
    // can count. It has its own code.
    EXPECT_EQ(errorOf([&] {
                  warpAffine(false, image, cv::Matx23f(1, 0, 0, 0, 1, 0), cv::Size(100000, 100000), false,
                             cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar());
              }).code,
              0x7b3e91c4u);
}
