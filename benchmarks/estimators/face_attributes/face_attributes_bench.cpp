// Face attributes: one maximum-flow pass of the background segmentation on a crop-sized grid
// against Boost Graph's two-tree maximum flow on the same capacities (same flow checked), and
// the whole background estimate.
#include <benchmark/benchmark.h>

#include <random>

#include <opencv2/imgproc.hpp>

#include "estimators/face_attributes/background_uniform.h"
#include "estimators/face_attributes/grid_max_flow.h"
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
    if (flow != oursFlow(g)) state.SkipWithError("the flows differ");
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

}  // namespace
