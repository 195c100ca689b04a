// The installed face fitter blocks ("mesh", "fda") per face beside the CNN fitter fitting the same
// face with the same network and crop, and the "plain" detector on the portrait. One thread:
//   taskset -c 6 build/release/bench_fitter_blocks --benchmark_repetitions=1
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include <opencv2/imgproc.hpp>

#include "detector/real_models.h"
#include "fitter/cnn_fitter.h"
#include "fitter/photo_marks.h"
#include "image/image_builders.h"
#include "modules/fitter/fitter_block_support.h"
#include "processing_block/factory/block_factory.h"

namespace {

using qel::data::context::v2::Context;

murn::vultex::zqu::ProcessingBlock block(const char* unit, const char* modification) {
    detector_test::useInstalledKeyTable();
    Context config;
    config["unit_type"] = std::string(unit);
    config["modification"] = std::string(modification);
    return murn::vultex::zqu::ProcessingBlock(config, VULTEX_BINARY_DIR);
}

cv::Mat portraitRgb() {
    cv::Mat rgb;
    cv::cvtColor(detector_test::photo("portrait.jpg"), rgb, cv::COLOR_BGR2RGB);
    return rgb;
}

// One fit of the portrait's marked face per iteration.
void fitterBlock(benchmark::State& state, const char* modification) {
    auto fitter = block("FACE_FITTER", modification);
    const cv::Mat rgb = portraitRgb();
    const cv::Rect& b = fitter_test::kPortraitFace.box;
    Context ctx = fitter_block_test::imageContext(rgb);
    ctx["objects"].push_back(fitter_block_test::boxObject(double(b.x) / rgb.cols, double(b.y) / rgb.rows,
                                                          double(b.br().x) / rgb.cols, double(b.br().y) / rgb.rows));
    for (auto _ : state) {
        ctx["objects"][0].erase("keypoints");
        fitter.process(ctx);
    }
}

void cnnFitter(benchmark::State& state, int fitter_id, const char* file) {
    qel::fitter::CNNFitter fitter(fitter_id, detector_test::modelPath(file), false, false);
    const auto image = imaget::fromMat(detector_test::photo("portrait.jpg"), false, true);
    for (auto _ : state) benchmark::DoNotOptimize(fitter.fit(image, fitter_test::kPortraitFace.box, {}, 0.f));
}

void BM_MeshBlock(benchmark::State& state) { fitterBlock(state, "mesh"); }
void BM_MeshCnnFitter(benchmark::State& state) { cnnFitter(state, 1, "fitter_mesh.bin"); }
void BM_FdaBlock(benchmark::State& state) { fitterBlock(state, "fda"); }
void BM_FdaCnnFitter(benchmark::State& state) { cnnFitter(state, 0, "fitter_fda.bin"); }

void BM_PlainPortrait(benchmark::State& state) {
    auto plain = block("FACE_DETECTOR", "plain");
    const cv::Mat rgb = portraitRgb();
    for (auto _ : state) {
        Context ctx = fitter_block_test::imageContext(rgb);
        plain.process(ctx);
        benchmark::DoNotOptimize(ctx);
    }
}

BENCHMARK(BM_MeshBlock)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MeshCnnFitter)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FdaBlock)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FdaCnnFitter)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainPortrait)->Unit(benchmark::kMillisecond);

}  // namespace
