// The face quality model: its file checks, the Mahalanobis score against the descriptor,
// sparse models and the landmark layouts it scores.
#include <gtest/gtest.h>

#include <climits>
#include <fstream>
#include <set>

#include <opencv2/imgproc.hpp>

#include "estimators/quality/face_quality_model.h"
#include "image/image_builders.h"
#include "face_quality_model_file.h"
#include "quality_test_support.h"
#include "support/byte_writer.h"
#include "support/engine_error.h"

namespace {

using qel::FaceQualityModel;
using qel::fitter::QelKeyPoints;
using vultex_test::EngineError;
using vultex_test::errorOf;
using namespace quality_test;

// Goes through a real file on disk, so the tests exercise the same reader as any stored model. An
// exception from the reader leaves the caller without a model, which is why the tests of refused
// files call load on a model of their own.
FaceQualityModel load(const ModelFile& file) {
    FaceQualityModel model;
    std::ifstream in(file.write(), std::ios::binary);
    model.load(in);
    return model;
}

// The two inputs that both descriptorCells and the model's score take. The points are already in
// the scored layout, not the raw mesh.
struct Scene {
    std::shared_ptr<imaget::ImageT> image;
    QelKeyPoints fda;
};

// Cells of a scene's descriptor.
std::vector<cv::Mat> cells(const Scene& scene, const Geometry& geometry = {}) {
    return descriptorCells(scene.image, scene.fda, geometry);
}

const Scene& portraitScene() {
    // Built once, on the first call, so the mesh is sampled a single time for the tests that use
    // this scene, and the returned reference stays valid for the whole run.
    static const Scene scene = [] {
        const Face face = portrait();
        const QelKeyPoints mesh = MeshCapturer::shared().sample(face)->keypoints();
        Scene s{imaget::fromMat(face.bgr, false, true), {}};
        // Called for its output argument: it fills the empty points of the scene with the set
        // picked from the mesh.
        FaceQualityModel::layoutOf(mesh, s.fda);
        return s;
    }();
    return scene;
}

TEST(FaceQualityScore, OwnDescriptorScoresZeroAndAPerturbedFaceMinusItsSquaredDistance) {
    const Scene& scene = portraitScene();
    ModelFile file;
    // With the identity as inverse covariance, an area's score is just minus the squared Euclidean
    // distance between the cell and the mean.
    for (const cv::Mat& cell : cells(scene)) file.areas.push_back({cell, cv::Mat::eye(cell.cols, cell.cols, CV_32F)});
    const FaceQualityModel model = load(file);
    // Exact equality holds because each difference is exactly zero, provided that the descriptor
    // comes out bit for bit the same on both computations.
    EXPECT_EQ(model.score(scene.image, scene.fda), 0.0f);

    cv::Mat photo = portrait().bgr;
    cv::GaussianBlur(photo, photo, cv::Size(), 1.5);
    // The landmarks are those of the sharp photo, so the distance comes from the changed pixels
    // alone and not from moved points.
    const Scene blurred{imaget::fromMat(photo, false, true), scene.fda};
    const std::vector<cv::Mat> own = cells(scene), other = cells(blurred);
    double expected = 0;
    for (std::size_t i = 0; i < own.size(); ++i) expected -= cv::norm(other[i], own[i], cv::NORM_L2SQR);
    // Makes sure that the blur really changed the descriptor. With a distance near zero the
    // relative tolerance below would shrink to nothing and the comparison would say little.
    EXPECT_LT(expected, -1.0);
    EXPECT_NEAR(model.score(blurred.image, blurred.fda), expected, 1e-4 * std::abs(expected));

    // One area alone, with a full symmetric matrix: -(d^T M d).
    const cv::Mat x = (cv::Mat_<float>(1, 3) << 1, 2, 3), mean = (cv::Mat_<float>(1, 3) << 0.5f, 2, 1);
    // Here d = (0.5, 0, 2), so d M d^T = 2 * 0.25 + 2 * (0.5 * 1 * 2) + 4 * 4 = 18.5 and the score
    // is -18.5. The off-diagonal 1 has to count twice, once for each triangle.
    const cv::Mat m = (cv::Mat_<float>(3, 3) << 2, 0.5f, 1, 0.5f, 3, -1, 1, -1, 4);
    const FaceQualityModel::AreaGaussian area{mean, m};
    const cv::Mat d = x - mean;
    EXPECT_FLOAT_EQ(area.score(x), -static_cast<float>(cv::Mat(d * m * d.t()).at<float>(0)));
    // A histogram-sized area (59 bins), only its lower triangle stored, against double precision.
    cv::RNG rng(5);
    cv::Mat a(59, 59, CV_64F), dd(1, 59, CV_64F);
    rng.fill(a, cv::RNG::UNIFORM, -1, 1);
    rng.fill(dd, cv::RNG::UNIFORM, -2, 2);
    // A product with its own transpose plus the identity is symmetric and positive definite, so
    // the reference is above zero and can scale the tolerance.
    const cv::Mat full = a * a.t() + cv::Mat::eye(59, 59, CV_64F);
    cv::Mat lower;
    full.convertTo(lower, CV_32F);
    // Fills everything right of the diagonal with a huge value: if the score read any of the upper
    // triangle, the result would be far outside the tolerance.
    for (int i = 0; i < 59; ++i) lower.row(i).colRange(i + 1, 59).setTo(1e6);
    cv::Mat big_mean, big_x;
    dd.convertTo(big_x, CV_32F);
    // A zero mean makes the data itself the difference, so the reference can use dd directly.
    big_mean = cv::Mat::zeros(1, 59, CV_32F);
    const double reference = cv::Mat(dd * full * dd.t()).at<double>(0);
    const FaceQualityModel::AreaGaussian histogram_area{big_mean, lower};
    EXPECT_NEAR(histogram_area.score(big_x), -reference, 1e-5 * reference);
    EXPECT_EQ(errorOf([&] { area.score(cv::Mat::zeros(1, 4, CV_32F)); }),
              (EngineError{0, "Assertion 'data.rows == 1 && data.cols == n' failed, error code: 0x00000000."}));
}

TEST(FaceQualityScore, SeveralFacesAtOnceScoreExactlyAsEachAlone) {
    // Random symmetric positive matrices over the portrait's cells; the faces: the portrait, its
    // blurred and darkened copies and the portrait moved by a few pixels.
    const Scene& scene = portraitScene();
    cv::RNG rng(11);
    ModelFile file;
    for (const cv::Mat& cell : cells(scene)) {
        cv::Mat a(cell.cols, cell.cols, CV_32F), mean(1, cell.cols, CV_32F);
        rng.fill(a, cv::RNG::UNIFORM, -1, 1);
        rng.fill(mean, cv::RNG::UNIFORM, 0, 0.3);
        file.areas.push_back({mean, cv::Mat(a * a.t() + cv::Mat::eye(cell.cols, cell.cols, CV_32F))});
    }
    const FaceQualityModel model = load(file);
    cv::Mat blurred, dark;
    cv::GaussianBlur(portrait().bgr, blurred, cv::Size(), 2.0);
    portrait().bgr.convertTo(dark, -1, 0.5);
    QelKeyPoints moved = scene.fda;
    // The comma keeps both changes in the loop body, so each point moves 3 to the right and 2 up.
    for (auto& p : moved.points) p.x += 3, p.y -= 2;
    // The first three faces share landmarks and differ in their pixels; the first and the last
    // share the image and differ in landmarks. A batch that mixed up either input between faces
    // would therefore give a wrong score.
    const std::vector<std::shared_ptr<imaget::ImageT>> images{scene.image, imaget::fromMat(blurred, false, true),
                                                              imaget::fromMat(dark, false, true), scene.image};
    const std::vector<QelKeyPoints> landmarks{scene.fda, scene.fda, scene.fda, moved};
    const std::vector<float> together = model.score(images, landmarks);
    ASSERT_EQ(together.size(), 4u);
    std::set<float> distinct;
    for (std::size_t f = 0; f < images.size(); ++f) {
        // Compared without a tolerance: scoring in a batch must do the same float arithmetic as
        // scoring one face.
        EXPECT_EQ(together[f], model.score(images[f], landmarks[f])) << f;
        distinct.insert(together[f]);
    }
    // Four different scores show that the comparison above could have caught swapped or repeated
    // results.
    EXPECT_EQ(distinct.size(), 4u);
    EXPECT_TRUE(model.score(std::vector<std::shared_ptr<imaget::ImageT>>{}, {}).empty());
    // Four images with a single set of landmarks are an error, whereas two empty lists just give
    // an empty result.
    EXPECT_EQ(errorOf([&] { model.score(images, {scene.fda}); }).code, 0x2b5e71d4u);
}

TEST(FaceQualityScore, SparseModelsNeedOneAreaPerStep) {
    // 18 landmarks x 2 scales x 2 x 2 cells = 144 cells; every second one modelled: 72 areas.
    const Scene& scene = portraitScene();
    const Geometry geometry{2, -1, 1};
    const std::vector<cv::Mat> all = cells(scene, geometry);
    ASSERT_EQ(all.size(), 144u);
    for (const int count : {71, 72, 73}) {
        ModelFile file{2, geometry, {}};
        for (int i = 0; i < count; ++i) {
            // Area i is taken from cell 2i, the one that a step of 2 pairs with it, so a zero
            // score also proves the pairing. The modulo matters only for the 73rd area, where 2 *
            // 72 = 144 wraps to cell 0 instead of running past the end.
            const cv::Mat& cell = all[std::size_t(2 * i) % all.size()];
            file.areas.push_back({cell, cv::Mat::eye(cell.cols, cell.cols, CV_32F)});
        }
        const FaceQualityModel model = load(file);  // loads whatever the count
        if (count == 72) {
            // The step fits here: 144 cells / 2 = 72 areas. One area fewer or more is refused, and
            // only when scoring, because the file alone does not tell how many cells a face will
            // give.
            EXPECT_EQ(model.score(scene.image, scene.fda), 0.0f);
        } else {
            EXPECT_EQ(errorOf([&] { model.score(scene.image, scene.fda); }),
                      (EngineError{0, "Assertion 'descs.size() / _sparse_k == _distributions.size()' failed, error code: 0x00000000."}))
                << count;
        }
    }
    EXPECT_EQ(errorOf([] { FaceQualityModel().score(portraitScene().image, portraitScene().fda); }),
              (EngineError{0, "Assertion '!empty()' failed, error code: 0x00000000."}));
}

TEST(FaceQualityLoad, RefusedFiles) {
    const cv::Mat mean = cv::Mat::zeros(1, 3, CV_32F), eye = cv::Mat::eye(3, 3, CV_32F);
    // Starts from a valid dense file with two areas and applies one change, so a refusal can be
    // put down to that change.
    const auto with = [&](std::function<void(ModelFile&)> change) {
        ModelFile file{0, {}, {{mean, eye}, {mean, eye}}};
        change(file);
        return file;
    };
    struct Case {
        const char* what;
        ModelFile file;
        EngineError error;
    } cases[] = {
        {"sparse step 0", with([](ModelFile& f) { f.sparse_k = -5; }), {0x1f6a3c01, ""}},
        {"doubles", with([&](ModelFile& f) { cv::Mat d; eye.convertTo(d, CV_64F); f.areas[1].second = d; }), {0x2e7b4d12, ""}},
        {"mean of two rows", with([&](ModelFile& f) { f.areas[0] = {cv::Mat::zeros(2, 3, CV_32F), eye}; }), {0x3d8c5e23, ""}},
        {"empty mean", with([&](ModelFile& f) { f.areas[0] = {cv::Mat(), eye}; }), {0x3d8c5e23, ""}},
        {"covariance 3 x 4", with([&](ModelFile& f) { f.areas[0].second = cv::Mat::zeros(3, 4, CV_32F); }), {0x4c9d6f34, ""}},
        {"count beyond the file", with([](ModelFile& f) { f.count = 1000000; }), {0, ""}},
        {"negative count", with([](ModelFile& f) { f.count = -1; }), {0x5bae7045, ""}},
        {"dense end label of a sparse file", with([](ModelFile& f) { f.sparse_k = 1; f.end_label = 0x25c82f78; }),
         {0, "Assertion 'qel::utils::binaryio::loadIntBin(file) == 0xd4c14b24' failed, error code: 0x00000000."}},
        {"sparse end label of a dense file", with([](ModelFile& f) { f.end_label = int(0xd4c14b24u); }),
         {0, "Assertion 'qel::utils::binaryio::loadIntBin(file) == 0x25c82f78' failed, error code: 0x00000000."}},
    };
    for (const Case& c : cases) {
        FaceQualityModel model;
        std::ifstream in(c.file.write(), std::ios::binary);
        const EngineError error = errorOf([&] { model.load(in); });
        // Code 0 with an empty message marks a case where only the fact of an error is checked,
        // not its text.
        if (c.error.code == 0 && c.error.message.empty()) {
            EXPECT_TRUE(error.raised) << c.what;  // the reader's own bound
        } else {
            EXPECT_EQ(error, c.error) << c.what;
        }
        // Also holds for the wrong end labels, which come after both areas in the file, so areas
        // read before a failure must not show up in the model.
        EXPECT_TRUE(model.empty()) << c.what;
    }
    vultex_test::Bytes bad;
    bad.u32(0x12345678u);
    const std::string path = test_support::uniqueTempPath("bad.fqm");
    vultex_test::writeFile(path, bad.data);
    std::ifstream in(path, std::ios::binary);
    FaceQualityModel model;
    EXPECT_EQ(errorOf([&] { model.load(in); }),
              (EngineError{0, "Assertion 'start_label == 0x8e6ad96a || start_label == 0x14e2e7dd' failed, error code: 0x00000000."}));
    // A refused file leaves a loaded model as it was.
    std::ifstream good(with([](ModelFile&) {}).write(), std::ios::binary);
    model.load(good);
    std::ifstream refused(with([](ModelFile& f) { f.count = -1; }).write(), std::ios::binary);
    EXPECT_FALSE(errorOf([&] { model.load(refused); }).message.empty());
    // The model keeps the two areas of the good file, although the refused one failed after its
    // header had been read.
    EXPECT_EQ(model.distributions().size(), 2u);
}

TEST(FaceQualityLayouts, SetsByPointCount) {
    const QelKeyPoints mesh = MeshCapturer::shared().sample(portrait())->keypoints();
    QelKeyPoints scored;
    EXPECT_EQ(FaceQualityModel::layoutOf(mesh, scored), FaceQualityModel::Layout::kFda);
    ASSERT_EQ(scored.points.size(), 21u);
    // Entry i is the mesh index of scored point i. The largest is 469, so the mesh must have at
    // least 470 points.
    const int table[21] = {70, 105, 107, 300, 334, 336, 33, 468, 133, 263, 469, 362, 93, 218, 1, 294, 361, 73, 14, 308, 152};
    for (int i = 0; i < 21; ++i) {
        EXPECT_EQ(scored.points[i].toPoint2f(), mesh.points[table[i]].toPoint2f()) << i;
        EXPECT_EQ(scored.points[i].visibility_score, 1.0f);
    }
    EXPECT_EQ(scored.points_source, QelKeyPoints::PS_FDA);

    std::vector<cv::Point2d> points;
    // Point i is (i, 2i), so a coordinate gives away the index it came from. Below, x = 70 at the
    // front and y = 200 at the back mean that points 70 to 100 were taken, which is 31 points.
    for (int i = 0; i < 101; ++i) points.emplace_back(i, 2 * i);
    QelKeyPoints set101;
    for (const auto& p : points) set101.points.push_back({-1, p.x, p.y, 0, 1});
    EXPECT_EQ(FaceQualityModel::layoutOf(set101, scored), FaceQualityModel::Layout::kLbf);
    // The same output object held 21 points before, so this size also shows that layoutOf replaces
    // the old points and does not append to them.
    ASSERT_EQ(scored.points.size(), 31u);
    EXPECT_EQ(scored.points.front().x, 70.0);
    EXPECT_EQ(scored.points.back().y, 200.0);

    QelKeyPoints set47 = QelKeyPoints::fromEsrPoints(std::vector<cv::Point2d>(points.begin(), points.begin() + 47));
    EXPECT_EQ(FaceQualityModel::layoutOf(set47, scored), FaceQualityModel::Layout::kEsr);
    QelKeyPoints set31 = QelKeyPoints::fromLbf29Points(std::vector<cv::Point2d>(points.begin(), points.begin() + 31));
    EXPECT_EQ(FaceQualityModel::layoutOf(set31, scored), FaceQualityModel::Layout::kLbf);

    for (const int count : {68, 70, 0, 2}) {
        QelKeyPoints other;
        for (int i = 0; i < count; ++i) other.points.push_back({-1, double(i), 0, 0, 1});
        EXPECT_EQ(errorOf([&] { FaceQualityModel::layoutOf(other, scored); }),
                  (EngineError{0x39994f86, "Error 'FaceQualityEstimator::estimateQuality: wrong landmarks set in sample', error code: 0x39994f86."}))
            << count;
    }
}

}  // namespace
