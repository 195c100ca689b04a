// The FDA file of the build tree's set (made from the public mesh network) through the CNN
// fitter, against the FDA points built from the mesh fitter's points of the same face, in the
// rectangle the recognizers' FDA conversion takes from a mesh set; and the installed
// ULD/FDA capturer file on the portrait.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iostream>

#include <opencv2/imgcodecs.hpp>

#include "capturer/capturer_tree.h"
#include "face_geometry/fda_construction.h"
#include "fitter/cnn_fitter.h"
#include "fitter/photo_marks.h"
#include "image/image_builders.h"

namespace {

using namespace capturer_test;
using qel::fitter::CNNFitter;

// Measures how closely the FDA network agrees with FDA points constructed from a mesh fit of the
// same face. The mesh points give both the rotated rectangle in which the FDA fitter runs and the
// reference points it is compared with, so the mesh fit has to come first. Distances are divided
// by the eye distance, which makes one limit usable for faces of different sizes. The comparison
// runs over the ORL photos and the portrait, and a last test checks the installed FDA
// configuration from end to end.
constexpr double kDegree = 3.14159265358979323846 / 180;
const std::string kBuildTreeModels = VULTEX_BINARY_DIR "/share/vultex/models/";

// Centre mesh point 5, side twice |P175 - P5|, turned along P175 - P5.
cv::RotatedRect fdaRegion(const std::vector<cv::Point2f>& mesh) {
    // The mesh needs at least 176 points, as neither index is checked. The angle is zero when
    // point 175 lies straight below point 5. For a difference of (-30, 40) the length is 50, so
    // the side is 100 and the angle atan2(30, 40), about 36.9.
    const cv::Point2f c = mesh[175] - mesh[5];
    const float side = 2.f * static_cast<float>(cv::norm(c));
    // The factor turns radians into degrees, the unit cv::RotatedRect takes.
    return {mesh[5], {side, side}, static_cast<float>(std::atan2(-c.x, c.y) * 57.29577951308232)};
}

struct Gap {
    double mean;  // mean point distance, in eye distances
    double eyes;  // the larger eye-point distance
};

// Points 7 and 10 serve as the eyes, and their distance in the constructed set is the unit for
// both results. With eyes 50 pixels apart, an average offset of 2 pixels gives a mean of 0.04. The
// first 21 entries of the fitted set are read without a size check.
Gap gapToConstruction(const std::vector<cv::Point2f>& fda, const std::vector<cv::Point2f>& mesh) {
    const std::vector<cv::Point2f> built = qel::crop_by_fda::constructFdaPoints(mesh);
    const double eye_distance = cv::norm(built[7] - built[10]);
    double sum = 0;
    for (std::size_t i = 0; i < 21; ++i) sum += cv::norm(fda[i] - built[i]);
    return {sum / 21 / eye_distance, std::max(cv::norm(fda[7] - built[7]), cv::norm(fda[10] - built[10])) / eye_distance};
}

std::vector<cv::Point2f> pointsOf(const qel::fitter::QelKeyPoints& keypoints) {
    std::vector<cv::Point2f> points;
    for (const auto& p : keypoints.points) points.push_back(p.toPoint2f());
    return points;
}

TEST(FdaFileOrlLong, PointsAndAnglesFollowTheMeshFitter) {
    CNNFitter mesh(1, kBuildTreeModels + "fitter_mesh.bin", false, false);
    CNNFitter fda(0, kBuildTreeModels + "fitter_fda.bin", true, false);
    // One fixed rectangle serves all the photos, so no face detector influences the measured gap.
    const cv::Rect orl_face(9, 11, 74, 90);  // x 9-82, y 11-100
    std::vector<double> means, eyes;
    double roll = 0, yaw = 0, pitch = 0;
    for (int person = 1; person <= 40; ++person)
        for (int photo = 1; photo <= 10; ++photo) {
            const cv::Mat gray = cv::imread(image_test::sharedPath("data/orl-faces/s" + std::to_string(person) + "/" +
                                                                   std::to_string(photo) + ".pgm"),
                                            cv::IMREAD_GRAYSCALE);
            ASSERT_FALSE(gray.empty());
            const auto image = imaget::fromMat(gray, false, true);
            const auto meshed = mesh.fit(image, orl_face, {}, 0.f);
            const std::vector<cv::Point2f> mesh_points = meshed->getPoints();
            const auto fitted = fda.fit(image, fdaRegion(mesh_points), 0.f);
            ASSERT_EQ(fitted->getPoints().size(), 21u);
            const Gap gap = gapToConstruction(fitted->getPoints(), mesh_points);
            means.push_back(gap.mean);
            eyes.push_back(gap.eyes);
            const auto a = fitted->getPose(), b = meshed->getPose();
            // Absolute differences are summed so that errors of opposite sign cannot cancel in the
            // average.
            roll += std::abs(a.roll - b.roll);
            yaw += std::abs(a.yaw - b.yaw);
            pitch += std::abs(a.pitch - b.pitch);
        }
    const double n = double(means.size());
    double mean = 0;
    for (const double m : means) mean += m / n;
    std::sort(eyes.begin(), eyes.end());
    // Takes the smallest value that at least 95% of the sorted gaps do not exceed. For 400 photos
    // that is index 380 - 1 = 379, leaving 20 larger ones.
    const double eyes95 = eyes[static_cast<std::size_t>(std::ceil(0.95 * n)) - 1];
    std::cout << "FDA file on " << n << " ORL faces: mean point gap " << mean << " eye distances, eye points "
              << eyes95 << " at 95% (max " << eyes.back() << "); mean |d| yaw " << yaw / n / kDegree << ", roll "
              << roll / n / kDegree << ", pitch " << pitch / n / kDegree << " degrees\n";
    EXPECT_LE(mean, 0.06);
    EXPECT_LE(eyes95, 0.08);
    // The sums are in radians, so the limits are converted from degrees: 3 degrees is about 0.052.
    EXPECT_LE(yaw / n, 3 * kDegree);
    EXPECT_LE(roll / n, 3 * kDegree);
    EXPECT_LE(pitch / n, 4 * kDegree);
}

class FdaFilePortrait : public ::testing::Test {
protected:
    // The configuration has to be in the tree before a test opens a capturer by file name.
    void SetUp() override { tree.copyInstalledConf(); }
    CapturerTree tree;
};

TEST_F(FdaFilePortrait, FitInTheMeshRegionMatchesTheMeshPoints) {
    const Samples samples = captureEncoded(*tree.open("common_capturer_uld_mesh.xml"), photoFile("portrait.jpg"));
    ASSERT_EQ(samples.size(), 1u);
    const std::vector<cv::Point2f> mesh_points = pointsOf(samples[0]->keypoints());
    // Stops the test before the region and the construction index into a set of another size.
    ASSERT_EQ(mesh_points.size(), 470u);
    CNNFitter fda(0, kBuildTreeModels + "fitter_fda.bin", true, false);
    // Fitting on the sample's own image keeps both point sets in the same coordinates, so they can
    // be subtracted directly.
    const auto fitted = fda.fit(samples[0]->image(), fdaRegion(mesh_points), 0.f);
    const Gap gap = gapToConstruction(fitted->getPoints(), mesh_points);
    std::cout << "portrait: mean point gap " << gap.mean << ", eye points " << gap.eyes << " eye distances\n";
    EXPECT_LE(gap.mean, 0.06);
    EXPECT_LE(gap.eyes, 0.06);
}

TEST_F(FdaFilePortrait, InstalledCapturerFileGivesFdaPoints) {
    const Samples samples = captureEncoded(*tree.open("common_capturer_uld_fda.xml"), photoFile("portrait.jpg"));
    ASSERT_EQ(samples.size(), 1u);
    const auto& keypoints = samples[0]->keypoints();
    EXPECT_EQ(keypoints.points_source, qel::fitter::QelKeyPoints::PS_FDA);
    EXPECT_EQ(keypoints.points.size(), 21u);
    EXPECT_TRUE(keypoints.with_directions);
    ASSERT_TRUE(keypoints.with_points_visibility);
    for (const auto& p : keypoints.points) EXPECT_NEAR(p.visibility_score, 0.9526, 1e-3);
    // Eyes on the hand-marked pupils, within a tenth of their distance.
    const auto& marks = fitter_test::kPortraitFace;
    const double eye_distance = cv::norm(marks.left_pupil - marks.right_pupil);
    EXPECT_LE(cv::norm(samples[0]->getLeftEye() - cv::Point2f(marks.left_pupil)), 0.1 * eye_distance);
    EXPECT_LE(cv::norm(samples[0]->getRightEye() - cv::Point2f(marks.right_pupil)), 0.1 * eye_distance);
    const auto angles = samples[0]->getAngles();  // yaw, pitch, roll in degrees
    for (const float a : angles) EXPECT_LE(std::abs(a), 20.f);
}

}  // namespace
