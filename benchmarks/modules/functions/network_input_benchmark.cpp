// A detector's network input from a colour frame, on one thread: the engine's letterbox and
// blob against OpenCV's resize, border and dnn blob (640 x 480 into 640 x 640, 1920 x 1080 into
// 640 x 384).
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>

#include <opencv2/core.hpp>
#include <opencv2/dnn/dnn.hpp>
#include <opencv2/imgproc.hpp>

#include "modules/functions/image_functions.h"
#include "support/paired_timing.h"

namespace {

// Freed buffers stay with the process: both sides allocate megabytes per call, and pages the
// allocator hands back and faults in again would time the machine's page faults (tens of
// microseconds each under some hypervisors) rather than the work.
const bool kKeepFreedMemory = [] {
    mallopt(M_MMAP_THRESHOLD, 256 << 20);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    return true;
}();

const cv::Mat& frame(int cols, int rows) {
    static cv::Mat image;
    if (image.cols != cols || image.rows != rows) {
        image.create(rows, cols, CV_8UC3);
        cv::RNG rng(1);
        rng.fill(image, cv::RNG::UNIFORM, 0, 256);
    }
    return image;
}

// Both ways of making a network input, timed side by side in alternating rounds: the engine's
// letterbox and blob, and OpenCV's resize, constant border and dnn blob scaled by 1/255.
// state.range: source width and height, network width and height. Counters: each side's median
// time and the median of the rounds' OpenCV-over-engine ratios.
void BM_NetworkInput(benchmark::State& state) {
    cv::setNumThreads(1);  // one thread on both sides
    const cv::Mat& source = frame(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    const auto width = static_cast<int>(state.range(2)), height = static_cast<int>(state.range(3));
    const auto engine = [&] {
        cv::Mat image = source;
        benchmark::DoNotOptimize(qel::modules::BaseDetection::letterbox(image, width, height));
        const cv::Mat blob = qel::modules::BaseDetection::blobFromImage(image, 3, false, CV_32F);
        benchmark::DoNotOptimize(blob.data);
    };
    const float scale = std::max(static_cast<float>(source.cols) / width, static_cast<float>(source.rows) / height);
    const auto fitted_width = static_cast<int>(source.cols / scale), fitted_height = static_cast<int>(source.rows / scale);
    const int left = (width - fitted_width) / 2, top = (height - fitted_height) / 2;
    const auto opencv = [&] {
        cv::Mat scaled, canvas;
        cv::resize(source, scaled, cv::Size(fitted_width, fitted_height), 0, 0, cv::INTER_LINEAR);
        cv::copyMakeBorder(scaled, canvas, top, height - fitted_height - top, left, width - fitted_width - left,
                           cv::BORDER_CONSTANT, cv::Scalar::all(0));
        const cv::Mat blob = cv::dnn::blobFromImage(canvas, 1 / 255.0, cv::Size(), cv::Scalar(), false, false);
        benchmark::DoNotOptimize(blob.data);
    };
    test_support::PairedTiming timing;
    for (auto _ : state) timing.round(opencv, engine);
    state.counters["opencv_ms"] = timing.firstMs();
    state.counters["engine_ms"] = timing.secondMs();
    state.counters["speedup"] = timing.firstOverSecond();
}

BENCHMARK(BM_NetworkInput)->Args({640, 480, 640, 640})->Args({1920, 1080, 640, 384})->Unit(benchmark::kMillisecond);

}  // namespace
