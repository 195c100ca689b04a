// CascadeClassifierFaceDetector::detect against plain detectMultiScale with the same
// settings, on the group photo scaled to 640 x 480, one thread.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include "detector/cascade/cascade_test_data.h"
#include "detector/cascade/cv_cascade_detectors.h"
#include "image/image_builders.h"

namespace {

// Times face detection by the engine's cascade detector and by OpenCV's own classifier, both
// loaded from the same cascade file and run on one shared frame. The photo is read and shrunk
// once, on the first call of frame(), and each benchmark builds its detector and input before its
// loop, so the loops hold the detect calls alone.
const cv::Mat& frame() {
    static const cv::Mat bgr = [] {
        cv::Mat resized;
        cv::resize(cascade_test::photo("group_photo.jpg"), resized, cv::Size(640, 480), 0, 0, cv::INTER_AREA);
        return resized;
    }();
    return bgr;
}

// The upper size exceeds both sides of the 640 x 480 frame, so it rules out no window that fits;
// the lower one drops windows under 20 pixels.
constexpr int kMinSize = 20, kMaxSize = 1000, kMinNeighbors = 3;

void BM_EngineCascadeDetect(benchmark::State& state) {
    cv::setNumThreads(1);
    qel::CascadeClassifierFaceDetector detector(cascade_test::kHaar.c_str(), kMinSize, kMaxSize);
    detector.setMinNeighbors(kMinNeighbors);
    const auto image = imaget::fromMat(frame(), false, false);
    std::vector<qel::DetectedRect> records;
    for (auto _ : state) {
        detector.detect(image, records, false);
        benchmark::DoNotOptimize(records.data());
    }
}

void BM_OpenCvDetectMultiScale(benchmark::State& state) {
    cv::setNumThreads(1);
    cv::CascadeClassifier cascade(cascade_test::kHaar);
    cv::Mat gray;
    // Converted outside the loop, so the grey conversion isn't part of OpenCV's time.
    cv::cvtColor(frame(), gray, cv::COLOR_BGR2GRAY);
    std::vector<cv::Rect> rects;
    for (auto _ : state) {
        cascade.detectMultiScale(gray, rects, 1.1, kMinNeighbors, cv::CASCADE_SCALE_IMAGE, cv::Size(kMinSize, kMinSize),
                                 cv::Size(kMaxSize, kMaxSize));
        benchmark::DoNotOptimize(rects.data());
    }
}

}  // namespace

BENCHMARK(BM_EngineCascadeDetect)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenCvDetectMultiScale)->Unit(benchmark::kMillisecond);
