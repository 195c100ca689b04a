// LBP extraction and area histograms: the engine's extractor against the same results built
// from OpenCV primitives, on a 640 x 480 frame and a 92 x 112 face, one thread; and one
// landmark-based descriptor.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "image/image_builders.h"
#include "preprocessors/lbph_extractor.h"
#include "preprocessors/preprocessor_lbph.h"
#include "support/lbp_reference.h"

namespace {

// Compares the engine's LBP extractor with an OpenCV-based reference, for one histogram of a whole
// image and for a histogram per cell, then times a landmark descriptor that has no counterpart
// here. Test images are found through an environment variable, with the compiled-in directory as
// fallback. They are loaded once and shared by the benchmarks, whose argument selects the frame or
// the face. Cell lists are built before timing starts, whereas the reference's LBP map is computed
// anew in each iteration, as part of its cost.
std::string sharedPath(const std::string& relative) {
    const char* dir = std::getenv("VULTEX_SHARED_DIR");
    return std::string(dir ? dir : VULTEX_SHARED_DIR) + "/" + relative;
}

// state.range(0): 0 the 640 x 480 frame, 1 the face.
const cv::Mat& image(std::int64_t which) {
    // Both images are loaded on the first call, whichever is requested; later calls, including
    // those inside timed loops, only return a reference.
    static const cv::Mat frame = [] {
        cv::Mat gray = cv::imread(sharedPath("data/photos/group_photo.jpg"), cv::IMREAD_GRAYSCALE), resized;
        cv::resize(gray, resized, cv::Size(640, 480), 0, 0, cv::INTER_AREA);
        return resized;
    }();
    static const cv::Mat face = cv::imread(sharedPath("data/orl-faces/s1/1.pgm"), cv::IMREAD_GRAYSCALE);
    return which == 0 ? frame : face;
}

// 12 x 12 cells (with their one-pixel border) tiling the image, as the descriptor cuts them.
std::vector<cv::Rect> cellsOf(const cv::Mat& m) {
    std::vector<cv::Rect> cells;
    // A step of 10 with a size of 12 makes neighbours overlap by two pixels, so their 10 x 10
    // interiors meet without gaps. The 92 x 112 face gives 9 columns and 11 rows, 99 cells. Pixels
    // past the last full cell are left out, and an image under 12 pixels on either side gives no
    // cells.
    for (int y = 0; y + 12 <= m.rows; y += 10)
        for (int x = 0; x + 12 <= m.cols; x += 10) cells.emplace_back(x, y, 12, 12);
    return cells;
}

void oneThread() { cv::setNumThreads(1); }

void BM_EngineExtract(benchmark::State& state) {
    oneThread();
    const qel::preprocessors::LBPHExtractor extractor(true);
    for (auto _ : state) benchmark::DoNotOptimize(extractor.extract(image(state.range(0))).data);
}

void BM_OpenCvExtract(benchmark::State& state) {
    oneThread();
    for (auto _ : state)
        benchmark::DoNotOptimize(
            vultex_test::lbpReferenceHistogram(vultex_test::lbpReferenceMap(image(state.range(0)), true), 59).data);
}

void BM_EngineHistograms(benchmark::State& state) {
    oneThread();
    const qel::preprocessors::LBPHExtractor extractor(true);
    const std::vector<cv::Rect> cells = cellsOf(image(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(extractor.computeHistograms(image(state.range(0)), cells).data());
}

void BM_OpenCvHistograms(benchmark::State& state) {
    oneThread();
    const std::vector<cv::Rect> cells = cellsOf(image(state.range(0)));
    for (auto _ : state) {
        // One map serves every cell, so the per-pixel work is done once per iteration. The 10 x 10
        // regions cut from it below are views into its data, not copies.
        const cv::Mat map = vultex_test::lbpReferenceMap(image(state.range(0)), true);
        std::vector<cv::Mat> histograms;
        for (const cv::Rect& c : cells)
            histograms.push_back(vultex_test::lbpReferenceHistogram(map(cv::Rect(c.x, c.y, 10, 10)), 59));
        benchmark::DoNotOptimize(histograms.data());
    }
}

// One descriptor of the face with a 21-point set (84960 values).
void BM_EngineLbphDescriptor(benchmark::State& state) {
    oneThread();
    const auto face = imaget::fromMat(image(1), false, false);
    // The coordinates are pixels of the 92 x 112 face, so they fit image(1) only; another picture
    // would need its own points.
    const auto points = qel::fitter::QelKeyPoints::fromFdaPoints(
        {{20, 38}, {28, 35}, {38, 37}, {54, 37}, {64, 35}, {72, 38}, {22, 48}, {29, 47}, {37, 48}, {55, 48}, {63, 47},
         {70, 48}, {46, 50}, {38, 68}, {46, 70}, {54, 68}, {46, 62}, {34, 85}, {46, 87}, {58, 85}, {46, 100}},
        {});
    const qel::preprocessors::PreprocessorLBPH preprocessor(true, true);
    for (auto _ : state) benchmark::DoNotOptimize(preprocessor.preprocess(face, points).data);
}

}  // namespace

BENCHMARK(BM_EngineExtract)->Arg(0)->Arg(1);
BENCHMARK(BM_OpenCvExtract)->Arg(0)->Arg(1);
BENCHMARK(BM_EngineHistograms)->Arg(0)->Arg(1);
BENCHMARK(BM_OpenCvHistograms)->Arg(0)->Arg(1);
// Takes no argument because the descriptor is tied to the face image.
BENCHMARK(BM_EngineLbphDescriptor);
