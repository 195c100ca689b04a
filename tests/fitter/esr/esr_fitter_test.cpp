/*
 * Exercises the ESR database loader, its random generator and the fitter that uses both, on
 * databases that are built in memory, written to temporary files and loaded back. One-stage
 * databases filled by hand let the expected points be worked out with simple sums, while generated
 * ones serve the round trip, the broken files, repeatability and the pose. A broken or truncated
 * database must already fail in the constructor, whereas bad arguments and an oversized face
 * square are refused only when a fit is called.
 */
#include "fitter/esr/esr_fitter.h"
#include "support/temp_path.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include <opencv2/imgproc.hpp>

#include "fitter/esr/kiss_random.h"
#include "image/image_builders.h"
#include "image/image_test_data.h"
#include "support/engine_error.h"
#include "support/esr_database_writer.h"

using qel::fitter::EsrFitter;
using qel::fitter::IShape;
using vultex_test::EngineError;
using vultex_test::errorOf;
namespace writer = vultex_test::esr;

namespace {

// The counter puts a different number in each name, so a test that writes several databases in one
// run keeps them in separate files.
std::string writeDatabase(const writer::Database& d) {
    static int counter = 0;
    const std::string path = test_support::uniqueTempPath("esr_database_" + std::to_string(++counter) + ".bin");
    vultex_test::writeFile(path, writer::bytesOf(d));
    return path;
}

// In order: stages, groups, ferns per group, fern depth, landmarks, regions, sample positions per
// stage and face size. Each stage therefore holds 2 * 3 = 6 ferns, and the valid indexes end at
// landmark 5, region 2 and position 7.
const writer::Shape kSmall{2, 2, 3, 2, 6, 3, 8, 60};

// Only the last of 1,000,256 draws is compared. Since a draw depends on the state left by the ones
// before it, a wrong step early on would almost surely show in that value.
TEST(EsrKiss, PublishedCheckValue) {
    qel::fitter::KissRandom random{12345, 65435, 34221, 12345};
    std::uint32_t value = 0;
    for (int i = 0; i < 256 + 1000000; ++i) value = random.next();
    EXPECT_EQ(value, 1372460312u);
}

TEST(EsrData, ReadsBackFieldForField) {
    const writer::Database d = writer::esrDatabase(kSmall, 3);
    qel::fitter::EsrData data;
    ASSERT_EQ(data.Load(writeDatabase(d)), 0);
    EXPECT_EQ(data.stages_count, 2);
    EXPECT_EQ(data.groups_count, 2);
    EXPECT_EQ(data.ferns_per_group, 3);
    EXPECT_EQ(data.fern_depth, 2);
    EXPECT_EQ(data.landmarks_count, 6);
    EXPECT_EQ(data.regions_count, 3);
    EXPECT_EQ(data.face_size, 60);
    // The loader keeps the mean shape in a cv::Mat, so its floats are copied out to compare them
    // with the writer's vector.
    EXPECT_EQ(std::vector<float>(data.mean_shape.begin<float>(), data.mean_shape.end<float>()), d.mean_shape);
    EXPECT_EQ(data.mean_shape.type(), CV_32FC1);
    EXPECT_EQ(data.landmark_regions, d.landmark_regions);
    EXPECT_EQ(data.region_weights, d.region_weights);
    ASSERT_EQ(data.stages.size(), 2u);
    for (std::size_t t = 0; t < 2; ++t) {
        const qel::fitter::EsrStage& stage = data.stages[t];
        ASSERT_EQ(stage.positions.size(), 8u);
        for (std::size_t p = 0; p < 8; ++p) {
            const auto& a = stage.positions[p];
            const auto& b = d.stages[t].positions[p];
            EXPECT_EQ(std::tie(a.landmark_a, a.landmark_b, a.along, a.across), std::tie(b.landmark_a, b.landmark_b, b.along, b.across));
        }
        EXPECT_EQ(stage.fern_regions, d.stages[t].fern_regions);
        ASSERT_EQ(stage.ferns.size(), 6u);
        for (std::size_t f = 0; f < 6; ++f) {
            ASSERT_EQ(stage.ferns[f].tests.size(), 2u);
            for (std::size_t i = 0; i < 2; ++i) {
                const auto& a = stage.ferns[f].tests[i];
                const auto& b = d.stages[t].ferns[f].tests[i];
                EXPECT_EQ(std::tie(a.pixel_a, a.pixel_b, a.threshold), std::tie(b.pixel_a, b.pixel_b, b.threshold));
            }
            // A fern of depth 2 has 2^2 = 4 bins, and a bin holds three values per landmark, so
            // this compares 4 * 6 * 3 = 72 floats.
            EXPECT_EQ(stage.ferns[f].bins, d.stages[t].ferns[f].bins);
        }
    }
    EXPECT_EQ(data.model_landmarks, d.model_landmarks);
    // cv::Size is width first: six rows, one per model point, of x, y, z and a constant 1. The
    // entry (2, 2) is thus the z of the third point, and (5, 3) is the 1 that closes the last row.
    ASSERT_EQ(data.model_points.size(), cv::Size(4, 6));
    EXPECT_EQ(data.model_points.at<float>(2, 2), -20);
    EXPECT_EQ(data.model_points.at<float>(5, 3), 1);
    EXPECT_EQ(data.extra_values, (std::vector<std::int32_t>{7, -7}));
}

// The construction error and the reason written before it.
struct LoadFailure {
    EngineError error;
    std::string log;
};

// Capturing starts just before the construction and ends right after it, so the log holds only
// what this one load wrote. GoogleTest allows a single stderr capture at a time, so the two calls
// must stay paired.
LoadFailure constructionFailure(const std::string& path) {
    ::testing::internal::CaptureStderr();
    const EngineError e = errorOf([&] { EsrFitter fitter(path); });
    return {e, ::testing::internal::GetCapturedStderr()};
}

TEST(EsrFitter, UnreadableDatabasesFailConstruction) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Each case changes a valid database in one respect, so the logged reason can only come from
    // that change. Several index cases use the first value past the range: with 3 regions, 6
    // landmarks and 8 positions these are 3, 6 and 8.
    const struct {
        const char* name;
        // Edits the database before it is written. The case with three pose points shrinks both
        // lists along with the count, so the file stays consistent and fails on the minimum of
        // four rather than on a length mismatch.
        std::function<void(writer::Database&)> breakIt;
        const char* reason;
    } cases[] = {
        {"negative stages", [](auto& d) { d.stages_count = -1; }, "negative stage count"},
        {"absurd stages", [](auto& d) { d.stages_count = 1 << 30; }, "exceeds the data left"},
        {"absurd groups", [](auto& d) { d.groups_count = 1 << 30; }, "exceeds the data left"},
        {"absurd landmarks", [](auto& d) { d.landmarks_count = 1 << 29; }, "exceeds the data left"},
        {"negative fern depth", [](auto& d) { d.fern_depth = -1; }, "negative fern depth"},
        {"fern depth 31", [](auto& d) { d.fern_depth = 31; }, "fern depth of 31"},
        {"zero face size", [](auto& d) { d.face_size = 0; }, "face size"},
        {"negative face size", [](auto& d) { d.face_size = -60; }, "face size"},
        {"face size not a number", [=](auto& d) { d.face_size = nan; }, "face size"},
        {"landmark region", [](auto& d) { d.landmark_regions[5] = 3; }, "landmark region out of range"},
        {"position landmark", [](auto& d) { d.stages[1].positions[7].landmark_b = 6; }, "sample position landmark"},
        {"negative position landmark", [](auto& d) { d.stages[0].positions[0].landmark_a = -1; }, "sample position landmark"},
        {"fern region", [](auto& d) { d.stages[1].fern_regions[5] = -1; }, "fern region out of range"},
        {"test position", [](auto& d) { d.stages[0].ferns[2].tests[1].pixel_b = 8; }, "fern test position"},
        {"pose landmark", [](auto& d) { d.model_landmarks[3] = 6; }, "pose model landmark"},
        {"three pose points", [](auto& d) { d.model_points_count = 3, d.model_landmarks.resize(3), d.model_points.resize(3); },
         "fewer than four pose model points"},
        {"negative extra count", [](auto& d) { d.extra_count = -2; }, "negative count of extra values"},
    };
    for (const auto& c : cases) {
        // Built anew for each case, since breakIt changes it in place and the damage would
        // otherwise add up.
        writer::Database d = writer::esrDatabase(kSmall, 3);
        c.breakIt(d);
        const std::string path = writeDatabase(d);
        const LoadFailure failure = constructionFailure(path);
        EXPECT_EQ(failure.error.code, 0x727ff182u) << c.name;
        // rfind with position 0 matches only at the start, so this is a prefix test. The system's
        // own error text comes next and depends on the platform, so it is left unchecked, and the
        // fixed ending is compared separately.
        EXPECT_EQ(failure.error.message.rfind("Assertion '_esr_data.Load(esr_database) == 0' failed (An error occurred while "
                                              "opening the file: " + path + ". System error description: ", 0),
                  0u)
            << failure.error.message;
        const std::string ending = ". \"\") Error code: 0x727ff182.";
        EXPECT_EQ(failure.error.message.substr(failure.error.message.size() - ending.size()), ending);
        EXPECT_EQ(failure.log.rfind("IO Exception: ", 0), 0u) << c.name;
        EXPECT_NE(failure.log.find(c.reason), std::string::npos) << c.name << ": " << failure.log;
    }
    // A path with no file behind it must give the same error code as a file with bad contents.
    EXPECT_EQ(constructionFailure(test_support::uniqueTempPath("no such database")).error.code, 0x727ff182u);

    // A tiny database, with one stage of two ferns, keeps the loop below short, because it writes
    // and loads a file for each length tried.
    const std::string bytes = writer::bytesOf(writer::esrDatabase({1, 1, 2, 1, 4, 2, 3, 40}, 5));
    const std::string path = test_support::uniqueTempPath("esr_cut.bin");
    for (std::size_t length = 0; length < bytes.size(); length += 2) {  // at and inside every 4-byte field
        vultex_test::writeFile(path, bytes.substr(0, length));
        const LoadFailure failure = constructionFailure(path);
        // ASSERT ends the test at the first bad length, which the message names, instead of
        // repeating the failure for the lengths that follow.
        ASSERT_EQ(failure.error.code, 0x727ff182u) << "cut at " << length;
        ASSERT_EQ(failure.log.rfind("IO Exception: ", 0), 0u) << "cut at " << length;
    }
}

// 300 rows by 400 columns, so the image centre is (200, 150), where the tests with hand-made
// stages put their face rectangle. With one grey level everywhere, a sample inside the image has
// the same value wherever it falls.
std::shared_ptr<imaget::ImageT> uniformImage(std::uint8_t value) {
    return imaget::fromMat(cv::Mat(300, 400, CV_8UC1, cv::Scalar(value)), false, true);
}

// The header of a one-stage database; the caller fills the blocks.
writer::Database oneStage(std::int32_t groups, std::int32_t ferns_per_group, std::int32_t depth, std::int32_t landmarks,
                          std::int32_t regions, float face_size) {
    writer::Database d;
    d.stages_count = 1;
    d.groups_count = groups;
    d.ferns_per_group = ferns_per_group;
    d.fern_depth = depth;
    d.landmarks_count = landmarks;
    d.regions_count = regions;
    d.face_size = face_size;
    return d;
}

TEST(EsrFitter, DepthZeroStageMovesEveryLandmarkByItsVisibilityWeightedBins) {
    // Regions: 0 holds landmarks 0 and 1 (visibility 0.5 * 0.8 + 0.25 * 0.8 = 0.6), 1 holds
    // landmark 2 (0.9 * 1.5, clamped to 1). Two groups of two ferns each, one bin per fern.
    writer::Database d = oneStage(2, 2, 0, 3, 2, 50);
    // Three values per landmark: x, y and a third that enters the visibility as one minus itself,
    // so 0.5, 0.75 and 0.1 give the factors 0.5, 0.25 and 0.9 used above.
    d.mean_shape = {-10, -5, 0.5f, 10, -5, 0.75f, 0, 12, 0.1f};
    d.landmark_regions = {0, 0, 1};
    d.region_weights = {0.8f, 1.5f};
    writer::Stage stage;
    // Ferns 0 and 3 are weighted by region 0 and ferns 1 and 2 by region 1, so both groups mix the
    // two visibilities.
    stage.fern_regions = {0, 1, 1, 0};
    for (int f = 0; f < 4; ++f) {
        writer::Fern fern;
        // Depth 0 means 2^0 = 1 bin of 3 * 3 values. The size grows with the fern and the sign
        // differs between x and y, so a swapped fern or axis shows: fern 1 starts with 0.5, -0.5,
        // 0.05.
        for (int n = 0; n < 9; ++n) fern.bins.push_back(0.25f * (f + 1) * (n % 3 == 2 ? 0.1f : (n % 2 ? -1.0f : 1.0f)));
        stage.ferns.push_back(fern);
    }
    d.stages = {stage};
    EsrFitter fitter(writeDatabase(d));

    // One visibility per region serves both groups, even though the bins' third values are not
    // zero: the expected sums do not recompute it after the first group.
    const double visibility[2] = {0.6, 1.0};
    const cv::RotatedRect rect({200, 150}, {100, 100}, 0);  // twice the face square
    const std::vector<cv::Point2f> points = fitter.fit(uniformImage(90), rect, 0)->getPoints();
    ASSERT_EQ(points.size(), 3u);
    // For landmark 0 the x bins 0.25, 0.5, 0.75 and 1 add 0.6 * 0.25 + 0.5 + 0.75 + 0.6 * 1 = 2,
    // so x goes from -10 to -8 and lands at 200 - 16 = 184. Likewise y goes from -5 to -7 and
    // lands at 136.
    for (int l = 0; l < 3; ++l) {
        double x = d.mean_shape[3 * l];
        double y = d.mean_shape[3 * l + 1];
        for (int f = 0; f < 4; ++f) {
            x += visibility[stage.fern_regions[f]] * stage.ferns[f].bins[3 * l];
            y += visibility[stage.fern_regions[f]] * stage.ferns[f].bins[3 * l + 1];
        }
        EXPECT_NEAR(points[l].x, 200 + 2 * x, 1e-3) << l;
        EXPECT_NEAR(points[l].y, 150 + 2 * y, 1e-3) << l;
    }
}

TEST(EsrFitter, SamplesOutsideTheCanvasAreRandomAndJustInsideAreInterpolated) {
    // One fern of one test compares a position with landmark 0 (on a uniform canvas of 100):
    // bin 1 (landmark 0 moves right) when the first sample exceeds the second by more than the
    // threshold 50. The first random byte of a fit is 224, so outside samples choose bin 1.
    qel::fitter::KissRandom first;
    // Guards the premise of the test: 224 - 100 = 124 exceeds the threshold of 50. With a first
    // byte of 150 or less, the outside samples would choose bin 0 and look like inside ones.
    ASSERT_EQ(first.next() & 0xff, 224u);
    const auto fitWithFirstSampleAt = [](float x) {
        writer::Database d = oneStage(1, 1, 1, 2, 1, 100);
        // Face-square x = mean x + 80: landmark 0 at `x`, landmark 1 at 50, both at y 80.
        d.mean_shape = {x - 80, 0, 0, -30, 0, 0};
        d.landmark_regions = {0, 0};
        // Both landmarks have a third value of 0, so the visibility is 0.5 + 0.5 = 1 and the shift
        // of 10 in the bin applies in full.
        d.region_weights = {0.5f};
        writer::Stage stage;
        stage.pixels_count = 2;
        // With both offsets 0, a sample falls exactly on its first landmark: position 0 on
        // landmark 0, which the cases move, and position 1 on landmark 1, which stays inside.
        stage.positions = {{0, 1, 0, 0}, {1, 0, 0, 0}};
        stage.fern_regions = {0};
        writer::Fern fern;
        fern.tests = {{0, 1, 50}};
        // Two bins of 2 * 3 values. Entry 6 opens bin 1 and is the x of landmark 0, so only that
        // bin moves anything.
        fern.bins = {0, 0, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0};
        stage.ferns = {fern};
        d.stages = {stage};
        EsrFitter fitter(writeDatabase(d));
        // The face square maps 1:1 onto the image around (200, 150): all of it lies inside.
        const std::vector<cv::Point2f> points = fitter.fit(uniformImage(100), cv::RotatedRect({200, 150}, {100, 100}, 0), 0)->getPoints();
        // The distance landmark 0 moved from its starting place in the image: 0 when bin 0 was
        // chosen, 10 when bin 1 was.
        return points[0].x - (x - 80 + 200);
    };
    EXPECT_NEAR(fitWithFirstSampleAt(-0.5f), 0, 1e-4);   // interpolated from columns 0 and 1
    EXPECT_NEAR(fitWithFirstSampleAt(20.0f), 0, 1e-4);   // inside
    EXPECT_NEAR(fitWithFirstSampleAt(-1.0f), 10, 1e-4);   // outside: random
    EXPECT_NEAR(fitWithFirstSampleAt(159.0f), 10, 1e-4);  // column 159 = cols - 1: outside
    EXPECT_NEAR(fitWithFirstSampleAt(158.5f), 0, 1e-4);
}

TEST(EsrFitter, FitsAreRepeatableAndThePoseFollowsTheFocalLength) {
    // This database has 47 landmarks because getEyes is checked against points 16 and 17, which
    // the six of kSmall would not reach.
    const writer::Database d = writer::esrDatabase({3, 4, 5, 4, 47, 5, 60, 90}, 11);
    EsrFitter fitter(writeDatabase(d));
    const auto image = imaget::fromMat(image_test::loadPhoto("portrait.jpg"), false, true);
    const cv::RotatedRect rect({300, 260}, {190, 190}, 8);
    const cv::Ptr<IShape> first = fitter.fit(image, rect, 0);
    // Both fits use the same fitter, so the random bytes given to outside samples must start from
    // the same state in each fit, not go on from the previous one.
    const cv::Ptr<IShape> again = fitter.fit(image, rect, 0);
    EXPECT_EQ(first->getPoints(), again->getPoints());
    EXPECT_EQ(first->getPose().z, 0);
    EXPECT_EQ(first->getPose().pitch, 0);
    EXPECT_EQ(first->getRect().angle, 8);
    EXPECT_EQ(first->getKeyPoints().points_source, qel::fitter::QelKeyPoints::PS_ESR);
    cv::Point2f left;
    cv::Point2f right;
    first->getEyes(left, right);
    EXPECT_EQ(left, first->getPoints()[16]);
    EXPECT_EQ(right, first->getPoints()[17]);

    // The pose of the model landmarks' points, the pitch lowered by 0.15.
    const cv::Ptr<IShape> posed = fitter.fit(image, rect, 700);
    // The focal length affects the pose alone; the points must not change with it.
    EXPECT_EQ(posed->getPoints(), first->getPoints());
    // Filled with ones, so the fourth column is already right and the loop sets only x, y and z.
    cv::Mat model(static_cast<int>(d.model_points.size()), 4, CV_32F, cv::Scalar(1));
    std::vector<cv::Point2f> model_points;
    for (int i = 0; i < model.rows; ++i) {
        model.at<float>(i, 0) = d.model_points[i].x;
        model.at<float>(i, 1) = d.model_points[i].y;
        model.at<float>(i, 2) = d.model_points[i].z;
        model_points.push_back(first->getPoints()[d.model_landmarks[i]]);
    }
    // The estimator gets the image centre as its principal point. The comparisons below are exact,
    // so the fitter has to pass the same centre, focal length and points.
    const auto expected = qel::fitter::PositPoseEstimator(model).estimate(model_points, 700, {image->cols / 2.0, image->rows / 2.0});
    ASSERT_TRUE(expected);
    const qel::fitter::ShapePose pose = posed->getPose();
    EXPECT_EQ(pose.x, static_cast<float>(expected->x));
    EXPECT_EQ(pose.z, static_cast<float>(expected->z));
    EXPECT_EQ(pose.roll, static_cast<float>(expected->about_z));
    EXPECT_EQ(pose.yaw, static_cast<float>(expected->about_y));
    // The 0.15 is subtracted in double before the cast to float; rounding first could change the
    // last bit and fail the exact comparison.
    EXPECT_EQ(pose.pitch, static_cast<float>(expected->about_x - 0.15));
    EXPECT_EQ(fitter.getFitterId(), -2);
}

TEST(EsrFitter, EyesRegionMeanShapeAndBadCalls) {
    const writer::Database d = writer::esrDatabase(kSmall, 3);
    EsrFitter fitter(writeDatabase(d));
    const auto image = uniformImage(80);
    // The eyes are (30, 40) apart, a distance of 50, with their middle at (115, 120). The centre
    // lies half of the perpendicular (-40, 30) away from it, at (95, 135), the side is 2.5 * 50 =
    // 125, and the angle is that of the eye line.
    const cv::RotatedRect r = fitter.fitByEyes(image, {100, 100}, {130, 140}, 0)->getRect();
    EXPECT_NEAR(r.center.x, 115 - 20, 1e-4);
    EXPECT_NEAR(r.center.y, 120 + 15, 1e-4);
    EXPECT_NEAR(r.size.width, 125, 1e-4);
    EXPECT_NEAR(r.angle, std::atan2(40, 30) * 180 / CV_PI, 1e-4);

    const cv::Ptr<IShape> mean = fitter.getMeanShape();
    ASSERT_EQ(mean->getPoints().size(), 6u);
    // The mean shape comes back in the database's own coordinates around the origin, without its
    // third values: point 4 is read from entries 3 * 4 = 12 and 13.
    EXPECT_EQ(mean->getPoints()[4], cv::Point2f(d.mean_shape[12], d.mean_shape[13]));
    EXPECT_EQ(mean->getRect().center, cv::Point2f(0, 0));
    EXPECT_EQ(mean->getRect().size, cv::Size2f(60, 60));

    EXPECT_EQ(errorOf([&] { fitter.fit(nullptr, cv::RotatedRect({50, 50}, {40, 40}, 0), 0); }),
              (EngineError{0xbbf34f1c, "Assertion 'image' failed, error code: 0xbbf34f1c."}));
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (const cv::RotatedRect& bad : {cv::RotatedRect({50, 50}, {0, 40}, 0), cv::RotatedRect({nan, 50}, {40, 40}, 0),
                                       cv::RotatedRect({50, 50}, {40, 40}, nan)}) {
        EXPECT_EQ(errorOf([&] { fitter.fit(image, bad, 0); }).code, 0x677758dau);
    }
    // Eyes at the same point are 0 apart, which would give a square of side 0, so the call fails
    // with the code of an empty rectangle.
    EXPECT_EQ(errorOf([&] { fitter.fitByEyes(image, {60, 60}, {60, 60}, 0); }).code, 0x677758dau);
}

// A face square of side trunc(1.6 S) beyond the warp's 2^26 pixels: refused before the side
// becomes an int (1.6e30 has no int form).
TEST(EsrFitter, FaceSquareBeyondTheWarpBoundIsRefused) {
    // The smallest value sits just past the limit: 1.6 * 5200 = 8320, and 8320 squared is
    // 69,222,400, above 2^26 = 67,108,864. The other two give sides that do not even fit a 32-bit
    // int.
    for (const float face_size : {1e30f, 3e9f, 5200.f}) {
        writer::Database d = writer::esrDatabase(kSmall, 3);
        d.face_size = face_size;
        // Built outside errorOf because construction has to succeed: a face size this large is
        // refused only by the fit.
        EsrFitter fitter(writeDatabase(d));
        EXPECT_EQ(errorOf([&] { fitter.fit(uniformImage(80), cv::RotatedRect({150, 150}, {60, 60}, 0), 0); }),
                  (EngineError{0x980493b2, "Assertion 'square_side * square_side <= static_cast<double>(imaget::"
                                           "kMaxWarpPixels)' failed (the database's face square is too large ), "
                                           "error code: 0x980493b2."}))
            << face_size;
    }
}

}  // namespace
