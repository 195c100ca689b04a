// A 1920 x 1080 NV21 frame to BGR: the engine's conversion against OpenCV's in the same run.
#include <benchmark/benchmark.h>

#include <cstdint>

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

// Sets OpenCV's thread count for one benchmark (0: its default) and restores it after.
class PoolThreads {
public:
    explicit PoolThreads(std::int64_t count) : previous_(cv::getNumThreads()) {
        if (count > 0) cv::setNumThreads(static_cast<int>(count));
    }
    ~PoolThreads() { cv::setNumThreads(previous_); }
    PoolThreads(const PoolThreads&) = delete;
    PoolThreads& operator=(const PoolThreads&) = delete;

private:
    int previous_;
};

// state.range(0): OpenCV's thread count (0: its default), which the engine's bands run on.
void BM_EngineNv21ToBgr(benchmark::State& state) {
    const PoolThreads threads(state.range(0));
    cv::Mat bgr;
    for (auto _ : state) {
        murn::vultex::yuv_nv21_2_bgr::convert_yuv_nv21_2_bgr(false, frame().data, kRows, kCols,
                                                             cv::Rect(0, 0, kCols, kRows), kRows, kCols, bgr, false);
        benchmark::DoNotOptimize(bgr.data);
    }
}

// The reference kernels in one band.
void BM_EngineNv21ToBgrScalar(benchmark::State& state) {
    namespace detail = murn::vultex::yuv_nv21_2_bgr::detail;
    cv::Mat bgr;
    for (auto _ : state) {
        detail::convertWith(detail::scalarKernels(), false, frame().data, kRows, kCols, cv::Rect(0, 0, kCols, kRows),
                            kRows, kCols, bgr, false, kRows);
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
    const PoolThreads threads(state.range(0));
    cv::Mat bgr;
    for (auto _ : state) {
        cv::cvtColor(frame(), bgr, cv::COLOR_YUV2BGR_NV21);
        benchmark::DoNotOptimize(bgr.data);
    }
}

}  // namespace

BENCHMARK(BM_EngineNv21ToBgr)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EngineNv21ToBgrScalar)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EngineNv21ToBgrHalf)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpenCvNv21ToBgr)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
