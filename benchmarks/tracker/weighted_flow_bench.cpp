// The weighted pyramidal flow (cone weights, its own pyramids) against OpenCV's pyramidal
// Lucas-Kanade flow on one thread: 500 corners of basketball1/2 (opencv-doc), window 13,
// three levels.
#include <benchmark/benchmark.h>

#include <opencv2/features2d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/video/tracking.hpp>

#include "support/opencv_examples.h"
#include "tracker/weighted_optical_flow.h"

namespace {

struct Sequence {
    cv::Mat prev, next;
    std::vector<cv::Point2f> points;
};

// Loads the images and picks the corners once, on the first call, so both benchmarks follow the
// same points. Returns null when there is no first image, which callers must check before use.
const Sequence* sequence() {
    static const Sequence loaded = [] {
        Sequence s;
        const std::string first = vultex_test::opencvExample("basketball1.png");
        const std::string second = vultex_test::opencvExample("basketball2.png");
        if (first.empty() || second.empty()) return s;
        s.prev = cv::imread(first, cv::IMREAD_GRAYSCALE);
        s.next = cv::imread(second, cv::IMREAD_GRAYSCALE);
        std::vector<cv::KeyPoint> keypoints;
        cv::FAST(s.prev, keypoints, 10);
        cv::KeyPointsFilter::retainBest(keypoints, 500);
        cv::KeyPoint::convert(keypoints, s.points);
        // retainBest can keep more than 500 keypoints when several tie with the weakest one kept,
        // so the list is cut here. Taking the minimum keeps a shorter list from being padded with
        // (0, 0) points.
        s.points.resize(std::min<std::size_t>(s.points.size(), 500));
        return s;
    }();
    return loaded.prev.empty() ? nullptr : &loaded;
}

const cv::Size kWindow(13, 13);
// OpenCV reads this as the zero-based index of the top pyramid level, so 3 allows the full-size
// image and up to three halvings of it.
constexpr int kLevels = 3;

// Times one flow function on the shared sequence. The output vectors live outside the loop, so
// their memory can be reused from one iteration to the next.
template <typename Flow>
void run(benchmark::State& state, Flow flow) {
    const Sequence* s = sequence();
    if (!s) {
        state.SkipWithError("basketball1/2.png of opencv-doc not found (VULTEX_OPENCV_EXAMPLES)");
        return;
    }
    // This setting holds for the whole process, not just for this benchmark.
    cv::setNumThreads(1);
    std::vector<cv::Point2f> next;
    std::vector<uchar> status;
    std::vector<float> err;
    for (auto _ : state) {
        flow(*s, next, status, err);
        benchmark::DoNotOptimize(next.data());
    }
    // One item is one tracked point, so the reported rate is points per second and not image pairs
    // per second.
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(s->points.size()));
}

void BM_WeightedFlowCone(benchmark::State& state) {
    run(state, [](const Sequence& s, auto& next, auto& status, auto& err) {
        facetrackerscommon::calcWeightedOpticalFlowPyrLK(s.prev, s.next, {}, s.points, next, status, err, kWindow,
                                                         kLevels);
    });
}

void BM_OpenCVFlow(benchmark::State& state) {
    run(state, [](const Sequence& s, auto& next, auto& status, auto& err) {
        cv::calcOpticalFlowPyrLK(s.prev, s.next, s.points, next, status, err, kWindow, kLevels);
    });
}

}  // namespace

BENCHMARK(BM_WeightedFlowCone)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpenCVFlow)->Unit(benchmark::kMicrosecond);
