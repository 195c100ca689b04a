// The two-scale liveness module on the T1 photo's face (the mesh capturer's sample, its
// Context form) beside the installed 2D estimator ("the_two") on the same sample: the same two
// public networks on the same two crops. One thread.
#include <benchmark/benchmark.h>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include "data/context/v2/ndarray.h"
#include "image/image_t.h"
#include "liveness/installed_2d_face.h"
#include "model_set/liveness_files.h"
#include "liveness/blocks/liveness_pad_pipeline.h"
#include "liveness/blocks/liveness_tree.h"
#include "raw_sample/raw_sample.h"
#include "support/benchmark_once.h"
#include "support/paired_timing.h"

namespace {

using qel::data::context::v2::Context;

// The base class is constructed first, so its face is ready when the constructor below uses it.
// The module is declared after the parts and is therefore destroyed before them, while the folder
// its paths point to still belongs to a living object.
struct TwoScale : liveness_test::Installed2DFace {
    std::unique_ptr<liveness_test::Tree> parts;
    std::unique_ptr<qel::modules::LivenessDetectionModule> module;
    Context ctx;

    TwoScale() {
        const std::string models = std::string(VULTEX_SHARED_DIR) + "/models/minifasnet/";
        // The order of the two arguments matters: the 2.7 network becomes the first part and the
        // 4.0 network the second, and the configuration below ties each file to its scale by that
        // order.
        parts = std::make_unique<liveness_test::Tree>(
            qel::tools::model_set::liveness2DBlockPart(liveness_test::fileBytes(models + "2.7_80x80_MiniFASNetV2.onnx")),
            qel::tools::model_set::liveness2DBlockPart(liveness_test::fileBytes(models + "4_0_0_80x80_MiniFASNetV1SE.onnx")));
        Context config = parts->config();
        // Both paths must be in the configuration before the module is constructed from it.
        config["model_scale2.7_path"] = parts->folder + "part1.enc";
        config["model_scale4.0_path"] = parts->folder + "part2.enc";
        module = std::make_unique<qel::modules::LivenessDetectionModule>(config);
        cv::Mat rgb;
        // The sample hands out BGR while the context gets RGB, so the channels are swapped here.
        cv::cvtColor(face->image()->getBGR(), rgb, cv::COLOR_BGR2RGB);
        qel::data::cvMatToBsm(ctx["image"], rgb, true);
        face->toContext(ctx["objects"][0]);
        ctx["objects"][0]["class"] = std::string("face");
    }

    // Constructed on the first call, which each benchmark makes before its loop, so loading the
    // models is not timed. All three benchmarks then work on the same face and networks.
    static TwoScale& shared() {
        static TwoScale state;
        return state;
    }
};

void TwoScale_Module(benchmark::State& state) {
    cv::setNumThreads(1);
    TwoScale& s = TwoScale::shared();
    for (auto _ : state) {
        // The result is written into the same context that holds the input, so each iteration
        // processes it again in place.
        s.module->process(s.ctx);
        benchmark::DoNotOptimize(s.ctx.at("objects").at(0).at("liveness").at("confidence").get<double>());
    }
    // Reported beside the estimator's score, so that a reader can see whether the two timings
    // belong to similar results.
    state.counters["score"] = s.ctx.at("objects").at(0).at("liveness").at("confidence").get<double>();
}
BENCHMARK(TwoScale_Module)->Unit(benchmark::kMillisecond);

void TwoScale_InstalledEstimator(benchmark::State& state) {
    cv::setNumThreads(1);
    TwoScale& s = TwoScale::shared();
    float score = 0;
    // The assignment inside the call keeps the last score for the counter while still forcing the
    // result to be computed.
    for (auto _ : state) benchmark::DoNotOptimize(score = s.estimator->estimateLiveness(*s.face).score);
    state.counters["score"] = score;
}
BENCHMARK(TwoScale_InstalledEstimator)->Unit(benchmark::kMillisecond);

// The two in paired rounds (which goes first alternating): the medians and the module's time over
// the estimator's.
void TwoScale_ModuleBesideEstimator(benchmark::State& state) {
    // The benchmark's own time covers a whole round, meaning both runs together. The separate
    // times are in the counters, where "first" is the module because its lambda is passed first.
    cv::setNumThreads(1);
    TwoScale& s = TwoScale::shared();
    test_support::PairedTiming timing;
    for (auto _ : state)
        timing.round([&] { s.module->process(s.ctx); },
                     [&] { benchmark::DoNotOptimize(s.estimator->estimateLiveness(*s.face).score); });
    state.counters["module_ms"] = timing.firstMs();
    state.counters["estimator_ms"] = timing.secondMs();
    state.counters["module_over_estimator"] = timing.firstOverSecond();
}
BENCHMARK(TwoScale_ModuleBesideEstimator)->Unit(benchmark::kMillisecond)->MinTime(bench_once::minTime(3));

}  // namespace
