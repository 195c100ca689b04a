/*
 * Tests the iris fitter from its crop to its 40 output points. Most tests use networks with
 * constant outputs, so the expected points follow from the layout and the crop transform alone;
 * one runs the public iris model to compare gray and colour input. The fixture installs each
 * network in its own model folder and builds a fitter on it, and the landmarks come from a mean
 * face laid out by hand. The later tests cover refused outputs, missing landmarks and wrong
 * network sizes.
 */
#include "fitter/iris_fitter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <opencv2/imgproc.hpp>

#include "fitter/fitter_models.h"
#include "fitter/fitter_params.h"
#include "image/image_builders.h"
#include "support/engine_error.h"

using namespace qel::fitter;
using vultex_test::EngineError;
using vultex_test::errorOf;

namespace {

// Outputs of a network that ignores its input: contour point i at (10 + i, 20), iris point k
// at (30 + k, 40), the iris block starting at `start` + 2.
std::vector<float> irisOutputs(float start) {
    std::vector<float> o(228, 0.f);
    // The two header values are the start of the iris block, counted from behind the header, and
    // the number of contour points.
    o[0] = start;
    o[1] = 15;
    for (int i = 0; i < 15; ++i) {
        // Points take three values each; the third stays zero.
        o[2 + 3 * i] = 10.f + i;
        o[3 + 3 * i] = 20.f;
    }
    // Starts that cannot be used fall back to 211, so the writes below stay inside the 228 values:
    // for 212 the last index is 212 + 3 + 12 = 227. isfinite comes first because converting NaN to
    // int is undefined.
    const int n = std::isfinite(start) && start >= 0 && start < 212 ? int(start) : 211;
    for (int k = 0; k < 5; ++k) {
        o[n + 2 + 3 * k] = 30.f + k;
        o[n + 3 + 3 * k] = 40.f;
    }
    return o;
}

std::string constantIrisNetwork(float start) {
    // Picks of -1 cut the outputs off from the input, so the window of 4 values has no effect on
    // them.
    return fitter_test::probeNetwork({3, 64, 64}, 0, 4, std::vector<int>(228, -1), irisOutputs(start));
}

// The FDA mean face placed in a 200 x 200 picture, with the given eye visibilities and depths.
QelKeyPoints faceLandmarks(float left_visibility, float right_visibility) {
    const auto means = getFitterParams(0).additional_params.at("mean_points").get<MeanPoints>();
    std::vector<cv::Point2f> points;
    // Doubling the 96-pixel layout and adding 5 fits it into the 200-pixel picture: point 7 goes
    // from (34.1276, 33.0277) to about (73.26, 71.06).
    for (const auto& m : means) points.push_back(m[0] * 2.f + cv::Point2f(5, 5));
    std::vector<float> visibility(21, 0.9f);
    // Points 7 and 10 are the left and right eye in this layout.
    visibility[7] = left_visibility;
    visibility[10] = right_visibility;
    QelKeyPoints keypoints = QelKeyPoints::fromFdaPoints(points, visibility);
    // The depths differ, so a test can tell which eye a block took its depth from.
    keypoints.points[7].z = 3.5;
    keypoints.points[10].z = -2.0;
    return keypoints;
}

ImagePtr colourImage() {
    cv::Mat picture(200, 200, CV_8UC3);
    // Random pixels will do, since the tests using this picture run networks that ignore it.
    cv::randu(picture, 0, 255);
    return imaget::fromMat(picture, false, true);
}

class IrisFitterTest : public ::testing::Test {
protected:
    std::unique_ptr<IrisFitter> fitterOf(const std::string& network) {
        // The counter gives each network its own file, while the expected check value of id 2
        // moves to the newest one. A fitter is therefore built straight after its network is
        // installed.
        return std::make_unique<IrisFitter>(2, folder.install(2, network, "iris" + std::to_string(files++)),
                                            qel::cnn::RuntimeSettings(), false);
    }
    fitter_test::ModelFolder folder;
    int files = 0;
};

TEST_F(IrisFitterTest, EachEyeFillsItsOwnBlockInContourOrder) {
    const auto fitter = fitterOf(constantIrisNetwork(211));
    const auto shape = fitter->fit(colourImage(), cv::RotatedRect(), faceLandmarks(0.9f, 0.9f), 0.f);
    const std::vector<cv::Point3f> points = shape->getPoints3d();
    ASSERT_EQ(points.size(), 40u);
    for (const int block : {0, 20}) {
        const auto at = [&](int position) { return cv::Point2f(points[block + position].x, points[block + position].y); };
        // Contour points lie on one line, network point i at i steps from point 0.
        const cv::Point2f origin = at(5), step = at(6) - at(5);
        // With a step near zero the points would coincide and the checks below would prove nothing
        // about their order.
        ASSERT_GT(cv::norm(step), 0.1);
        // Entry i is the place of network point i within the contour. The first nine keep their
        // place and the last six are reversed: point 9 goes to place 14 and point 14 to place 9.
        const int order[15] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 14, 13, 12, 11, 10, 9};
        for (int i = 0; i < 15; ++i) EXPECT_LT(cv::norm(at(5 + order[i]) - (origin + float(i) * step)), 1e-3) << i;
        for (int k = 0; k < 5; ++k) EXPECT_LT(cv::norm(at(k) - (at(0) + float(k) * step)), 1e-3) << k;
        // The depth is copied from the eye's landmark to its whole block.
        for (int p = 0; p < 20; ++p) EXPECT_EQ(points[block + p].z, block == 0 ? 3.5f : -2.f);
    }
    cv::Point2f left, right;
    shape->getEyes(left, right);
    // The eyes are the iris centres, the first point of each block.
    EXPECT_EQ(left, shape->getPoints()[0]);
    EXPECT_EQ(right, shape->getPoints()[20]);
    const QelKeyPoints keypoints = shape->getKeyPoints();
    EXPECT_EQ(keypoints.points_source, QelKeyPoints::PS_IRIS);
    EXPECT_EQ(keypoints.getPoint(QelKeyPoints::FF_RIGHT_EYE), cv::Point2d(right));
    // The iris fit yields no head pose of its own, so the yaw stays at zero.
    EXPECT_EQ(shape->getPose().yaw, 0.f);
    EXPECT_EQ(fitter->getMeanShape(), nullptr);
    EXPECT_EQ(fitter->getFitterId(), 2);
}

TEST_F(IrisFitterTest, EyesBelowTheVisibilityThresholdKeepZeroBlocks) {
    const auto fitter = fitterOf(constantIrisNetwork(211));
    const ImagePtr image = colourImage();
    const auto zeros = [](const std::vector<cv::Point3f>& points, int block) {
        for (int p = block; p < block + 20; ++p)
            if (points[p] != cv::Point3f(0, 0, 0)) return false;
        return true;
    };
    // The threshold itself counts as visible: 0.29 leaves the left block at zero, while 0.3 lets
    // the right eye be fitted.
    auto points = fitter->fit(image, cv::RotatedRect(), faceLandmarks(0.29f, 0.3f), 0.f)->getPoints3d();
    EXPECT_TRUE(zeros(points, 0));
    EXPECT_FALSE(zeros(points, 20));
    QelKeyPoints without_visibility = faceLandmarks(0.9f, 0.9f);
    // A score of -1 also falls below the threshold, so neither eye is fitted.
    for (auto& p : without_visibility.points) p.visibility_score = -1.f;
    points = fitter->fit(image, cv::RotatedRect(), without_visibility, 0.f)->getPoints3d();
    EXPECT_TRUE(zeros(points, 0) && zeros(points, 20));
}

TEST_F(IrisFitterTest, GrayImageFitsLikeItsColourCopy) {
    // Needs the real model, because a network with constant outputs would give equal results for
    // any two pictures.
    const auto fitter = fitterOf(fitter_test::irisNetwork());
    cv::Mat gray = fitter_test::loadPhoto("portrait.jpg"), bgr;
    cv::cvtColor(gray, gray, cv::COLOR_BGR2GRAY);
    cv::cvtColor(gray, bgr, cv::COLOR_GRAY2BGR);
    // The portrait's face, FDA layout by hand: eyes at the pupils.
    std::vector<cv::Point2f> points(21, {340, 250});
    // Points 7 and 10 are set to the pupils; the points not listed stay at the filler position
    // (340, 250).
    points[7] = {289, 169};
    points[10] = {392, 169};
    points[14] = {340, 230};
    points[17] = {300, 280};
    points[19] = {380, 280};
    const QelKeyPoints keypoints = QelKeyPoints::fromFdaPoints(points, std::vector<float>(21, 1.f));
    const auto from_gray = fitter->fit(imaget::fromMat(gray, false, true), cv::RotatedRect(), keypoints, 0.f);
    const auto from_bgr = fitter->fit(imaget::fromMat(bgr, false, true), cv::RotatedRect(), keypoints, 0.f);
    EXPECT_EQ(from_gray->getPoints3d(), from_bgr->getPoints3d());
    // Two skipped eyes would also compare equal, so this makes sure that the left one was fitted.
    EXPECT_NE(from_gray->getPoints3d()[0], cv::Point3f(0, 0, 0));
}

TEST_F(IrisFitterTest, RefusesIrisBlocksOutsideTheOutputsAndFitsWithoutLandmarks) {
    const ImagePtr image = colourImage();
    // 212 is the last start that fits: its final y sits at 212 + 2 + 13 = 227 of 228 values. 213
    // would reach index 228, and a negative or NaN start gives no usable index.
    for (const float start : {212.f, 213.f, -1.f, std::numeric_limits<float>::quiet_NaN()}) {
        const auto fitter = fitterOf(constantIrisNetwork(start));
        const EngineError error = errorOf([&] { fitter->fit(image, cv::RotatedRect(), faceLandmarks(0.9f, 0.9f), 0.f); });
        if (start == 212.f) {
            EXPECT_FALSE(error.raised) << error.message;  // the last iris y is value 227
        } else {
            EXPECT_EQ(error, (EngineError{0x3d6f2a44, ""})) << start;
        }
    }
    const auto fitter = fitterOf(constantIrisNetwork(211));
    // Slots 3 and 5 pass an empty landmark set, from which the aligned crop builds no points.
    const EngineError no_landmarks{0x6a0e3c5d, "Assertion 'construction != nullptr' failed (no FDA points can be built "
                                               "from 0 points), error code: 0x6a0e3c5d."};
    EXPECT_EQ(errorOf([&] { fitter->fit(image, cv::RotatedRect({100, 100}, {80, 80}, 0), 0.f); }), no_landmarks);
    EXPECT_EQ(errorOf([&] { fitter->fitByEyes(image, {80, 80}, {120, 80}, 0.f); }), no_landmarks);
    // The landmarks are valid here, so the missing image is the sole reason for the error.
    EXPECT_EQ(errorOf([&] { fitter->fit(nullptr, cv::RotatedRect(), faceLandmarks(1, 1), 0.f); }),
              (EngineError{0x1e2fe622, "Assertion 'image' failed, error code: 0x1e2fe622."}));
}

TEST_F(IrisFitterTest, RecordsAndNetworkSizesAreChecked) {
    EXPECT_EQ(getIrisParams(2).points_count, 40);
    EXPECT_EQ(getIrisParams(2).additional_params.at("eye_points_count").get<int>(), 20);
    EXPECT_EQ(errorOf([] { getIrisParams(1); }), (EngineError{0x46389452, "Assertion 'false' failed, error code: 0x46389452."}));
    // One point short of the 40 that the record asks for.
    EXPECT_EQ(errorOf([] { IrisFitter::Shape(std::vector<cv::Point3f>(39), 2); }),
              (EngineError{0x2f0a9669,
                           "Assertion 'points.size() == fitter_params.points_count' failed, error code: 0x2f0a9669."}));
    // The three networks each break one expectation: an input side of 32 instead of 64, one
    // channel instead of three, and 230 outputs instead of 228. The error codes differ, so each
    // case shows which check refused it.
    EXPECT_EQ(errorOf([&] { fitterOf(fitter_test::probeNetwork({3, 32, 32}, 0, 4, std::vector<int>(228, -1),
                                                               std::vector<float>(228))); }),
              (EngineError{0x5eea4819, ""}));
    EXPECT_EQ(errorOf([&] { fitterOf(fitter_test::probeNetwork({1, 64, 64}, 0, 4, std::vector<int>(228, -1),
                                                               std::vector<float>(228))); }),
              (EngineError{0xff4ab532, ""}));
    EXPECT_EQ(errorOf([&] { fitterOf(fitter_test::probeNetwork({3, 64, 64}, 0, 4, std::vector<int>(230, -1),
                                                               std::vector<float>(230))); }),
              (EngineError{0x2d84ed45, ""}));
    // transformPoint wants a matrix of three rows, so a 2 x 3 affine matrix is refused.
    EXPECT_EQ(errorOf([] { transformPoint({1, 1}, cv::Mat::eye(2, 3, CV_32F), false); }),
              (EngineError{0x6d9971c8, "Assertion 'matrix_transform.rows == 3' failed, error code: 0x6d9971c8."}));
}

}  // namespace
