// One HeadTracker update with three faces on a moving 640 x 480 scene, per tracking method,
// beside OpenCV's KCF tracker following the same three faces. No detection runs while timed.
#include <benchmark/benchmark.h>

#include <opencv2/tracking.hpp>

#include "image/image_builders.h"
#include "tracker/legacy/head_tracker.h"
#include "tracker/legacy/scene_frames.h"

namespace {

using namespace libkoratracker;

const std::vector<cv::Rect> kFaces{{100, 100, 120, 120}, {300, 150, 120, 120}, {480, 250, 110, 110}};
constexpr int kHeadFrames = 40;

// The scene moving 1 pixel per frame to the right and back, so the cycle has no jump.
const std::vector<cv::Mat>& frames() {
    static const std::vector<cv::Mat> all = [] {
        const cv::Mat scene = legacy_tracker_test::sceneFrame(cv::Size(640, 480));
        std::vector<cv::Mat> out;
        for (int n = 0; n < kHeadFrames; ++n)
            out.push_back(legacy_tracker_test::shifted(scene, static_cast<float>(n < kHeadFrames / 2 ? n : kHeadFrames - n), 0));
        return out;
    }();
    return all;
}

class FixedDetector : public qel::detector::FaceDetector {
public:
    std::vector<qel::detector::DetectedFace> detect(const std::shared_ptr<imaget::ImageT>&,
                                                    const qel::detector::DetectionParams&, const cv::Mat&) override {
        std::vector<qel::detector::DetectedFace> faces;
        for (const cv::Rect& r : kFaces) faces.emplace_back(r);
        return faces;
    }
};

void BM_HeadTrackerUpdate(benchmark::State& state) {
    TrackerParams params;
    params.trackingMethod = static_cast<int>(state.range(0));
    params.noDetectionThread = true;  // detection only while no head is tracked
    params.useMotionMask = false;
    params.faceDetector = cv::makePtr<FixedDetector>();
    HeadTracker tracker(params, 0);
    std::vector<std::shared_ptr<imaget::ImageT>> images;
    for (const cv::Mat& f : frames()) images.push_back(imaget::fromMat(f, false, false));
    tracker.update(images[0]);
    tracker.update(images[1]);
    std::size_t n = 2;
    for (auto _ : state) {
        tracker.update(images[n % kHeadFrames]);
        ++n;
    }
    std::vector<std::int32_t> ids;
    tracker.getHeads(nullptr, &ids, nullptr, nullptr);
    state.counters["heads"] = static_cast<double>(ids.size());
}
BENCHMARK(BM_HeadTrackerUpdate)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond);

void BM_OpenCvKcfThreeFaces(benchmark::State& state) {
    std::vector<cv::Ptr<cv::Tracker>> trackers;
    for (const cv::Rect& r : kFaces) {
        trackers.push_back(cv::TrackerKCF::create());
        trackers.back()->init(frames()[0], r);
    }
    std::size_t n = 1;
    int found = 0;
    for (auto _ : state) {
        cv::Rect box;
        for (auto& t : trackers) found += t->update(frames()[n % kHeadFrames], box) ? 1 : 0;
        ++n;
    }
    benchmark::DoNotOptimize(found);
}
BENCHMARK(BM_OpenCvKcfThreeFaces)->Unit(benchmark::kMillisecond);

}  // namespace
