// A 1920 x 1080 NV21 frame to BGR: the engine's conversion against OpenCV's in the same run.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "image/yuv_nv21_2_bgr.h"
#include "image/yuv_kernels.h"

namespace {

constexpr int kRows = 1080, kCols = 1920;

const cv::Mat& frame() {
    static const cv::Mat nv21 = [] {
        cv::Mat m(kRows * 3 / 2, kCols, CV_8UC1);
        cv::randu(m, 0, 256);
        return m;
    }();
    return nv21;
}

void BM_EngineNv21ToBgr(benchmark::State& state) {
    cv::Mat bgr;
    for (auto _ : state) {
        murn::vultex::yuv_nv21_2_bgr::convert_yuv_nv21_2_bgr(false, frame().data, kRows, kCols,
                                                             cv::Rect(0, 0, kCols, kRows), kRows, kCols, bgr, false);
        benchmark::DoNotOptimize(bgr.data);
    }
}

void BM_EngineNv21ToBgrScalar(benchmark::State& state) {
    namespace detail = murn::vultex::yuv_nv21_2_bgr::detail;
    cv::Mat bgr;
    for (auto _ : state) {
        detail::convertWith(detail::scalarKernels(), false, frame().data, kRows, kCols, cv::Rect(0, 0, kCols, kRows),
                            kRows, kCols, bgr, false);
        benchmark::DoNotOptimize(bgr.data);
    }
}

void BM_EngineNv21ToBgrHalf(benchmark::State& state) {
    cv::Mat bgr;
    for (auto _ : state) {
        murn::vultex::yuv_nv21_2_bgr::convert_yuv_nv21_2_bgr(false, frame().data, kRows, kCols,
                                                             cv::Rect(0, 0, kCols, kRows), kRows / 2, kCols / 2, bgr,
                                                             false);
        benchmark::DoNotOptimize(bgr.data);
    }
}

// state.range(0): OpenCV's thread count (0: its default).
void BM_OpenCvNv21ToBgr(benchmark::State& state) {
    const int previous = cv::getNumThreads();
    if (state.range(0) > 0) cv::setNumThreads(static_cast<int>(state.range(0)));
    cv::Mat bgr;
    for (auto _ : state) {
        cv::cvtColor(frame(), bgr, cv::COLOR_YUV2BGR_NV21);
        benchmark::DoNotOptimize(bgr.data);
    }
    cv::setNumThreads(previous);
}

}  // namespace

BENCHMARK(BM_EngineNv21ToBgr)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EngineNv21ToBgrScalar)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EngineNv21ToBgrHalf)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpenCvNv21ToBgr)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);
