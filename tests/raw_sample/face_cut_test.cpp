// Face cuts: the three layouts' geometry and the cut outputs.
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "image/image_t.h"
#include "raw_sample/sample_fixtures.h"
#include "support/engine_error.h"

namespace {

using namespace sample_test;
using vultex_test::EngineError;
using vultex_test::errorOf;

// Maps a point through a 2x3 affine matrix: the left 2x2 part turns and scales, the last column
// shifts. The tests pass in a pixel of the cut and expect a place in the sample's image, so the
// cut's m runs from cut to image.
cv::Point2f apply(const cv::Matx23f& m, cv::Point2f p) {
    return {m(0, 0) * p.x + m(0, 1) * p.y + m(0, 2), m(1, 0) * p.x + m(1, 1) * p.y + m(1, 2)};
}

void expectNear(cv::Point2f actual, cv::Point2f expected, float tolerance = 1e-3f) {
    EXPECT_NEAR(actual.x, expected.x, tolerance);
    EXPECT_NEAR(actual.y, expected.y, tolerance);
}

// A frontal sample of the eyes and extra landmarks (features -1).
RawSample withLandmarks(cv::Point2f left, cv::Point2f right, const std::vector<cv::Point2f>& extra) {
    std::vector<QelKeyPoints::Point> points = {{10, left.x, left.y, 0, -1}, {11, right.x, right.y, 0, -1}};
    // Only the two eyes carry features, 10 and 11. The extra points use -1, which may repeat, and
    // count through their positions alone.
    for (const cv::Point2f& p : extra) points.push_back({-1, p.x, p.y, 0, -1});
    QelKeyPoints set;
    set.setPoints(points);
    bool f = false;
    return RawSample::create(plainImage(400, 400), set, eyesRect(left, right), 0, 0, f, {}, 0, 0, 0, 1, 0);
}

// Loads a sample from a saved form with this rectangle, so a test can pick any centre, size and
// angle without working back from eye positions.
RawSample withRect(cv::RotatedRect rect) {
    SavedSample form;
    for (int i = 0; i < 5; ++i) form.rect[i] = std::vector<float>{rect.center.x, rect.center.y, rect.size.width,
                                                                  rect.size.height, rect.angle}[i];
    return loadedWith(form);
}

TEST(FaceCutGeometry, BaseCutIsAnUprightWiderRectangle) {
    // The numbers fit a growth of half the width in both directions: 40 + 20 = 60 and 50 + 20 =
    // 70. The corner is then 100 - 30 = 70 and 100 - 35 = 65. A step of 10 along the cut moves 10
    // along the image's x axis, so the 30 degree angle has no effect.
    const auto cut = withRect({{100, 100}, {40, 50}, 30}).computeCutTransform(0);
    EXPECT_EQ(cut.width, 60);
    EXPECT_EQ(cut.height, 70);
    expectNear(apply(cut.m, {0, 0}), {70, 65});
    expectNear(apply(cut.m, {10, 0}), {80, 65});
    // With a width of 41 the same growth gives 61.5 and 70.5, and the expected sizes are the next
    // even numbers, 62 and 72.
    const auto odd = withRect({{100, 100}, {41, 50}, 0}).computeCutTransform(0);
    EXPECT_EQ(odd.width, 62);
    EXPECT_EQ(odd.height, 72);
}

TEST(FaceCutGeometry, TokenCutPutsTheEyesAtFixedPlaces) {
    // Eyes 40 apart give a width of 4 * 40 = 160. They land at 0.375 and 0.625 of that width, 60
    // and 100, and at 0.6 of it from the top, 96.
    const auto level = frontal(plainImage(400, 300), {80, 100}, {120, 100}).computeCutTransform(2);
    EXPECT_EQ(level.width, 160);
    EXPECT_EQ(level.height, 214);
    expectNear(apply(level.m, {60, 96}), {80, 100});
    expectNear(apply(level.m, {100, 96}), {120, 100});
    const auto tilted = frontal(plainImage(400, 300), {80, 100}, {120, 110}).computeCutTransform(2);
    // The eye distance is sqrt(40 * 40 + 10 * 10) = sqrt(1700), about 41.2. The fractions apply to
    // this unrounded width, not to cut.width, and both eyes share one row of the cut because the
    // transform takes out the tilt.
    const float w0 = 4 * std::sqrt(1700.f);
    expectNear(apply(tilted.m, {0.375f * w0, 0.6f * w0}), {80, 100});
    expectNear(apply(tilted.m, {0.625f * w0, 0.6f * w0}), {120, 110});
}

TEST(FaceCutGeometry, FullFrontalCutFitsTheLandmarks) {
    // e = 40, eye frame centred at (120, 100): the chin 100 below, a cheek 50 aside.
    const auto tall = withLandmarks({100, 100}, {140, 100}, {{120, 200}, {170, 150}}).computeCutTransform(1);
    EXPECT_EQ(tall.width, 196);
    EXPECT_EQ(tall.height, 256);
    // The eyes stay 40 apart in the cut, so nothing is scaled, and their middle, 98, is half of
    // the width 196.
    expectNear(apply(tall.m, {78, 122.3f}), {100, 100}, 2e-3f);
    expectNear(apply(tall.m, {118, 122.3f}), {140, 100}, 2e-3f);
    // Landmarks reach 60 below and 36 aside: all 20 descent steps, eye line at 97.84.
    const auto small = withLandmarks({100, 100}, {140, 100}, {{120, 160}, {156, 130}}).computeCutTransform(1);
    EXPECT_EQ(small.width, 160);
    EXPECT_EQ(small.height, 208);
    // The width is four eye distances here, and the left eye at 60 again puts the middle of the
    // eyes at half the width, 80.
    expectNear(apply(small.m, {60, 97.84f}), {100, 100}, 2e-3f);

    const RawSample two_points = frontal(plainImage(400, 300), {80, 100}, {120, 100});
    EXPECT_EQ(errorOf([&] { two_points.computeCutTransform(1); }),
              (EngineError{0x23e4ebd2, "Assertion 'points.size() > 2' failed, error code: 0x23e4ebd2."}));
}

TEST(FaceCutGeometry, CutRectangleInFrameCoordinates) {
    SavedSample form;
    form.rect[0] = 50, form.rect[1] = 60, form.rect[2] = 20, form.rect[3] = 30;
    const auto at_frame = loadedWith(form).getFaceCutRectangle(0);
    form.offset[0] = 100, form.offset[1] = 40, form.scale = 0.5;
    const auto scaled = loadedWith(form).getFaceCutRectangle(0);
    // Even entries are x and odd ones y. Going to the frame divides by the scale and then adds the
    // offset, so the left edge 35 becomes 35 / 0.5 + 100 = 170.
    for (int i = 0; i < 8; ++i) EXPECT_FLOAT_EQ(scaled[i], at_frame[i] * 2 + (i % 2 ? 40 : 100)) << i;
    EXPECT_EQ(at_frame[0], 35);  // top-left x: 50 - 30 / 2
    EXPECT_EQ(at_frame[2], 35);  // bottom-left
    EXPECT_EQ(at_frame[4], 64);  // bottom-right: width 30, last column 29

    const RawSample sample = loadedWith(form);
    // Cut types run from 0 to 2, so 3 and -1 lie just outside the two ends. computeCutTransform
    // refuses a wrong type under a code of its own.
    EXPECT_EQ(errorOf([&] { sample.getFaceCutRectangle(3); }).code, 0xacff4729u);
    EXPECT_EQ(errorOf([&] { sample.getFaceCutRectangle(-1); }),
              (EngineError{0xacff4729,
                           "Assertion 'cut_type == FACE_CUT_BASE || cut_type == FACE_CUT_FULL_FRONTAL || cut_type == "
                           "FACE_CUT_TOKEN_FRONTAL' failed (wrong cut type ), error code: 0xacff4729."}));
    EXPECT_EQ(errorOf([&] { sample.computeCutTransform(3); }).code, 0x83eaad76u);
}

TEST(FaceCutGeometry, OversizedCutsAreRefusedBeforeConversion) {
    // A width of 1.5e7 is still below 2^24 = 16777216 and loads. Widened by half it is 2.25e7, so
    // the refusal comes from the cut and not from the loader.
    const RawSample huge = withRect({{100, 100}, {1.5e7f, 100}, 0});
    EXPECT_EQ(errorOf([&] { huge.computeCutTransform(0); }).code, 0xb4102c6cu);
    SavedSample form;
    // Small numbers in the sample become large in the frame: the centre 1e-4 / 1e-6 is 100, but
    // the side 10 / 1e-6 is 1e7 pixels even before the cut widens it.
    form.scale = 1e-6;
    form.points = {{10, 1e-4, 1e-4, 0, -1}, {11, 2e-4, 1e-4, 0, -1}};
    form.rect[0] = form.rect[1] = 1e-4f;
    form.rect[2] = form.rect[3] = 10;
    const RawSample tiny_scale = loadedWith(form);
    sample_test::MemoryOStream out;
    EXPECT_EQ(errorOf([&] { tiny_scale.cutFaceImageFromOriginal(plainImage(64, 64), out, 1, 0); }).code,
              0xb4102c6cu);
    EXPECT_EQ(out.writes, 0);
}

TEST(FaceCutOutput, ColourModelsAndFormats) {
    const auto image = plainImage(400, 300);
    const RawSample sample = frontal(image, {150, 120}, {210, 120});
    const auto cut = sample.computeCutTransform(0);
    cv::Mat expected;
    // WARP_INVERSE_MAP is needed because m already leads from cut to image. Without the flag
    // OpenCV would invert it first.
    cv::warpAffine(image->getBGR(), expected, cv::Mat(cut.m), cv::Size(cut.width, cut.height),
                   cv::INTER_LINEAR | cv::WARP_INVERSE_MAP);
    // Cuts with format 1 and cut type 0, changing just the colour model. The output must arrive in
    // a single write.
    const auto raw = [&](int color_model) {
        MemoryOStream out;
        std::int32_t w = 0, h = 0;
        sample.cutFaceImage(out, w, h, 1, color_model, 0);
        EXPECT_EQ(w, cut.width);
        EXPECT_EQ(h, cut.height);
        EXPECT_EQ(out.writes, 1);
        return out.data;
    };
    const auto bgr = raw(2);
    ASSERT_EQ(bgr.size(), static_cast<std::size_t>(cut.width * cut.height * 3));
    // The Mat wraps the bytes without copying them, so bgr has to outlive it. One grey level of
    // rounding difference per channel is accepted.
    EXPECT_LE(cv::norm(cv::Mat(cut.height, cut.width, CV_8UC3, const_cast<std::uint8_t*>(bgr.data())), expected,
                       cv::NORM_INF),
              1);
    const auto rgb = raw(1);
    EXPECT_EQ(rgb[0], bgr[2]);
    EXPECT_EQ(rgb[2], bgr[0]);
    EXPECT_EQ(raw(0).size(), static_cast<std::size_t>(cut.width * cut.height));
    // Colour model -1 gives an encoded picture instead of bare pixels. It must decode to exactly
    // the BGR bytes, which holds because format 1 is lossless.
    const auto png_bytes = raw(-1);
    const cv::Mat decoded = cv::imdecode(png_bytes, cv::IMREAD_UNCHANGED);
    EXPECT_EQ(cv::norm(decoded, cv::Mat(cut.height, cut.width, CV_8UC3, const_cast<std::uint8_t*>(bgr.data())),
                       cv::NORM_INF),
              0);

    MemoryOStream out;
    std::int32_t w = 0, h = 0;
    EXPECT_EQ(errorOf([&] { sample.cutFaceImage(out, w, h, 1, 3, 0); }).code, 0x95857e9au);
    EXPECT_EQ(errorOf([&] { sample.cutFaceImage(out, w, h, 4, -1, 0); }).code, 0xe76f4117u);
    EXPECT_EQ(errorOf([&] { sample.cutFaceImage(out, w, h, 1, 2, 3); }).code, 0x83eaad76u);
    const RawSample gray = frontal(plainImage(400, 300, 1), {150, 120}, {210, 120});
    // The sizes are cleared so that values left by earlier calls can't pass. The width is filled
    // in even though the call fails, so it is set before the colour model is checked against the
    // gray image.
    w = h = 0;
    EXPECT_EQ(errorOf([&] { gray.cutFaceImage(out, w, h, 1, 1, 0); }).code, 0x89a01794u);
    EXPECT_EQ(w, cut.width);
    // The stream is shared by the refused calls above, so one count shows that none of them wrote.
    EXPECT_EQ(out.writes, 0);
    EXPECT_EQ(errorOf([&] { RawSample().cutFaceImage(out, w, h, 1, 2, 0); }).code, 0xd644b16au);
}

TEST(FaceCutOutput, OriginalImageCutAtFrameResolution) {
    const auto frame = plainImage(1200, 900);
    const RawSample small = frontal(frame, {400, 400}, {620, 400}).downscaleToPreferredSize();
    // The sizes compared below rest on this factor of two, so the test stops here if the downscale
    // picks another one.
    ASSERT_DOUBLE_EQ(small.imageScale(), 0.5);
    MemoryOStream out;
    small.cutFaceImageFromOriginal(frame, out, 1, 2);
    const cv::Mat cut = cv::imdecode(out.data, cv::IMREAD_UNCHANGED);
    const auto half = small.computeCutTransform(2);
    // Each size is rounded on its own, and doubling the smaller one doubles its rounding too,
    // hence the tolerance of 2 pixels.
    EXPECT_NEAR(cut.cols, 2 * half.width, 2);
    EXPECT_NEAR(cut.rows, 2 * half.height, 2);
}

}  // namespace
