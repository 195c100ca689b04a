// The two-scale liveness module on the T1 photo's face (the mesh capturer's sample, its
// Context form) beside the installed 2D estimator ("the_two") on the same sample: the same two
// public networks on the same two crops. One thread.
#include <benchmark/benchmark.h>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include "capturer/capturer_tree.h"
#include "data/context/v2/ndarray.h"
#include "image/image_t.h"
#include "liveness/liveness_factories.h"
#include "model_set/liveness_files.h"
#include "modules/liveness/liveness_pad_pipeline.h"
#include "modules/liveness/liveness_tree.h"
#include "raw_sample/raw_sample.h"

namespace {

using qel::data::context::v2::Context;

// Holds the inputs and both contenders, so that they work from one captured face. Members are
// destroyed in reverse order, so the tree, declared first, outlives everything opened from its
// configuration.
struct TwoScale {
    capturer_test::CapturerTree tree;
    std::unique_ptr<murn::vultex::RawSample> face;
    std::unique_ptr<murn::vultex::Liveness2DEstimatorImpl> estimator;
    std::unique_ptr<liveness_test::Tree> parts;
    std::unique_ptr<qel::modules::LivenessDetectionModule> module;
    Context ctx;

    TwoScale() {
        // The configuration has to be in place before the capturer and, further down, the
        // estimator are opened from it.
        tree.copyInstalledConf();
        const auto capturer = tree.open("common_capturer_uld_mesh.xml");
        capturer_test::Samples faces =
            capturer_test::captureEncoded(*capturer, capturer_test::photoFile("liveness_image_T1.jpg"));
        // Checked before front(), which is undefined on an empty result; with two or more faces,
        // the sample to compare would be ambiguous.
        if (faces.size() != 1) throw std::runtime_error("the T1 photo should hold one face");
        face = std::move(faces.front());
        estimator = murn::vultex::createLiveness2DEstimator(tree.confPath("liveness_2d_estimator_v2.xml").c_str(), 0,
                                                            nullptr, nullptr);
        const std::string models = std::string(VULTEX_SHARED_DIR) + "/models/minifasnet/";
        // Argument order matters: the 2.7 network goes first and is configured below as part1.enc,
        // the 4.0 network second as part2.enc. Swapping one pair without the other would give each
        // scale the wrong network.
        parts = std::make_unique<liveness_test::Tree>(
            qel::tools::model_set::liveness2DBlockPart(liveness_test::fileBytes(models + "2.7_80x80_MiniFASNetV2.onnx")),
            qel::tools::model_set::liveness2DBlockPart(liveness_test::fileBytes(models + "4_0_0_80x80_MiniFASNetV1SE.onnx")));
        Context config = parts->config();
        config["model_scale2.7_path"] = parts->folder + "part1.enc";
        config["model_scale4.0_path"] = parts->folder + "part2.enc";
        module = std::make_unique<qel::modules::LivenessDetectionModule>(config);
        cv::Mat rgb;
        // The sample's image is BGR, while the context gets RGB, so the channels are swapped
        // first.
        cv::cvtColor(face->image()->getBGR(), rgb, cv::COLOR_BGR2RGB);
        qel::data::cvMatToBsm(ctx["image"], rgb, true);
        face->toContext(ctx["objects"][0]);
        ctx["objects"][0]["class"] = std::string("face");
    }

    // Built on the first call and shared by both benchmarks. Each calls it before its timing loop,
    // which keeps model loading and face capture out of the measured time. If the constructor
    // throws, the next call tries again.
    static TwoScale& shared() {
        static TwoScale state;
        return state;
    }
};

void TwoScale_Module(benchmark::State& state) {
    cv::setNumThreads(1);
    TwoScale& s = TwoScale::shared();
    for (auto _ : state) {
        // The same context is reused, so from the second iteration on it already carries the
        // previous liveness result.
        s.module->process(s.ctx);
        benchmark::DoNotOptimize(s.ctx.at("objects").at(0).at("liveness").at("confidence").get<double>());
    }
    // Taken from the last iteration's result, for comparison with the estimator's counter of the
    // same name.
    state.counters["score"] = s.ctx.at("objects").at(0).at("liveness").at("confidence").get<double>();
}
BENCHMARK(TwoScale_Module)->Unit(benchmark::kMillisecond);

void TwoScale_InstalledEstimator(benchmark::State& state) {
    cv::setNumThreads(1);
    TwoScale& s = TwoScale::shared();
    // Declared outside the loop so that the last estimate is still available for the counter.
    float score = 0;
    for (auto _ : state) benchmark::DoNotOptimize(score = s.estimator->estimateLiveness(*s.face).score);
    state.counters["score"] = score;
}
BENCHMARK(TwoScale_InstalledEstimator)->Unit(benchmark::kMillisecond);

}  // namespace
