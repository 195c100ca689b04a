// The manual capturer through the capturer base's public operations.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <stdexcept>

#include <opencv2/imgcodecs.hpp>

#include "capturer/fit_by_eyes.h"
#include "capturer/manual_capturer.h"
#include "capturer/test_fitters.h"
#include "image/image_builders.h"
#include "image/image_t.h"
#include "support/engine_error.h"

namespace {

using namespace capturer_test;
using murn::vultex::CapturePoint;
using murn::vultex::ManualCapturer;
using murn::vultex::RawImageArgs;
using murn::vultex::RawSample;
using vultex_test::EngineError;
using vultex_test::errorOf;

// The arguments point into the pixel vector, so a Frame must outlive every call that uses its
// args().
struct Frame {
    std::vector<std::uint8_t> pixels = std::vector<std::uint8_t>(640 * 480 * 3, 90);
    RawImageArgs args() const { return {pixels.data(), 640, 480, 2, false, -1, -1, -1, -1}; }
};

// The frame dies when this returns while the sample lives on, so a caller may look at the sample's
// image only if the capturer took its own copy. The raw pointer returned by manualCapture is owned
// by the caller, hence the unique_ptr.
std::unique_ptr<RawSample> byEyes(ManualCapturer& capturer, cv::Point2f l, cv::Point2f r) {
    Frame frame;
    return std::unique_ptr<RawSample>(capturer.manualCapture(frame.args(), l.x, l.y, r.x, r.y));
}

std::unique_ptr<RawSample> byPoints(ManualCapturer& capturer, const std::vector<CapturePoint>& points) {
    Frame frame;
    return std::unique_ptr<RawSample>(
        capturer.manualCapture(frame.args(), points.data(), static_cast<std::int32_t>(points.size())));
}

// Builds rows of 50 points, 3 pixels apart in x, so the set is 3 * (min(count, 50) - 1) wide: 60
// for 21 points and 147 from 50 points on. The term i % 7 gives even a single row some height, and
// z is 1 to show where depth is kept.
std::vector<CapturePoint> spread(int count) {
    std::vector<CapturePoint> points;
    for (int i = 0; i < count; ++i) points.push_back({200.f + 3 * (i % 50), 150.f + 2 * (i / 50) + i % 7, 1.f});
    return points;
}

TEST(ManualCapturer, WithoutFittersTheEyesMakeTheSample) {
    ManualCapturer capturer(false, -1, {});
    const auto sample = byEyes(capturer, {100, 100}, {160, 100});
    // The box is centred midway between the eyes, and its side is three times their distance: 3 *
    // 60 = 180.
    EXPECT_EQ(sample->rrect().center, cv::Point2f(130, 100));
    EXPECT_EQ(sample->rrect().size, cv::Size2f(180, 180));
    EXPECT_EQ(sample->getAngles(), (std::array<float, 3>{0, 0, 0}));
    EXPECT_EQ(sample->getScore(), 1.f);
    EXPECT_EQ(sample->getFaceVisibilityScore(), 0.f);
    EXPECT_EQ(sample->id(), -1);
    EXPECT_EQ(sample->keypoints().points_source, -1);
    // The source frame is already destroyed here, so the sample must not refer to its pixels.
    EXPECT_FALSE(sample->image()->borrowed);

    // Eyes one pixel apart are refused and two pixels apart are accepted, which pins the limit
    // from both sides.
    EXPECT_EQ(errorOf([&] { byEyes(capturer, {100, 100}, {101, 100}); }),
              (EngineError{0x09cbab10, "Assertion '!fail_low_size' failed (Capturer::manualCapture error: too low size "
                                       "), error code: 0x09cbab10."}));
    EXPECT_NO_THROW(byEyes(capturer, {100, 100}, {102, 100}));
    // NaN compares false with any number, so it has a check and a code of its own, apart from the
    // size limit.
    EXPECT_EQ(errorOf([&] { byEyes(capturer, {NAN, 100}, {160, 100}); }).code, 0xeb86d476u);

    ManualCapturer downscaling(true, -1, {});
    // The eyes are 300 pixels apart and the image is scaled so that they come to 110, a factor of
    // about 0.37.
    const auto small = byEyes(downscaling, {100, 100}, {400, 100});
    EXPECT_TRUE(small->downscaled());
    EXPECT_NEAR(small->imageScale(), 110.0 / 300, 1e-9);
}

TEST(ManualCapturer, PointSetsByCount) {
    ManualCapturer capturer(false, -1, {});
    // Two points are taken as the left and the right eye and give the same box as the call by
    // eyes.
    const auto two = byPoints(capturer, {{100, 100, 0}, {160, 100, 0}});
    EXPECT_EQ(two->getLeftEye(), cv::Point2f(100, 100));
    EXPECT_EQ(two->rrect().size, cv::Size2f(180, 180));
    const struct {
        int count;
        std::int32_t source;
    } sets[] = {{21, QelKeyPoints::PS_FDA},    {31, QelKeyPoints::PS_LBF29}, {47, QelKeyPoints::PS_ESR},
                {70, QelKeyPoints::PS_LBF68},  {101, QelKeyPoints::PS_LBF68}, {470, QelKeyPoints::PS_MESH}};
    // The number of points alone decides the source, and two counts, 70 and 101, share one.
    for (const auto& set : sets) {
        const auto points = spread(set.count);
        const auto sample = byPoints(capturer, points);
        const QelKeyPoints& keypoints = sample->keypoints();
        EXPECT_EQ(keypoints.points_source, set.source) << set.count;
        EXPECT_EQ(keypoints.points.size(), static_cast<std::size_t>(set.count));
        // Every point goes in with z = 1, but only the set of 470 keeps it; the others come out
        // flat.
        EXPECT_EQ(keypoints.points[0].z, set.count == 470 ? 1 : 0) << set.count;
        EXPECT_EQ(sample->rrect().size.width, 3 * (std::min(set.count, 50) - 1)) << set.count;
        // The points beyond the first 70 belong to no feature.
        if (set.count == 101) {
            for (int i = 70; i < 101; ++i) EXPECT_EQ(keypoints.points[i].feature, -1);
        }
    }
    // The bad value is in z, which a set of 21 does not keep, so the coordinates are checked
    // before z is dropped.
    std::vector<CapturePoint> nan_points = spread(21);
    nan_points[4].z = NAN;
    // Points on one row or one column, or within a fraction of a pixel across, span less than a pixel.
    std::vector<CapturePoint> row, column, narrow, flat;
    // In each set one axis spans 100 pixels and the other less than one: 0 for row and column,
    // about 0.002 for narrow and 0.8 for flat.
    for (int i = 0; i < 21; ++i) {
        row.push_back({200.f + 5 * i, 150.f, 0.f});
        column.push_back({200.f, 150.f + 5 * i, 0.f});
        narrow.push_back({200.f + 1e-4f * static_cast<float>(i), 150.f + 5 * i, 0.f});
        flat.push_back({200.f + 5 * i, 150.f + 0.04f * static_cast<float>(i), 0.f});
    }
    // Too little width and too little height have separate codes. Two equal points get the code
    // for width, while a level pair one pixel apart passes that check and fails as eyes too close.
    // Height is not demanded of a pair, since the level eyes above are accepted.
    const std::pair<std::vector<CapturePoint>, std::uint32_t> refused[] = {
        {spread(3), 0x87eb4646},
        {spread(22), 0x87eb4646},
        {nan_points, 0xda9cf8c6},
        {{{100, 100, 0}, {101, 100, 0}}, 0x9c198240},
        {row, 0x137918e7},
        {column, 0x6b90c300},
        {narrow, 0x6b90c300},
        {flat, 0x137918e7},
        {{{100, 100, 0}, {100, 100, 0}}, 0x6b90c300}};
    // A lambda cannot capture a structured binding by reference before C++20, so the points are
    // captured under a new name.
    for (const auto& [points, code] : refused)
        EXPECT_EQ(errorOf([&, &set = points] { byPoints(capturer, set); }).code, code);
}

TEST(ManualCapturer, PublicOperationChecks) {
    ManualCapturer capturer(false, -1, {});
    Frame frame;
    const CapturePoint points[2] = {{100, 100, 0}, {160, 100, 0}};
    RawImageArgs bad_image = frame.args();
    bad_image.width = 0;
    // The codes also fix the order of the checks. A bad image with a count of 0 reports the image,
    // and undecodable bytes give the same code for counts of 0 and -3, so the image is dealt with
    // before the points.
    const std::pair<std::function<void()>, std::uint32_t> calls[] = {
        {[&] { capturer.manualCapture(frame.args(), points, 0); }, 0x6786bebc},
        {[&] { capturer.manualCapture(bad_image, points, 0); }, 0xaaa08ac2},
        {[&] { capturer.manualCapture(frame.args(), nullptr, 2); }, 0x1406886b},
        {[&] { capturer.manualCapture("not an image", 12, points, 0); }, 0xdcf22db2},
        {[&] { capturer.manualCapture("not an image", 12, points, -3); }, 0xdcf22db2},
        {[&] { capturer.capture(frame.args(), &capturer, [](void*, void**, std::uint64_t) {}); }, 0x7578920a},
        {[&] { capturer.setParameter("min_size", 1); }, 0xbc76fb8f},
        {[&] { capturer.setParameter(nullptr, 1); }, 0x145e0734},
    };
    for (const auto& [call, code] : calls) EXPECT_EQ(errorOf(call).code, code);
    // With a good image a negative count ends in a standard exception without an engine code, so
    // it cannot stand in the table above.
    EXPECT_THROW(capturer.manualCapture(frame.args(), points, -1), std::length_error);
    EXPECT_EQ(capturer.getType(), 0);
    EXPECT_NO_THROW(capturer.resetHistory());
    // The busy mark is clear after every refused capture.
    EXPECT_NO_THROW(std::unique_ptr<RawSample>(capturer.manualCapture(frame.args(), points, 2)));
}

// PNG is lossless, so the decoded pixel can be compared exactly, and in the same BGR order in
// which it was encoded.
TEST(ManualCapturer, EncodedImagesAreDecoded) {
    ManualCapturer capturer(false, -1, {});
    std::vector<std::uint8_t> png;
    cv::imencode(".png", cv::Mat(240, 320, CV_8UC3, cv::Scalar(1, 2, 3)), png);
    const std::unique_ptr<RawSample> sample(
        capturer.manualCapture(png.data(), static_cast<std::int32_t>(png.size()), 100, 100, 160, 100));
    EXPECT_EQ(sample->image()->cols, 320);
    EXPECT_EQ(sample->image()->getBGR().at<cv::Vec3b>(5, 5), cv::Vec3b(1, 2, 3));
}

// The points span x from 250 to 350 and y from 200 to 212, which gives the box centre (300, 206)
// and size 100 x 12 expected below. The source is overwritten after the build, so one set of
// points can pose as any source.
QelKeyPoints fittedSet(std::int32_t source, bool with_points_visibility, float face_visibility) {
    std::vector<cv::Point2f> points;
    for (int i = 0; i < 21; ++i) points.emplace_back(250.f + 5 * i, 200.f + 3 * (i % 5));
    QelKeyPoints set = QelKeyPoints::fromFdaPoints(points, std::vector<float>(21, 0.5f));
    set.points_source = source;
    set.with_points_visibility = with_points_visibility;
    set.with_face_visibility = true;
    set.face_visibility_score = face_visibility;
    return set;
}

TEST(ManualCapturer, FitsByEyesWithItsFitters) {
    ShapePose pose;
    pose.roll = 0.5f, pose.yaw = -0.25f, pose.pitch = 0.125f;
    auto fda = cv::makePtr<FixedFitter>(fittedSet(4, true, 0.8f), pose);
    ManualCapturer capturer(false, 4, {fda});
    const auto sample = byEyes(capturer, {270, 200}, {330, 200});
    // The fitter gets the eyes as the caller gave them, and the frame's width as the focal length.
    EXPECT_EQ(fda->last_left, cv::Point2f(270, 200));
    EXPECT_EQ(fda->last_focal_length, 640);
    const auto angles = sample->getAngles();
    // The pose is in radians and the sample reports degrees, in the order yaw, pitch, roll: here
    // about -14.3, 7.2 and 28.6.
    EXPECT_FLOAT_EQ(angles[0], static_cast<float>(-0.25f * 180.f / M_PI));
    EXPECT_FLOAT_EQ(angles[1], static_cast<float>(0.125f * 180.f / M_PI));
    EXPECT_FLOAT_EQ(angles[2], static_cast<float>(0.5f * 180.f / M_PI));
    // With a fitter the score is the face visibility of the fitted set, not the fixed 1 of a
    // capture without fitters.
    EXPECT_EQ(sample->getScore(), 0.8f);
    // The box now comes from the fitted points; the eyes alone would give a square of 180 centred
    // at (300, 200).
    EXPECT_EQ(sample->rrect().center, cv::Point2f(300, 206));
    EXPECT_EQ(sample->rrect().size, cv::Size2f(100, 12));
    EXPECT_TRUE(sample->keypoints().with_points_visibility);

    // The capturer is built for source 4 but its fitter yields 5. This shows only when a fit is
    // made, so construction succeeds and the capture is refused.
    ManualCapturer mismatched(false, 4, {cv::makePtr<FixedFitter>(fittedSet(5, true, 0.8f))});
    EXPECT_EQ(errorOf([&] { byEyes(mismatched, {270, 200}, {330, 200}); }).code, 0xe9c6fa13u);
}

TEST(ManualCapturer, FitByEyesCombinesSeveralFitters) {
    const auto image = imaget::fromMat(cv::Mat(480, 640, CV_8UC3, cv::Scalar(0)), false, true);
    std::vector<cv::Ptr<qel::fitter::IFitter>> fitters = {cv::makePtr<FixedFitter>(fittedSet(2, true, 0.5f)),
                                                           cv::makePtr<FixedFitter>(fittedSet(1, false, 0.9f))};
    const auto result = qel::fitter::fitByEyes(3, fitters, image, 640, {270, 200}, {330, 200});
    // The result carries the source asked for, not the 2 or the 1 of the sets it was joined from.
    EXPECT_EQ(result.keypoints.points_source, 3);
    EXPECT_EQ(result.keypoints.points.size(), 42u);
    EXPECT_EQ(result.keypoints.points[7].feature, 10);
    // The second set follows the first from index 21 on, and its points have no feature.
    for (std::size_t i = 21; i < 42; ++i) EXPECT_EQ(result.keypoints.points[i].feature, -1);
    // One set without point visibility is enough to clear the flag for the whole result.
    EXPECT_FALSE(result.keypoints.with_points_visibility);
    // 0.5 is the first set's score and also the lower of the two.
    EXPECT_EQ(result.keypoints.face_visibility_score, 0.5f);

    EXPECT_EQ(errorOf([&] { qel::fitter::fitByEyes(3, {}, image, 640, {1, 1}, {2, 2}); }),
              (EngineError{0, "Assertion 'fitters.size() > 0' failed, error code: 0x00000000."}));
    EXPECT_EQ(errorOf([&] { qel::fitter::fitByEyes(3, {nullptr}, image, 640, {1, 1}, {2, 2}); }).message,
              "Assertion 'fitters[j]' failed, error code: 0x00000000.");
    // An empty set from one fitter fails the whole call, even though the two before it return
    // points.
    fitters.push_back(cv::makePtr<FixedFitter>(QelKeyPoints()));
    EXPECT_EQ(errorOf([&] { qel::fitter::fitByEyes(3, fitters, image, 640, {1, 1}, {2, 2}); }).message,
              "Assertion 'points.size() > 0' failed, error code: 0x00000000.");
}

}  // namespace
