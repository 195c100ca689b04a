// Liveness over tracked samples: one sample's `addSample` (eye crop, dense flow, homography,
// score, pose buffer) against the bare Farneback flow and least-median-of-squares homography
// on the same crops; the three shape fits of a verdict (30 frames of 470 points) against the
// same steps written plainly with cv::mulTransposed and cv::solve (the relative difference of
// each error reported, and how far the same fits move on tracks changed below float resolution);
// active liveness's per-frame work on a head turn
// (no eye network on such frames).
#include <benchmark/benchmark.h>

#include <string>

#include <opencv2/calib3d.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/video/tracking.hpp>

#include "capturer/capturer_tree.h"
#include "data/context/v2/context.h"
#include "liveness/active_liveness_estimator.h"
#include "liveness/affine_shape_fit.h"
#include "liveness/eye_motion_detector.h"
#include "liveness/liveness_estimator.h"
#include "liveness/liveness_test_support.h"
#include "plain_shape_fit.h"

namespace {

using murn::vultex::LivenessEstimator;
using qel::EyeMotionDetector;

// Two samples of one track on a texture moved by a fraction of a pixel (no eye event), eyes
// 48 px apart.
struct EyeSamples {
    qel::fitter::QelKeyPoints keypoints = liveness_test::fdaAroundEyes({136, 115}, {184, 115});
    std::shared_ptr<imaget::ImageT> a, b;
    EyeSamples() {
        const cv::Mat base = liveness_test::texture(5);
        cv::Mat moved;
        cv::warpAffine(base, moved, cv::Matx23d(1, 0, 0.5, 0, 1, 0.3), base.size(), cv::INTER_LINEAR, cv::BORDER_REFLECT);
        a = liveness_test::image(base);
        b = liveness_test::image(moved);
    }
};

void BM_AddSample(benchmark::State& state) {
    cv::setNumThreads(1);  // OpenCV's flow and homography would use a pool
    const EyeSamples frames;
    const murn::vultex::RawSample samples[2] = {liveness_test::sampleOf(frames.a, frames.keypoints, 1),
                                                liveness_test::sampleOf(frames.b, frames.keypoints, 1)};
    LivenessEstimator estimator;
    estimator.addSample(samples[0]);
    std::size_t i = 1;
    for (auto _ : state) estimator.addSample(samples[i++ % 2]);
    state.counters["events"] = estimator.eyeMotion().eventsCount();
}
BENCHMARK(BM_AddSample)->Unit(benchmark::kMillisecond);

void BM_BareFlowAndHomography(benchmark::State& state) {
    cv::setNumThreads(1);
    const EyeSamples frames;
    const EyeMotionDetector::EyeCrop crops[2] = {EyeMotionDetector::cropEyes(frames.a, frames.keypoints),
                                                 EyeMotionDetector::cropEyes(frames.b, frames.keypoints)};
    std::vector<cv::Point2f> grid, displaced;
    std::size_t i = 0;
    for (auto _ : state) {
        cv::Mat flow;
        cv::calcOpticalFlowFarneback(crops[i % 2].image, crops[(i + 1) % 2].image, flow, 0.5, 3, 15, 3, 5, 1.2, 0);
        grid.clear();
        displaced.clear();
        for (int r = 0; r < flow.rows; ++r)
            for (int c = 0; c < flow.cols; ++c) {
                const cv::Vec2f d = flow.at<cv::Vec2f>(r, c);
                grid.emplace_back(static_cast<float>(c), static_cast<float>(r));
                displaced.emplace_back(c + d[0], r + d[1]);
            }
        benchmark::DoNotOptimize(cv::findHomography(displaced, grid, cv::LMEDS, 3.0, cv::noArray(), 2000, 0.995));
        ++i;
    }
}
BENCHMARK(BM_BareFlowAndHomography)->Unit(benchmark::kMillisecond);

// 30 frames of a rigid 470-point solid turned over yaw +-30 and pitch +-10, 0.5 px noise.
const qel::AffineShapeFit::Data& verdictTracks() {
    static const qel::AffineShapeFit::Data data = [] {
        cv::RNG rng(9);
        std::vector<cv::Point3d> shape;
        for (int i = 0; i < 470; ++i)
            shape.emplace_back(rng.uniform(-60., 60.), rng.uniform(-70., 70.), rng.uniform(-30., 30.));
        qel::AffineShapeFit::Data d;
        for (int f = 0; f < 30; ++f) {
            const liveness_test::Pose pose{30 * std::sin(f * 0.7), 10 * std::cos(f * 0.45), 2 * std::sin(f * 0.3)};
            std::vector<cv::Point2d> frame;
            for (const auto& p : liveness_test::project(shape, pose, 1.2, {320, 240}, 0.5, rng)) frame.emplace_back(p.x, p.y);
            d.push_back(frame);
        }
        return d;
    }();
    return data;
}

// error_3d, error_surface, error_plane in the estimator's order.
template <class Fit>
std::array<float, 3> threeFits(const qel::AffineShapeFit::Data& data) {
    Fit fit;
    return {fit.fitError(data, true, false), fit.fitError(data, false, true), fit.fitError(data, false, false)};
}

void BM_ThreeShapeFits(benchmark::State& state) {
    cv::setNumThreads(1);
    const auto& data = verdictTracks();
    std::array<float, 3> errors{};
    for (auto _ : state) benchmark::DoNotOptimize(errors = threeFits<qel::AffineShapeFit>(data));
    const auto plain = threeFits<vultex_test::PlainShapeFit>(data);
    const char* names[3] = {"3d", "surface", "plane"};
    for (int i = 0; i < 3; ++i)
        state.counters[std::string("rel_diff_") + names[i]] = std::abs(double(errors[i]) - plain[i]) / plain[i];
    // The same fits on the tracks scaled by 1 + 3e-9 in x (far below float resolution): how far
    // rounding alone moves each error.
    qel::AffineShapeFit::Data scaled = data;
    for (auto& frame : scaled)
        for (auto& p : frame) p.x *= 1 + 3e-9;
    const auto moved = threeFits<qel::AffineShapeFit>(scaled);
    for (int i = 0; i < 3; ++i)
        state.counters[std::string("rounding_moves_") + names[i]] = std::abs(double(moved[i]) - errors[i]) / errors[i];
    state.counters["error_3d"] = errors[0];
    state.counters["surface/3d"] = errors[1] / errors[0];
    state.counters["plane/3d"] = errors[2] / errors[0];
}
BENCHMARK(BM_ThreeShapeFits)->Unit(benchmark::kMillisecond);

void BM_ThreeShapeFits_PlainMulTransposedSolve(benchmark::State& state) {
    cv::setNumThreads(1);
    const auto& data = verdictTracks();
    for (auto _ : state) benchmark::DoNotOptimize(threeFits<vultex_test::PlainShapeFit>(data));
}
BENCHMARK(BM_ThreeShapeFits_PlainMulTransposedSolve)->Unit(benchmark::kMillisecond);

void BM_ActiveLivenessTurnFrame(benchmark::State& state) {
    cv::setNumThreads(1);
    using qel::data::context::v2::Context;
    capturer_test::CapturerTree tree;
    tree.copyInstalledConf();
    Context config = Context::createObject();
    config["sdk_path"] = tree.path().string();
    config["eyes_openness_estimator_config"] = std::string("conf/vultex/eyes_openness_v2_estimator.xml");
    config["max_frames_wait"] = 2000000000;
    config["custom_order"] = true;
    config["liveness_order"] = std::vector<int>{murn::vultex::TURN_LEFT};
    murn::vultex::ActiveLivenessEstimator block(config);
    const auto frame = liveness_test::uniformFrame();
    std::vector<murn::vultex::RawSample> samples;
    for (int i = 0; i < 16; ++i)
        samples.push_back(liveness_test::sampleOf(frame, liveness_test::fdaAroundEyes({290, 200}, {350, 200}), 1,
                                                  10 * std::sin(i * 0.4), 3 * std::cos(i * 0.4)));
    Context context = Context::createObject();
    std::size_t i = 0;
    for (auto _ : state) {
        context["raw_sample"] = samples[i++ % samples.size()];
        block.process(context);
    }
    state.counters["verdict"] = context.at("active_liveness_result")
                                    .get<murn::vultex::ActiveLivenessEstimator::ActiveLivenessResult>()
                                    .verdict;
}
BENCHMARK(BM_ActiveLivenessTurnFrame)->Unit(benchmark::kMicrosecond);

}  // namespace
