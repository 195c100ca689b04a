// The installed face fitter blocks ("mesh", "fda") per face, each round beside the CNN fitter
// fitting the same face with the same network and crop, and the "plain" detector on the portrait.
// One thread, pinned to one core:
//   taskset -c 5 build/release/bench_fitter_blocks
// The paired benchmarks report the medians of both sides' wall times and of the rounds' ratios.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include "detector/real_models.h"
#include "fitter/cnn_fitter.h"
#include "fitter/photo_marks.h"
#include "image/image_builders.h"
#include "modules/fitter/fitter_block_support.h"
#include "processing_block/factory/block_factory.h"
#include "support/paired_timing.h"

namespace {

using qel::data::context::v2::Context;
using test_support::PairedTiming;

murn::vultex::zqu::ProcessingBlock block(const char* unit, const char* modification) {
    cv::setNumThreads(1);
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

// Each round: the block fits the portrait's marked face in a copy of the caller's Context, and
// the CNN fitter fits the same face from the same BGR photo.
void fitterBlockBesideCnnFitter(benchmark::State& state, const char* modification, int fitter_id, const char* file) {
    auto fitter = block("FACE_FITTER", modification);
    qel::fitter::CNNFitter cnn(fitter_id, detector_test::modelPath(file), false, false);
    const auto image = imaget::fromMat(detector_test::photo("portrait.jpg"), false, true);
    const cv::Mat rgb = portraitRgb();
    const cv::Rect& b = fitter_test::kPortraitFace.box;
    Context caller = fitter_block_test::imageContext(rgb);
    caller["objects"].push_back(fitter_block_test::boxObject(double(b.x) / rgb.cols, double(b.y) / rgb.rows,
                                                             double(b.br().x) / rgb.cols, double(b.br().y) / rgb.rows));
    PairedTiming timing;
    for (auto _ : state) {
        timing.round(
            [&] {
                Context context = caller;
                fitter.process(context);
                benchmark::DoNotOptimize(context);
            },
            [&] { benchmark::DoNotOptimize(cnn.fit(image, b, {}, 0.f)); });
    }
    state.counters["block_ms"] = timing.firstMs();
    state.counters["cnn_fitter_ms"] = timing.secondMs();
    state.counters["block_over_cnn_fitter"] = timing.firstOverSecond();
}

void BM_MeshBlock(benchmark::State& state) { fitterBlockBesideCnnFitter(state, "mesh", 1, "fitter_mesh.bin"); }
void BM_FdaBlock(benchmark::State& state) { fitterBlockBesideCnnFitter(state, "fda", 0, "fitter_fda.bin"); }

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
BENCHMARK(BM_FdaBlock)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainPortrait)->Unit(benchmark::kMillisecond);

}  // namespace
