// The ESR fit with a realistically sized test-written database (47 landmarks, 10 stages of 100
// ferns of depth 5) on the gray portrait's face, with its POSIT head pose; and the POSIT pose
// beside cv::solvePnP (iterative) on the same points.
#include <benchmark/benchmark.h>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "fitter/esr/esr_fitter.h"
#include "fitter/esr/posit_pose_estimator.h"
#include "fitter/photo_marks.h"
#include "image/image_builders.h"
#include "image/image_test_data.h"
#include "support/esr_database_writer.h"

namespace {

namespace writer = vultex_test::esr;

// Focal length in pixels, shared by the projected points, the timed fit and both pose solvers. The
// solvers can recover the pose behind the points only if they get the focal length the points were
// made with.
constexpr double kFocal = 800;

struct Setup {
    std::string path;
    writer::Database database;
    std::shared_ptr<imaget::ImageT> image;
    cv::RotatedRect face;
    cv::Mat model;                         // N x 4 homogeneous pose model points
    std::vector<cv::Point2f> projection;   // the model seen turned and 400 mm away
    cv::Point2d centre;
};

// Built on the first call and shared by later ones. Each benchmark calls it before its timing
// loop, so the database file is on disk before a fitter opens it by path.
const Setup& setup() {
    static const Setup s = [] {
        cv::setNumThreads(1);
        Setup s;
        // 10 stages of 10 groups of 10 ferns, 400 sample positions per stage.
        s.database = writer::esrDatabase({10, 10, 10, 5, 47, 6, 400, 100}, 2024, 0.3f);
        s.path = "/tmp/bench_esr_database.bin";
        vultex_test::writeFile(s.path, writer::bytesOf(s.database));
        s.image = imaget::fromMat(cv::imread(image_test::sharedPath("data/photos/portrait.jpg"), cv::IMREAD_GRAYSCALE), false, true);
        const cv::Rect2f box(fitter_test::kPortraitFace.box);
        s.face = cv::RotatedRect((box.tl() + box.br()) / 2, box.size(), 0);
        s.centre = cv::Point2d(s.image->cols / 2.0, s.image->rows / 2.0);
        // Filling with 1 sets the fourth, homogeneous column; the loop below overwrites the first
        // three.
        s.model = cv::Mat(static_cast<int>(s.database.model_points.size()), 4, CV_32F, cv::Scalar(1));
        for (int i = 0; i < s.model.rows; ++i) {
            s.model.at<float>(i, 0) = s.database.model_points[i].x;
            s.model.at<float>(i, 1) = s.database.model_points[i].y;
            s.model.at<float>(i, 2) = s.database.model_points[i].z;
        }
        const cv::Matx33d camera(kFocal, 0, s.centre.x, 0, kFocal, s.centre.y, 0, 0, 1);
        // The model is rotated first and then shifted, so its origin lands 800 * 15 / 400 = 30
        // pixels right of the centre and 800 * 10 / 400 = 20 pixels above it.
        cv::projectPoints(s.database.model_points, cv::Vec3d(0.2, -0.3, 0.1), cv::Vec3d(15, -10, 400), camera, cv::noArray(),
                          s.projection);
        return s;
    }();
    return s;
}

void BM_EsrFit(benchmark::State& state) {
    const Setup& s = setup();
    // Constructed ahead of the loop, so the cost of setting up the fitter from the file stays out
    // of the timing.
    qel::fitter::EsrFitter fitter(s.path);
    for (auto _ : state) benchmark::DoNotOptimize(fitter.fit(s.image, s.face, static_cast<float>(kFocal)));
}
BENCHMARK(BM_EsrFit)->Unit(benchmark::kMicrosecond);

void BM_EsrPosit(benchmark::State& state) {
    const Setup& s = setup();
    const qel::fitter::PositPoseEstimator estimator(s.model);
    for (auto _ : state) benchmark::DoNotOptimize(estimator.estimate(s.projection, kFocal, s.centre));
}
BENCHMARK(BM_EsrPosit)->Unit(benchmark::kMicrosecond);

void BM_SolvePnPIterative(benchmark::State& state) {
    const Setup& s = setup();
    const cv::Matx33d camera(kFocal, 0, s.centre.x, 0, kFocal, s.centre.y, 0, 0, 1);
    cv::Vec3d rvec;
    cv::Vec3d tvec;
    for (auto _ : state) {
        // With the extrinsic guess off, rvec and tvec are outputs only: each round solves from
        // scratch instead of starting at the last round's pose, which would leave it almost
        // nothing to do.
        cv::solvePnP(s.database.model_points, s.projection, camera, cv::noArray(), rvec, tvec, false, cv::SOLVEPNP_ITERATIVE);
        benchmark::DoNotOptimize(tvec);
    }
}
BENCHMARK(BM_SolvePnPIterative)->Unit(benchmark::kMicrosecond);

}  // namespace
