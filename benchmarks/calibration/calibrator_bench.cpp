// The calibrator against OpenCV alone, one thread, interleaved in one loop; counters: each
// side's time per call and the ratio ours/OpenCV.
//   addImage on opencv-doc's 640 x 480 chessboard views (VULTEX_OPENCV_EXAMPLES) against
//   cv::findChessboardCorners and cv::cornerSubPix with the same settings (ours adds OpenCV's quick
//   check, which turns views without a board away early);
//   repeated undistort of one camera against cv::undistort with the same new camera matrix;
//   addImage on a 4,000 x 4,000 view of noise (no pattern), alone (OpenCV's search over the full
//   view did not end in ten minutes).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "calibration/calibration_test_support.h"
#include "calibration/camera_calibrator.h"
#include "support/benchmark_once.h"
#include "support/template_streams.h"

namespace {

using Clock = std::chrono::steady_clock;
using murn::vultex::CameraCalibrator;

// Nanoseconds as a double, so that many short calls can be summed without rounding each one. The
// steady clock does not jump when the system time is set.
double since(Clock::time_point start) {
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

// Takes the summed nanoseconds of both sides over the same number of calls, so the ratio needs no
// division by calls. 3,000,000 ns over 2 calls shows as 1,500 us. It is called after the loop,
// when calls is above zero.
void report(benchmark::State& state, double ours_ns, double opencv_ns, std::int64_t calls) {
    state.counters["ours_us"] = ours_ns / calls / 1e3;
    state.counters["opencv_us"] = opencv_ns / calls / 1e3;
    state.counters["ours/opencv"] = ours_ns / opencv_ns;
}

// At most 13 views, in the order of their numbers. A file that cannot be read is left out, and an
// unset variable gives an empty vector, which each caller has to handle.
std::vector<cv::Mat> grayViews() {
    std::vector<cv::Mat> views;
    const char* folder = std::getenv("VULTEX_OPENCV_EXAMPLES");
    // The null test of folder sits in the loop condition, so the std::string built from it below
    // never sees a null pointer.
    for (int i = 1; folder && i <= 14; ++i) {
        if (i == 10) continue;  // the set has no left10
        char name[16];
        std::snprintf(name, sizeof name, "left%02d.jpg", i);
        const cv::Mat view = cv::imread(std::string(folder) + "/" + name, cv::IMREAD_GRAYSCALE);
        if (!view.empty()) views.push_back(view);
    }
    return views;
}

// Both sides run in every iteration on the same view, so drift in the core's speed touches them
// alike. The framework's own time column therefore covers the two together; the counters filled by
// report separate them.
void BM_AddImageAgainstFindChessboard(benchmark::State& state) {
    cv::setNumThreads(1);
    const std::vector<cv::Mat> views = grayViews();
    if (views.empty()) return state.SkipWithError("no left01.jpg..left14.jpg (VULTEX_OPENCV_EXAMPLES)");
    CameraCalibrator calibrator;
    void* exception = nullptr;
    calibrator.initCalibration(640, 480, 0, 9, 6, 0, 0, 0, 0, &exception);
    // Two floats for each of the 9 x 6 = 54 corners.
    std::vector<float> points(2 * 54);
    std::vector<cv::Point2f> corners;
    double ours = 0, opencv = 0;
    std::int64_t calls = 0;
    for (auto _ : state) {
        // Walks the views in turn: with 13 views, call 13 is back at view 0.
        const cv::Mat& view = views[static_cast<std::size_t>(calls) % views.size()];
        std::int32_t found = 0, accepted = 0;
        auto start = Clock::now();
        calibrator.addImage({view.data, view.cols, view.rows, 0, false, -1, -1, -1, -1}, &found, &accepted,
                            points.data(), &exception);
        ours += since(start);
        start = Clock::now();
        // The refinement runs just when the corners were found, and its time counts for OpenCV's
        // side. It stops after 30 iterations or once a corner moves by less than 0.1 pixel.
        if (cv::findChessboardCorners(view, cv::Size(9, 6), corners,
                                      cv::CALIB_CB_ADAPTIVE_THRESH | cv::CALIB_CB_NORMALIZE_IMAGE))
            cv::cornerSubPix(view, corners, cv::Size(11, 11), cv::Size(-1, -1),
                             cv::TermCriteria(cv::TermCriteria::EPS + cv::TermCriteria::COUNT, 30, 0.1));
        opencv += since(start);
        ++calls;
        // Checked after both timings, so the check is in neither sum. One view without the full 54
        // corners ends the benchmark with an error and no counters.
        if (found != 54 || exception) return state.SkipWithError("pattern not found");
        benchmark::DoNotOptimize(corners.data());
    }
    report(state, ours, opencv, calls);
}
BENCHMARK(BM_AddImageAgainstFindChessboard)->Unit(benchmark::kMillisecond);

// One side alone, so the framework's time is the result and no counters are set. The noise is
// drawn once and searched again in each iteration.
void BM_AddImageOnNoise(benchmark::State& state) {
    cv::setNumThreads(1);
    cv::Mat noise(4000, 4000, CV_8UC1);
    // The upper bound is exclusive: values run from 0 to 255.
    cv::randu(noise, 0, 256);
    CameraCalibrator calibrator;
    void* exception = nullptr;
    calibrator.initCalibration(noise.cols, noise.rows, 0, 9, 6, 0, 0, 0, 0, &exception);
    for (auto _ : state) {
        // Starts at -1 so that a call which leaves it unwritten fails the test for 0 below.
        std::int32_t found = -1, accepted = 0;
        calibrator.addImage({noise.data, noise.cols, noise.rows, 0, false, -1, -1, -1, -1}, &found, &accepted,
                            nullptr, &exception);
        if (found != 0 || exception) return state.SkipWithError("a pattern found on noise, or an error");
    }
}
BENCHMARK(BM_AddImageOnNoise)->Unit(benchmark::kMillisecond)->Iterations(bench_once::iterations(3));

// One form supplies both cameras: its bytes are loaded into the calibrator, its matrices go to
// OpenCV. Without the example views the image is noise, so this benchmark still runs where the
// chessboard one is skipped.
void BM_UndistortAgainstOpenCv(benchmark::State& state) {
    cv::setNumThreads(1);
    const calibration_test::Form form;
    const std::string bytes = form.bytes();
    test_support::BytesStream in(test_support::Bytes(bytes.begin(), bytes.end()));
    CameraCalibrator calibrator;
    void* exception = nullptr;
    calibrator.loadCameraParameters(in, &exception);
    const std::vector<cv::Mat> views = grayViews();
    cv::Mat image(480, 640, CV_8UC3);
    if (views.empty())
        cv::randu(image, 0, 256);
    else
        cv::cvtColor(views[0], image, cv::COLOR_GRAY2BGR);
    // Benchmark arguments are integers, so alpha comes in hundredths: 100 becomes 1.0.
    const float alpha = static_cast<float>(state.range(0)) / 100;
    const cv::Mat k = form.cameraMatrix(), d = form.coefficients();
    // Computed once before the loop, so OpenCV's time holds no part of it; the calibrator is given
    // alpha itself in each call.
    const cv::Mat new_k = cv::getOptimalNewCameraMatrix(k, d, image.size(), alpha, image.size());
    // The calibrator gets a bare pointer, so its result must be allocated beforehand at the
    // image's size and type. cv::undistort allocates its own on the first call and reuses it
    // afterwards.
    cv::Mat ours_result(image.size(), image.type()), opencv_result;
    double ours = 0, opencv = 0;
    std::int64_t calls = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        calibrator.undistort({image.data, 640, 480, 2, false, -1, -1, -1, -1}, alpha, ours_result.data, &exception);
        ours += since(start);
        start = Clock::now();
        cv::undistort(image, opencv_result, k, d, new_k);
        opencv += since(start);
        ++calls;
        if (exception) return state.SkipWithError("undistort failed");
        benchmark::DoNotOptimize(ours_result.data);
    }
    report(state, ours, opencv, calls);
}
BENCHMARK(BM_UndistortAgainstOpenCv)->Arg(0)->Arg(100)->Unit(benchmark::kMicrosecond);

}  // namespace
