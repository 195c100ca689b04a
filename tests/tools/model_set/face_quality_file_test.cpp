// The face-quality model the tool learns: its Gaussians on faces of known descriptors, and the
// build tree's shipped model on ORL faces against their blurred and half-resolution copies.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "estimators/quality/face_quality_model.h"
#include "image/image_builders.h"
#include "model_set/face_quality_file.h"
#include "preprocessors/preprocessor_lbph.h"
#include "recognizer_conf/recognizer_conf.h"
#include "support/temp_path.h"
#include "tools/model_set/model_set_test_support.h"

namespace {

using qel::tools::model_set::QualityFace;
using qel::tools::model_set::writeFaceQualityModel;

qel::FaceQualityModel loaded(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    qel::FaceQualityModel model;
    model.load(file);
    return model;
}

// A 470-point set on an ellipse and an image of random texture around it.
QualityFace texturedFace(int seed) {
    std::vector<cv::Point3f> points;
    for (int i = 0; i < 470; ++i) {
        const double a = 2 * CV_PI * i / 470;
        points.emplace_back(static_cast<float>(120 + 40 * std::cos(a)), static_cast<float>(120 + 50 * std::sin(a)), 0.f);
    }
    cv::Mat image(240, 240, CV_8UC1);
    cv::theRNG().state = static_cast<std::uint64_t>(seed);
    cv::randu(image, 0, 256);
    cv::GaussianBlur(image, image, cv::Size(), 1.0);
    return {imaget::fromMat(image, false, true),
            qel::fitter::QelKeyPoints::fromMeshPoints(points, std::vector<float>(470, 1.f))};
}

TEST(FaceQualityFile, EachCellIsTheGaussianOfItsFacesWithLambdaAddedToTheVariance) {
    const QualityFace a = texturedFace(1), b = texturedFace(2);
    const std::string path = test_support::uniqueTempPath("face_quality.fqm");
    // Three copies of one face: every cell's mean is that face's histogram and its covariance 0,
    // so the face scores 0 and another face -|d|^2 / lambda summed over the cells.
    const double lambda = 4.0;
    writeFaceQualityModel({a, a, a}, path, lambda);
    const qel::FaceQualityModel model = loaded(path);
    qel::preprocessors::PreprocessorLBPH lbph(true, true);
    std::vector<qel::preprocessors::PreprocessorLBPH::CellDescription> cells;
    const cv::Mat da = lbph.preprocess(a.image, a.landmarks, &cells), db = lbph.preprocess(b.image, b.landmarks);
    ASSERT_EQ(model.distributions().size(), cells.size());
    EXPECT_EQ(model.sparseK(), 1);
    EXPECT_EQ(model.score(a.image, a.landmarks), 0.f);
    const double expected = -cv::norm(da, db, cv::NORM_L2SQR) / lambda;
    EXPECT_NEAR(model.score(b.image, b.landmarks), expected, 1e-4 * std::abs(expected));

    // Two faces: the mean lies halfway, the covariance holds (d/2)(d/2)^T per cell.
    writeFaceQualityModel({a, b}, path, lambda);
    const qel::FaceQualityModel two = loaded(path);
    for (std::size_t c : {std::size_t(0), cells.size() / 2, cells.size() - 1}) {
        const cv::Range cols(cells[c].range.x, cells[c].range.x + cells[c].range.width);
        const cv::Mat half = (da.colRange(cols) - db.colRange(cols)) / 2;
        // The Gaussian's own score of face a: -h^T (h h^T + lambda I)^-1 h = -|h|^2 / (|h|^2 + lambda).
        const double h2 = cv::norm(half, cv::NORM_L2SQR);
        EXPECT_NEAR(two.distributions()[c].score(da.colRange(cols).clone()), -h2 / (h2 + lambda), 1e-4) << c;
        cv::Mat mean;
        cv::addWeighted(da.colRange(cols), 0.5, db.colRange(cols), 0.5, 0, mean);
        EXPECT_LE(cv::norm(two.distributions()[c]._mean, mean, cv::NORM_INF), 1e-5) << c;
    }
}

TEST(FaceQualityFile, RefusesNoFacesSeveralLayoutsAndALambdaNotAboveZero) {
    const std::string path = test_support::uniqueTempPath("face_quality.fqm");
    QualityFace a = texturedFace(1), fda = a;
    std::vector<cv::Point2f> points;
    for (int i = 0; i < 21; ++i) points.emplace_back(100.f + 2 * i, 120.f + i);
    fda.landmarks = qel::fitter::QelKeyPoints::fromFdaPoints(points, std::vector<float>(21, 1.f));
    EXPECT_THROW(writeFaceQualityModel({}, path), std::runtime_error);
    EXPECT_THROW(writeFaceQualityModel({a, fda}, path), std::runtime_error);
    EXPECT_THROW(writeFaceQualityModel({a}, path, 0.0), std::runtime_error);
    EXPECT_THROW(writeFaceQualityModel({a}, path, std::nan("")), std::runtime_error);
}

cv::Mat blurred(const cv::Mat& image, double sigma = 1.5) {
    cv::Mat out;
    cv::GaussianBlur(image, out, cv::Size(), sigma);
    return out;
}

cv::Mat halfResolution(const cv::Mat& image) {
    cv::Mat half, out;
    cv::resize(image, half, cv::Size(image.cols / 2, image.rows / 2), 0, 0, cv::INTER_AREA);
    cv::resize(half, out, image.size(), 0, 0, cv::INTER_LINEAR);
    return out;
}

// The shipped model, learnt from photos, on faces it never saw: each ORL face of people s31-s40
// against its copy blurred with sigma 1.5 and its copy at half resolution (scaled back up). The
// video worker also builds templates of a track's samples scoring within 20 % of its best while
// the track needs matches: a copy blurred with sigma 3 must fall outside that band.
TEST(FaceQualityFilePhotos, OrlFacesScoreAboveTheirBlurredAndHalfResolutionCopies) {
    const std::string shipped = model_set_test::modelsDir() + "/face_quality.fqm";
    if (!std::ifstream(shipped)) GTEST_SKIP() << "the build made no face-quality model (no face-api demo photos)";
    const qel::FaceQualityModel model = loaded(shipped);
    namespace rc = qel::tools::recognizer_conf;
    const rc::ModelTree tree(model_set_test::modelsDir());
    int above_blurred = 0, above_half = 0, outside_band = 0, faces = 0;
    for (const rc::OrlSample& s : rc::orlSamples(tree, model_set_test::weightsDir() + "/../data/orl-faces", 31, 40)) {
        const auto& keypoints = s.sample.keypoints();
        const cv::Mat image = s.sample.image()->getBGR();
        const float original = model.score(s.sample.image(), keypoints);
        above_blurred += original > model.score(imaget::fromMat(blurred(image), false, true), keypoints);
        above_half += original > model.score(imaget::fromMat(halfResolution(image), false, true), keypoints);
        const float strongly_blurred = model.score(imaget::fromMat(blurred(image, 3.0), false, true), keypoints);
        outside_band += original - strongly_blurred >= 0.2f * std::abs(original);
        ++faces;
    }
    std::printf("of %d ORL faces, above the blurred copy: %d, above the half-resolution copy: %d, 20 %% above the "
                "copy blurred with sigma 3: %d\n",
                faces, above_blurred, above_half, outside_band);
    ASSERT_EQ(faces, 100);
    EXPECT_GE(above_blurred, 95);
    EXPECT_GE(above_half, 95);
    EXPECT_GE(outside_band, 95);
}

}  // namespace
