// Greedy suppression of 6000 proposal-like boxes: ours against OpenCV's NMSBoxes on the
// same boxes, scores and thresholds.
#include "detector/mask_rcnn/box_operations.h"

#include <benchmark/benchmark.h>
#include <opencv2/dnn.hpp>

#include <random>

namespace {

// Compares two greedy suppression routines on one random set of scored boxes, built once and
// shared through a static. Each box is stored twice, as the engine's type and as a cv::Rect2d with
// the same numbers, so building the second form stays outside the timed loops.
constexpr int kBoxes = 6000;
constexpr float kIou = 0.7f;

struct Proposals {
    std::vector<qel::processing::Box> boxes;
    std::vector<cv::Rect2d> rects;
    std::vector<float> scores;
    Proposals() {
        // The fixed seed makes the generator repeat the same sequence in each run of the program.
        std::mt19937 random(3);
        std::uniform_real_distribution<float> unit(0.0f, 1.0f);
        for (int i = 0; i < kBoxes; ++i) {
            const float size = 0.02f + 0.2f * unit(random);
            // Widths fall between 0.02 and 0.22 and heights within 20 % of the width; x stays
            // below 1 - size, which keeps the right edge within 1.
            boxes.emplace_back(unit(random) * (1 - size), unit(random) * (1 - size), size, size * (0.8f + 0.4f * unit(random)));
            rects.emplace_back(boxes.back().x, boxes.back().y, boxes.back().width, boxes.back().height);
            scores.push_back(unit(random));
        }
    }
};

const Proposals& proposals() {
    static const Proposals p;
    return p;
}

void Ours(benchmark::State& state) {
    const Proposals& p = proposals();
    for (auto _ : state) benchmark::DoNotOptimize(qel::processing::nonMaxSuppression(p.boxes, p.scores, kBoxes, kIou, 0.0f));
}

void OpenCvNmsBoxes(benchmark::State& state) {
    const Proposals& p = proposals();
    std::vector<int> kept;
    for (auto _ : state) {
        cv::dnn::NMSBoxes(p.rects, p.scores, 0.0f, kIou, kept);
        benchmark::DoNotOptimize(kept.data());
    }
}

BENCHMARK(Ours)->Unit(benchmark::kMicrosecond);
BENCHMARK(OpenCvNmsBoxes)->Unit(benchmark::kMicrosecond);

}  // namespace
