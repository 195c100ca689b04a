// Liveness benchmarks, one thread each, peers in the same run:
//   - the installed 2D estimator ("the_two") on the T1 photo's face as the default capturer finds
//     it, against OpenCV's dnn running the two published graphs on the same two crops; and the
//     two networks alone (engine's runtime, dnn);
//   - depth liveness by surface fitting on a 640 x 480 map of the face relief (the whole
//     estimate, and its plane and quadric fits against cv::solve with DECOMP_QR on the same
//     systems).
#include <benchmark/benchmark.h>

#include <opencv2/core/utility.hpp>
#include <opencv2/dnn.hpp>

#include "capturer/capturer_tree.h"
#include "config/runtime_settings.h"
#include "cnn/tensor.h"
#include "image/image_builders.h"
#include "image/image_t.h"
#include "liveness/depth_liveness_simple.h"
#include "liveness/installed_2d_face.h"
#include "liveness/liveness_2d_model_v2.h"
#include "liveness/liveness_2d_v2.h"
#include "liveness/liveness_factories.h"
#include "liveness/liveness_model_file.h"
#include "raw_sample/raw_sample.h"
#include "support/depth_scenes.h"

namespace {

using murn::vultex::RawSample;
using qel::Liveness2DModelV2;

// The engine's networks come from the installed model file, and the dnn peers from the published
// ONNX graphs in the shared folder.
const std::string kModels = std::string(VULTEX_BINARY_DIR) + "/share/vultex/models/";
const std::string kMinifasnet = std::string(VULTEX_SHARED_DIR) + "/models/minifasnet/";

// The installed tree, the T1 face and its two crops, made once.
struct TwoD : liveness_test::Installed2DFace {
    // Index 0 is the 2.7 scale and index 1 the 4.0 scale, here and in the networks and peers. The
    // benchmarks use one index for all three, so the orders must stay the same.
    cv::Mat crops[2];
    std::vector<cv::Ptr<qel::cnn::Module>> networks;
    cv::dnn::Net peers[2];

    // The face comes from the base class, which is constructed before this body runs.
    TwoD() {
        const cv::Mat image = face->image()->getBGR();
        // The square is found once from the landmarks and then enlarged per scale; the image size
        // is passed along at both steps.
        const cv::Rect square = murn::vultex::Liveness2DEstimatorV2::faceSquare(face->keypoints().getPoints2d(), image.size());
        const float scales[] = {2.7f, 4.0f};
        for (int n = 0; n < 2; ++n)
            crops[n] = Liveness2DModelV2::networkCrop(image, Liveness2DModelV2::enlargedSquare(square, scales[n], image.size()));
        networks = qel::loadLivenessNetworks(kModels + "liveness_2d_v2.bin", "liveness_2d_v2", {}, 2, 0xb3a7a853,
                                             {3, 80, 80}, 3, 0x2c8e41d7);
        peers[0] = cv::dnn::readNetFromONNX(kMinifasnet + "2.7_80x80_MiniFASNetV2.onnx");
        peers[1] = cv::dnn::readNetFromONNX(kMinifasnet + "4_0_0_80x80_MiniFASNetV1SE.onnx");
    }

    // The first caller pays for loading the networks and graphs, outside its timed loop. The state
    // is shared, so running one benchmark leaves the networks and peers warm for the next.
    static TwoD& shared() {
        static TwoD state;
        return state;
    }
};

void TwoD_Estimate(benchmark::State& state) {
    cv::setNumThreads(1);
    TwoD& s = TwoD::shared();
    for (auto _ : state) benchmark::DoNotOptimize(s.estimator->estimateLiveness(*s.face).score);
}
BENCHMARK(TwoD_Estimate)->Unit(benchmark::kMillisecond);

// The peer of the whole estimate: the same two crops cut and resized, then dnn on both graphs.
void TwoD_DnnOnTheCrops(benchmark::State& state) {
    cv::setNumThreads(1);
    TwoD& s = TwoD::shared();
    // The image and the face square are taken before the loop, so the peer's time holds only the
    // cropping, the blob conversion and the two graphs.
    const cv::Mat image = s.face->image()->getBGR();
    const cv::Rect square = murn::vultex::Liveness2DEstimatorV2::faceSquare(s.face->keypoints().getPoints2d(), image.size());
    for (auto _ : state) {
        float live = 0;
        const float scales[] = {2.7f, 4.0f};
        for (int n = 0; n < 2; ++n) {
            // The crops are cut anew in each iteration, although the shared state already has
            // them, because the estimate being compared also pays for this step.
            const cv::Mat crop =
                Liveness2DModelV2::networkCrop(image, Liveness2DModelV2::enlargedSquare(square, scales[n], image.size()));
            s.peers[n].setInput(cv::dnn::blobFromImage(crop));
            // Output 1 of both graphs is added up, so the value consumed below depends on both
            // runs and neither can be skipped.
            live += s.peers[n].forward().ptr<float>()[1];
        }
        benchmark::DoNotOptimize(live);
    }
}
BENCHMARK(TwoD_DnnOnTheCrops)->Unit(benchmark::kMillisecond);

void TwoD_Network(benchmark::State& state) {
    cv::setNumThreads(1);
    TwoD& s = TwoD::shared();
    // The argument selects the scale and must be 0 or 1, the two values registered below.
    const int n = static_cast<int>(state.range(0));
    qel::cnn::Tensor input, output;
    // The tensor gets its size before its data pointer is used, and it is filled once, so the loop
    // times the forward pass alone.
    input.resize(s.networks[n]->input_size());
    std::copy_n(s.crops[n].ptr<float>(), input.size().total(), input.data());
    for (auto _ : state) {
        s.networks[n]->forward(input, output);
        benchmark::DoNotOptimize(output.data()[1]);
    }
    state.SetLabel(n ? "4.0x network (V1SE)" : "2.7x network (V2)");
}
BENCHMARK(TwoD_Network)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void TwoD_DnnNetwork(benchmark::State& state) {
    cv::setNumThreads(1);
    TwoD& s = TwoD::shared();
    const int n = static_cast<int>(state.range(0));
    // The blob is made outside the loop, in contrast to TwoD_DnnOnTheCrops, so that only setInput
    // and forward are timed.
    const cv::Mat blob = cv::dnn::blobFromImage(s.crops[n]);
    for (auto _ : state) {
        s.peers[n].setInput(blob);
        benchmark::DoNotOptimize(s.peers[n].forward().ptr<float>()[1]);
    }
    state.SetLabel(n ? "4.0x graph (V1SE)" : "2.7x graph (V2)");
}
BENCHMARK(TwoD_DnnNetwork)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Depth: the face relief at 640 x 480 (eyes in the map's own pixels).
struct Depth {
    capturer_test::CapturerTree tree;
    std::unique_ptr<murn::vultex::DepthLivenessEstimatorSimple> estimator;
    murn::vultex::DepthMap map;
    RawSample sample;
    std::vector<murn::vultex::DepthLivenessEstimatorSimple::FacePoint> points;

    Depth() {
        tree.copyInstalledConf();
        auto made = murn::vultex::createDepthLivenessEstimator(tree.confPath("depth_liveness_estimator.xml").c_str(), 0,
                                                               nullptr, nullptr);
        // The concrete class is needed because facePoints is called on it below. The installed
        // configuration must therefore name this kind of estimator.
        estimator.reset(dynamic_cast<murn::vultex::DepthLivenessEstimatorSimple*>(made.release()));
        const cv::Size size(640, 480);
        map.depth = depth_scenes::depthMap(depth_scenes::Surface::kFaceRelief, size, {true, false, false, 7});
        // With both scales at 1, a position in the image is the same position in the depth map.
        // The eyes can then be used unchanged for the sample and for the map.
        map.depth_map_2_image_scale_x = map.depth_map_2_image_scale_y = 1;
        map.horizontal_fov = 60;
        map.vertical_fov = 45;
        map.depth_unit_in_millimeters = 1;
        const auto [left, right] = depth_scenes::eyes(size);
        bool low_size = false;
        // The picture is plain black and only has to match the map's 640 x 480; the relief itself
        // is in the depth map.
        sample = RawSample::create(imaget::fromMat(cv::Mat(size, CV_8UC1, cv::Scalar(0)), false, true),
                                   qel::fitter::QelKeyPoints::fromEyes(left, right),
                                   cv::RotatedRect((left + right) * 0.5f, cv::Size2f(300, 360), 0), 0, 0, low_size, {},
                                   0, 0, 0, 1, 1);
        int n = 0;
        // The points are collected once and kept, so the two fit benchmarks solve for exactly the
        // same data without timing the collection.
        points = estimator->facePoints(map, left, right, n);
    }

    static Depth& shared() {
        static Depth state;
        return state;
    }
};

void Depth_SurfaceFitEstimate(benchmark::State& state) {
    Depth& s = Depth::shared();
    for (auto _ : state) benchmark::DoNotOptimize(s.estimator->estimateLiveness(s.sample, s.map));
    // The point count is put in the label because the size of the systems being fitted depends on
    // it.
    state.SetLabel(std::to_string(s.points.size()) + " face points");
}
BENCHMARK(Depth_SurfaceFitEstimate)->Unit(benchmark::kMillisecond);

// One iteration makes both fits, as one iteration of Depth_FitsByQr does, so the two times compare
// directly.
void Depth_Fits(benchmark::State& state) {
    Depth& s = Depth::shared();
    for (auto _ : state) {
        benchmark::DoNotOptimize(murn::vultex::DepthLivenessEstimatorSimple::planeFitError(s.points));
        benchmark::DoNotOptimize(murn::vultex::DepthLivenessEstimatorSimple::quadricFitError(s.points));
    }
}
BENCHMARK(Depth_Fits)->Unit(benchmark::kMillisecond);

// The peer: the same two systems (built the same way) solved by cv::solve with DECOMP_QR.
void Depth_FitsByQr(benchmark::State& state) {
    Depth& s = Depth::shared();
    const int m = static_cast<int>(s.points.size());
    for (auto _ : state) {
        // Three unknowns give the plane and six the quadric. Building each matrix is inside the
        // timing along with solving it.
        for (const int n : {3, 6}) {
            cv::Mat a(m, n, CV_32F), b(m, 1, CV_32F), x;
            for (int i = 0; i < m; ++i) {
                const auto& p = s.points[static_cast<std::size_t>(i)];
                float* row = a.ptr<float>(i);
                // The terms are ordered so that the first three alone are the plane. For x = 2 and
                // y = 3 they are 1, 2, 3, 6, 4, 9: the plane's row takes 1, 2, 3 and the quadric's
                // takes all six.
                const float terms[6] = {1, p.x, p.y, p.x * p.y, p.x * p.x, p.y * p.y};
                std::copy_n(terms, n, row);
                b.at<float>(i) = p.depth;
            }
            // There are far more equations than unknowns, so this is a least-squares solution,
            // which QR gives without forming the normal equations. It needs at least n points.
            cv::solve(a, b, x, cv::DECOMP_QR);
            const cv::Mat r = a * x - b;
            // The root mean square of the residuals: for two points with residuals 3 and 4 it is
            // sqrt(25 / 2), about 3.54.
            benchmark::DoNotOptimize(std::sqrt(r.dot(r) / m));
        }
    }
}
BENCHMARK(Depth_FitsByQr)->Unit(benchmark::kMillisecond);

}  // namespace
