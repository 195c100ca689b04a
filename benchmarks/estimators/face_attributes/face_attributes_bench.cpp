// Face attributes: one maximum-flow pass of the background segmentation on a crop-sized grid
// against Boost Graph's two-tree maximum flow on the same capacities (same flow checked); the
// whole estimates of each model on the portrait, and the iris model on a sample without iris
// points against the bare iris fit it runs.
#include <benchmark/benchmark.h>

#include <random>

#include <opencv2/imgproc.hpp>

#include "estimators/face_attributes/background_uniform.h"
#include "estimators/face_attributes/eye_openness.h"
#include "estimators/face_attributes/face_mask.h"
#include "estimators/face_attributes/grid_max_flow.h"
#include "estimators/quality/quality_test_support.h"
#include "fitter/iris_fitter.h"
#include "image/image_t.h"
#include "support/boost_grid_flow.h"

namespace {

using qel::faceattributes::GridMaxFlow;

// A 164 x 205 scene like a cut crop: a head close to the colour of a noisy wall, seeds as the cues draw
// them (background discs on the sides, an object ring), capacities as the segmentation sets them.
const vultex_test::GridCapacities& cropGraph() {
    static const vultex_test::GridCapacities graph = [] {
        cv::Mat image(164, 205, CV_8UC3, cv::Scalar(180, 190, 200));
        cv::Mat noise(image.size(), CV_8UC3);
        cv::randn(noise, 0, 3);
        image += noise;
        cv::ellipse(image, {102, 100}, {55, 75}, 0, 0, 360, cv::Scalar(185, 185, 205), cv::FILLED);
        cv::Mat cues = cv::Mat::zeros(image.size(), CV_8UC1);
        for (int x = 0; x < image.cols; x += 10)
            for (int y = 0; y < image.rows; y += 10)
                if (x < 35 || x >= 170) cv::circle(cues, {x, y}, 5, cv::Scalar(1), cv::FILLED);
        cv::ellipse(cues, {102, 100}, {50, 70}, 0, 0, 360, cv::Scalar(2), 5);
        return vultex_test::segmentationCapacities(image, cues, cv::Mat(), 2);
    }();
    return graph;
}

std::int64_t oursFlow(const vultex_test::GridCapacities& g) {
    GridMaxFlow flow(g.rows, g.cols);
    vultex_test::loadGrid(flow, g);
    return flow.maxFlow();
}

void BM_MaxFlowPass_Ours(benchmark::State& state) {
    const auto& g = cropGraph();
    for (auto _ : state) benchmark::DoNotOptimize(oursFlow(g));
    state.counters["flow"] = static_cast<double>(oursFlow(g));
}
BENCHMARK(BM_MaxFlowPass_Ours)->Unit(benchmark::kMicrosecond);

void BM_MaxFlowPass_BoostGraph(benchmark::State& state) {
    const auto& g = cropGraph();
    long flow = 0;
    for (auto _ : state) {
        vultex_test::BoostGridFlow peer(g);
        flow = peer.maxFlow();
        benchmark::DoNotOptimize(flow);
    }
    if (flow != oursFlow(g)) return state.SkipWithError("the flows differ");
    vultex_test::BoostGridFlow peer(g);
    peer.maxFlow();
    const std::vector<bool> reachable = peer.sinkReachable();
    GridMaxFlow ours(g.rows, g.cols);
    vultex_test::loadGrid(ours, g);
    ours.maxFlow();
    for (int r = 0; r < g.rows; ++r)
        for (int c = 0; c < g.cols; ++c)
            if (ours.reachesSink(r, c) != reachable[static_cast<std::size_t>(r) * g.cols + c])
                return state.SkipWithError("the cuts differ");
    state.counters["flow"] = static_cast<double>(flow);
}
BENCHMARK(BM_MaxFlowPass_BoostGraph)->Unit(benchmark::kMicrosecond);

void BM_BackgroundEstimate(benchmark::State& state) {
    cv::Mat image(480, 640, CV_8UC3, cv::Scalar(200, 200, 200));
    cv::ellipse(image, {320, 260}, {90, 120}, 0, 0, 360, cv::Scalar(60, 70, 90), cv::FILLED);
    qel::fitter::QelKeyPoints head;
    std::vector<qel::fitter::QelKeyPoints::Point> points;
    for (int i = 0; i < 36; ++i) points.push_back({-1, 320 + 90 * std::cos(i * CV_PI / 18), 260 + 120 * std::sin(i * CV_PI / 18), 0, -1.f});
    head.setPoints(points);
    qel::faceattributes::BackgroundUniform model;
    bool verdict = false;
    float score = 0;
    for (auto _ : state) model.estimate(image, head, verdict, score, 0.1f);
}
BENCHMARK(BM_BackgroundEstimate)->Unit(benchmark::kMicrosecond);

// The models on the portrait's sample of the mesh capturer, with the build tree's model set.
const murn::vultex::RawSample& portraitSample() {
    static const std::unique_ptr<murn::vultex::RawSample> sample =
        quality_test::MeshCapturer::shared().sample(quality_test::portrait());
    return *sample;
}

const std::string kModels = VULTEX_BINARY_DIR "/share/vultex/models/";

void BM_MaskEstimate(benchmark::State& state) {
    const auto& sample = portraitSample();
    qel::faceattributes::FaceMask model(kModels + "face_mask.bin", "masked_face", {});
    const cv::Mat bgr = sample.image()->getBGR();
    bool verdict = false;
    float score = 0;
    for (auto _ : state) model.estimate(bgr, sample.keypoints(), verdict, score, 0.5f);
    state.counters["score"] = score;
}
BENCHMARK(BM_MaskEstimate)->Unit(benchmark::kMicrosecond);

void BM_EyesNetworkEstimate(benchmark::State& state) {
    const auto& sample = portraitSample();
    qel::faceattributes::EyeOpennessCNN model(kModels + "eyes_openness_v2.bin", "eyes_openness_v2", {});
    bool l = false, r = false;
    float ls = 0, rs = 0;
    for (auto _ : state) model.estimateEyesByImage(sample.image(), sample.keypoints(), l, r, ls, rs, 0.5f);
    state.counters["left"] = ls;
}
BENCHMARK(BM_EyesNetworkEstimate)->Unit(benchmark::kMicrosecond);

// The iris model on a sample without iris points (it fits them) against the bare iris fit.
void BM_EyesIrisEstimateWithoutIrisPoints(benchmark::State& state) {
    const auto& sample = portraitSample();
    qel::faceattributes::EyeOpenness model(kModels + "fitter_iris.bin", {});
    bool l = false, r = false;
    float ls = 0, rs = 0;
    for (auto _ : state)
        model.estimateEyesByIris({}, sample.image(), sample.rrect(), sample.keypoints(), l, r, ls, rs, 0, 0.4f);
    state.counters["left"] = ls;
}
BENCHMARK(BM_EyesIrisEstimateWithoutIrisPoints)->Unit(benchmark::kMicrosecond);

void BM_BareIrisFit(benchmark::State& state) {
    const auto& sample = portraitSample();
    qel::fitter::IrisFitter fitter(2, kModels + "fitter_iris.bin", {}, false);
    for (auto _ : state) benchmark::DoNotOptimize(fitter.fit(sample.image(), sample.rrect(), sample.keypoints(), 0));
}
BENCHMARK(BM_BareIrisFit)->Unit(benchmark::kMicrosecond);

void BM_BackgroundEstimatePortrait(benchmark::State& state) {
    const auto& sample = portraitSample();
    qel::faceattributes::BackgroundUniform model;
    const cv::Mat bgr = sample.image()->getBGR();
    bool verdict = false;
    float score = 0;
    for (auto _ : state) model.estimate(bgr, sample.keypoints(), verdict, score, 0.1f);
    state.counters["score"] = score;
}
BENCHMARK(BM_BackgroundEstimatePortrait)->Unit(benchmark::kMicrosecond);

}  // namespace
