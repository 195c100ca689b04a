// Face sample: creation checks, the preferred crop, frame mapping, accessors and downscaling.
#include <gtest/gtest.h>

#include <functional>

#include "data/context/v2/context.h"
#include "image/image_t.h"
#include "raw_sample/sample_fixtures.h"
#include "support/engine_error.h"

namespace {

using namespace sample_test;
using vultex_test::EngineError;
using vultex_test::errorOf;

// Feature id 11 is the point getRightEye reads in the accessor test, and 10 the left one. A set
// with 11 alone is not empty, so it passes as "has points" and fails only where the left eye is
// asked for.
QelKeyPoints rightEyeOnly() {
    QelKeyPoints set;
    set.setPoints({{11, 120, 90, 0, -1}});
    return set;
}

TEST(RawSampleCreate, RefusesInconsistentInput) {
    const auto image = plainImage(400, 300);
    const QelKeyPoints good = eyes({100, 100}, {160, 100});
    const cv::RotatedRect rect = eyesRect({100, 100}, {160, 100});
    // Each spoiled set starts as a copy of the valid one and changes a single number, so a refusal
    // can come from that number alone.
    QelKeyPoints nan_point = good;
    nan_point.points[0].x = kNaN;
    QelKeyPoints far_point = good;
    // 1 << 25 is 33554432, twice the 2^24 = 16777216 limit that the row below names. The value is
    // finite, so a test for NaN alone would let it through. A float holds every whole number only
    // up to 2^24.
    far_point.points[1].y = 1 << 25;
    QelKeyPoints nan_iris = good;
    // The x and y of this point stay finite, so the row shows that the depth of an iris point is
    // examined too.
    nan_iris.points[0].z = kNaN;
    struct Case {
        const char* name;
        std::shared_ptr<imaget::ImageT> image;
        QelKeyPoints keypoints;
        cv::RotatedRect rect;
        int type;
        QelKeyPoints iris;
        std::uint32_t code;
    };
    // Each row breaks one argument of an otherwise valid call, and the code tells which check
    // refused it. Type 0 has to come with keypoints and type 1 without them, hence the two rows
    // that mix these up.
    const Case cases[] = {
        {"no image", nullptr, good, rect, 0, {}, 0x658a917a},
        {"type 3", image, good, rect, 3, {}, 0x2abd4848},
        {"type -1", image, good, rect, -1, {}, 0x2abd4848},
        {"profile with points", image, good, rect, 1, {}, 0x23d44664},
        {"frontal without points", image, {}, rect, 0, {}, 0xbcdb45ce},
        {"no left eye", image, rightEyeOnly(), rect, 0, {}, 0xfa5ac433},
        {"NaN rectangle", image, good, cv::RotatedRect({float(kNaN), 100}, {180, 180}, 0), 0, {}, 0x9583ed20},
        {"infinite angle", image, good, cv::RotatedRect({130, 100}, {180, 180}, INFINITY), 0, {}, 0x9583ed20},
        {"NaN point", image, nan_point, rect, 0, {}, 0x79faba70},
        {"point beyond 2^24", image, far_point, rect, 0, {}, 0x79faba70},
        {"NaN iris depth", image, good, rect, 0, nan_iris, 0xa0e4c052},
    };
    for (const Case& c : cases) {
        // Starts as true so that the check after the call proves create sets the flag to false
        // even when it goes on to throw.
        bool fail_low_size = true;
        EXPECT_EQ(errorOf([&] {
                      RawSample::create(c.image, c.keypoints, c.rect, 0, c.type, fail_low_size, c.iris, 0, 0, 0, 1, 0);
                  }),
                  (EngineError{c.code, ""}))
            << c.name;
        EXPECT_FALSE(fail_low_size) << c.name;
    }
    // The "no left eye" row once more, this time with the full text of the message.
    EXPECT_EQ(errorOf([&] {
                  bool f;
                  RawSample::create(image, rightEyeOnly(), rect, 0, 0, f, {}, 0, 0, 0, 1, 0);
              }),
              (EngineError{0xfa5ac433,
                           "Assertion 'keypoints.isAvailable(qel::fitter::QelKeyPoints::FF_LEFT_EYE)' failed, error "
                           "code: 0xfa5ac433."}));
}

// The id of -1 and the three angles are the fixed arguments of the frontal fixture. The angles are
// exact in binary, so they can be compared with ==.
TEST(RawSampleCreate, KeepsAnOwnedImageAndTheArguments) {
    cv::Mat pixels(300, 400, CV_8UC3, cv::Scalar(1, 2, 3));
    const auto borrowed = imaget::fromMat(pixels, true, true);
    RawSample sample = frontal(borrowed, {100, 100}, {160, 100});
    // The image went in marked as borrowed, and the sample must not depend on the life of the
    // caller's pixels, so what it holds is no longer borrowed.
    EXPECT_FALSE(sample.image()->borrowed);
    EXPECT_EQ(sample.id(), -1);
    EXPECT_EQ(sample.getAngles(), (std::array<float, 3>{10.25f, -5.5f, 3.f}));
    RawSample copy = sample;
    // Overwriting the source drops its hold on the image, and the copy must still be able to read
    // the pixels.
    sample = RawSample();
    EXPECT_EQ(copy.image()->getBGR().at<cv::Vec3b>(0, 0), cv::Vec3b(1, 2, 3));
}

TEST(RawSampleDownscaleParams, ScaleMarginClampAndLowSize) {
    const auto image = plainImage(1000, 800);
    const auto params = [&](cv::Point2f l, cv::Point2f r) {
        return RawSample::computeDownscaleParams(image, eyes(l, r), eyesRect(l, r), 0);
    };
    // Eyes 220 px apart are halved, while eyes 50 px apart stay at 1: a small face is not
    // enlarged.
    EXPECT_DOUBLE_EQ(params({300, 400}, {520, 400}).scale, 0.5);
    EXPECT_DOUBLE_EQ(params({300, 400}, {350, 400}).scale, 1.0);
    // Eyes 40 apart at the corner: the 100 px margin is clamped to the image.
    EXPECT_EQ(params({20, 20}, {60, 20}).crop.tl(), cv::Point(0, 0));
    // Rectangle x 98..104 with a 5 px margin: 93..109, 17 px; eyes 1 px apart give 96..105.
    EXPECT_EQ(params({100, 100}, {102, 100}).crop, cv::Rect(93, 92, 17, 17));
    // The rectangle is 99..102 and the margin 2.5, so 96.5..104.5 is widened to 96..105. Those 10
    // px are refused while the 17 px above are accepted.
    const auto low = params({100, 100}, {101, 100});
    EXPECT_TRUE(low.fail_low_size);
    // A refused size leaves the crop empty, so a caller has to look at fail_low_size before using
    // it.
    EXPECT_EQ(low.crop, cv::Rect(0, 0, 0, 0));
    bool fail_low_size = false;
    // Unlike the bad arguments above, a face that is too small does not make create throw. It sets
    // the flag and returns a sample without an image, and the error comes only when image() is
    // called.
    const RawSample refused = RawSample::create(image, eyes({100, 100}, {101, 100}), eyesRect({100, 100}, {101, 100}),
                                                0, 0, fail_low_size, {}, 0, 0, 0, 1, 0);
    EXPECT_TRUE(fail_low_size);
    EXPECT_FALSE(refused.hasOriginalImage());
    EXPECT_EQ(errorOf([&] { refused.image(); }).code, 0xf0a62746u);
}

TEST(RawSampleDownscaleParams, ProfileFaceSizeAndEvenYuvCrop) {
    // NV21 has a full plane of brightness and a half-size one of colour pairs, so the buffer takes
    // 1.5 bytes per pixel.
    std::vector<std::uint8_t> nv21(400 * 300 * 3 / 2, 128);
    const auto yuv = imaget::fromRawImage(nv21.data(), 400, 300, 3, false, -1, -1, -1, -1, true, "test");
    // Profile: face size 0.4 x 20 = 8, margin 20; corners 33.5..53.5 give x 13..74, made 12..73.
    const auto p = RawSample::computeDownscaleParams(yuv, {}, cv::RotatedRect({43.5f, 43.5f}, {20, 20}, 0), 1);
    // Each colour pair covers a 2 x 2 block, so the crop has to start on even coordinates. 13..74
    // is already 62 px long, so only the start moves, from 13 to 12.
    EXPECT_EQ(p.crop, cv::Rect(12, 12, 62, 62));
    EXPECT_DOUBLE_EQ(p.scale, 1.0);
}

TEST(RawSampleAccessors, FrameCoordinatesOfAScaledSample) {
    SavedSample saved;
    saved.rect[0] = 50, saved.rect[1] = 60, saved.rect[2] = 20, saved.rect[3] = 30;
    saved.points = {{10, 10, 20, 0.5, -1}, {11, 30, 20, 0, -1}};
    // The saved rectangle is a centre and a size: (50, 60) with 20 x 30 spans 40..60 and 45..75.
    // Both end pixels count, which gives 21 x 31.
    EXPECT_EQ(loadedWith(saved).getRectangle(), cv::Rect(40, 45, 21, 31));
    saved.offset[0] = 100, saved.offset[1] = 40, saved.scale = 0.5;
    const RawSample sample = loadedWith(saved);
    // A frame coordinate is offset + value / scale: 100 + 40 / 0.5 = 180 and 40 + 45 / 0.5 = 130.
    // The size is mapped before the end pixel is added: 20 / 0.5 + 1 = 41, not 21 / 0.5 = 42.
    EXPECT_EQ(sample.getRectangle(), cv::Rect(180, 130, 41, 61));
    const QelKeyPoints mapped = sample.keypointsInOriginalImage();
    EXPECT_EQ(mapped.points[0].x, 120);
    EXPECT_EQ(mapped.points[0].y, 80);
    // Landmarks are x, y, z triples. Only x and y are mapped to the frame; the depth of 0.5 stays
    // as saved.
    EXPECT_EQ(sample.getLandmarks(), (std::vector<float>{120, 80, 0.5f, 160, 80, 0}));
    EXPECT_EQ(sample.getLeftEye(), cv::Point2f(120, 80));
    EXPECT_EQ(sample.getRightEye(), cv::Point2f(160, 80));
    EXPECT_TRUE(sample.getIrisLandmarks().empty());
    EXPECT_TRUE(sample.irisKeypointsInOriginalImage().empty());
}

TEST(RawSampleAccessors, ProfileSamplesRefuseLandmarkReads) {
    const RawSample sample = profile(plainImage(400, 300), cv::RotatedRect({200, 150}, {80, 100}, 0));
    // Each accessor fails with a code of its own, and computeCutTransform with a different one for
    // each of the two arguments tried.
    const std::pair<std::function<void()>, std::uint32_t> reads[] = {
        {[&] { sample.getLandmarks(); }, 0xabc18deb},   {[&] { sample.getIrisLandmarks(); }, 0x3d05d0a5},
        {[&] { sample.getLeftEye(); }, 0xe9069113},     {[&] { sample.getRightEye(); }, 0x987d3789},
        {[&] { sample.getAngles(); }, 0x09e19948},      {[&] { sample.keypointsInOriginalImage(); }, 0x229242c5},
        {[&] { sample.computeCutTransform(2); }, 0x84f9cf1b}, {[&] { sample.computeCutTransform(1); }, 0xa6cbf4e4},
    };
    for (const auto& [read, code] : reads) EXPECT_EQ(errorOf(read).code, code);
    EXPECT_EQ(errorOf([&] { sample.getLandmarks(); }).message,
              "Assertion '_type == RawSampleImpl::SAMPLE_TYPE_FRONTAL' failed (RawSample::getLandmarks error: only "
              "SAMPLE_TYPE_FRONTAL sample have landmarks and angles ), error code: 0xabc18deb.");
    // The image given to create does not count as the original. The other tests that need one call
    // setOriginalImage.
    EXPECT_EQ(errorOf([&] { sample.getOriginalImage(); }).code, 0xe7964ca1u);
}

TEST(RawSampleAccessors, OriginalImageOfAnNv21Frame) {
    std::vector<std::uint8_t> nv21(640 * 480 * 3 / 2, 77);
    RawSample sample = frontal(plainImage(640, 480), {300, 200}, {360, 200});
    sample.setOriginalImage(imaget::fromRawImage(nv21.data(), 640, 480, 3, false, -1, -1, -1, -1, true, "test"));
    const RawSample::OriginalImage original = sample.getOriginalImage();
    EXPECT_EQ(original.format, 3);
    EXPECT_EQ(original.rows, 480);
    EXPECT_EQ(original.cols, 640);
    // 640 x 480 x 3 / 2 = 460800 bytes, although rows gives the 480 picture lines and not the 720
    // lines the buffer would fill.
    EXPECT_EQ(original.bytes, 460800u);
    EXPECT_NE(original.data, static_cast<const void*>(nv21.data()));
}

TEST(RawSampleDownscale, CropsScalesAndKeepsTheFrame) {
    const auto image = plainImage(1200, 900);
    RawSample source = frontal(image, {400, 400}, {620, 400});
    source.setOriginalImage(image);
    const RawSample small = source.downscaleToPreferredSize();
    // Worked out again from the same input, so the offset and the points below can be checked
    // against the crop that downscaling chose.
    const auto params = RawSample::computeDownscaleParams(image, source.keypoints(), source.rrect(), 0);
    EXPECT_TRUE(small.downscaled());
    EXPECT_FALSE(small.hasOriginalImage());
    EXPECT_DOUBLE_EQ(small.imageScale(), 0.5);
    EXPECT_EQ(small.imageOffset(), params.crop.tl());
    EXPECT_EQ(small.frameSize(), cv::Size2f(1200, 900));
    // A point moves into the cut by subtracting the crop's corner first and scaling afterwards.
    EXPECT_EQ(small.keypoints().points[0].x, (400 - params.crop.x) * 0.5);
    // getRectangle answers in frame coordinates for both samples, so they must agree but for a
    // pixel of rounding.
    const cv::Rect before = source.getRectangle(), after = small.getRectangle();
    EXPECT_NEAR(after.x, before.x, 1);
    EXPECT_NEAR(after.width, before.width, 1);

    // Already a cut: returned as it is.
    const RawSample again = small.downscaleToPreferredSize();
    EXPECT_EQ(again.image(), small.image());
    EXPECT_EQ(again.frameSize(), cv::Size2f(1200, 900));

    // A small face at the frame corner: scale 1 and offset (0, 0), still marked and kept.
    const RawSample corner = frontal(image, {10, 10}, {40, 10}).downscaleToPreferredSize();
    ASSERT_EQ(corner.imageOffset(), cv::Point(0, 0));
    ASSERT_DOUBLE_EQ(corner.imageScale(), 1.0);
    const RawSample corner_again = corner.downscaleToPreferredSize();
    EXPECT_EQ(corner_again.frameSize(), cv::Size2f(1200, 900));
    EXPECT_EQ(corner_again.image(), corner.image());
}

TEST(RawSampleDownscale, RefusesSamplesNotAtFrameScale) {
    SavedSample saved;
    saved.scale = 2;
    EXPECT_EQ(errorOf([&] { loadedWith(saved).downscaleToPreferredSize(); }).code, 0xbe001f7au);
    // Back to a valid value, so that the next refusal is due to the offset alone.
    saved.scale = 1;
    saved.offset[0] = -1;
    EXPECT_EQ(errorOf([&] { loadedWith(saved).downscaleToPreferredSize(); }).code, 0xffdb492eu);
    saved.offset[0] = 0;
    saved.points = {{10, 2, 2, 0, -1}, {11, 3, 2, 0, -1}};
    saved.rect[0] = 2, saved.rect[1] = 2, saved.rect[2] = 1, saved.rect[3] = 1;
    // A crop of an 8 x 8 image is smaller than the 10 px refused earlier. Here the small size is
    // an error, where create only sets its flag.
    EXPECT_EQ(errorOf([&] { loadedWith(saved, 8, 8).downscaleToPreferredSize(); }),
              (EngineError{0xf62d47e4,
                           "Assertion '!downscale_params.fail_low_size' failed (RawSample::downscaleToPreferredSize "
                           "error: the resulting image is too small ), error code: 0xf62d47e4."}));
    EXPECT_EQ(errorOf([&] { RawSample().downscaleToPreferredSize(); }).code, 0xda1941b6u);
}

TEST(RawSampleContextLeaf, AContextHoldsACopyOfTheSample) {
    using qel::data::context::v2::Context;
    Context context;
    context["raw_sample"] = frontal(plainImage(400, 300), {100, 100}, {160, 100});
    // Copying the context copies the leaf, and the sample in the copy can be read by its type.
    const Context copy = context;
    EXPECT_EQ(copy["raw_sample"].get<RawSample>().getLeftEye(), cv::Point2f(100, 100));
    // compare gives false even between a leaf and its own copy, so it cannot tell whether two
    // samples match.
    EXPECT_FALSE(copy["raw_sample"].compare(context["raw_sample"]));
}

}  // namespace
