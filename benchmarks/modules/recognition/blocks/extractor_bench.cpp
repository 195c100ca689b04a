// The installed "1000" template extractor per face (the portrait, fitted once by the "mesh"
// block), one thread, each round beside OpenCV's dnn on the same three graphs (the model set's
// backbone and heads, made again from the descriptor package) and the same crop: the block's
// alignment transform and warp, cv::dnn::blobFromImage of the raw RGB crop, the backbone's
// forward pass, both heads' on its 256 values.
#include <benchmark/benchmark.h>

#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>

#include <iterator>
#include <vector>

#include "data/context/v2/ndarray.h"
#include "detector/real_models.h"
#include "model_set/descriptor_file.h"
#include "model_set/descriptor_mean.h"
#include "model_set/file_bytes.h"
#include "modules/functions/image_functions.h"
#include "block_factory/block_factory.h"
#include "support/benchmark_once.h"
#include "support/paired_timing.h"

#ifdef VULTEX_FACE_DESCRIPTOR_DIR  // builds that make the model set

namespace extractor_bench {

using qel::data::context::v2::Context;
namespace ms = qel::tools::model_set;

murn::vultex::zqu::ProcessingBlock installed(const char* unit, const char* modification) {
    Context config;
    config["unit_type"] = std::string(unit);
    config["modification"] = std::string(modification);
    return murn::vultex::zqu::ProcessingBlock(config, VULTEX_BINARY_DIR);
}

cv::dnn::Net netOf(const std::string& graph) {
    cv::dnn::Net net = cv::dnn::readNetFromONNX(graph.data(), graph.size());
    net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    return net;
}

void BM_ExtractorAgainstDnn(benchmark::State& state) {
    cv::setNumThreads(1);
    detector_test::useInstalledKeyTable();
    const std::string model = std::string(VULTEX_FACE_DESCRIPTOR_DIR) + "/model/face_recognition_model";
    const std::vector<char> manifest = ms::readFileBytes(model + "-weights_manifest.json");
    const ms::DescriptorWeights weights =
        ms::readDescriptorWeights({manifest.begin(), manifest.end()}, ms::readFileBytes(model + ".bin"));
    const std::vector<double> mean(std::begin(ms::kDescriptorMean), std::end(ms::kDescriptorMean));
    cv::dnn::Net backbone = netOf(ms::templateBackboneOnnx(weights));
    cv::dnn::Net features = netOf(ms::templateFeaturesHeadOnnx(weights, mean));
    cv::dnn::Net small = netOf(ms::templateSmallFeaturesHeadOnnx(weights, mean));

    cv::Mat rgb;
    cv::cvtColor(detector_test::photo("portrait.jpg"), rgb, cv::COLOR_BGR2RGB);
    Context caller;
    qel::data::cvMatToBsm(caller["image"], rgb, true);
    installed("FACE_DETECTOR", "uld").process(caller);
    installed("FACE_FITTER", "mesh").process(caller);
    auto extractor = installed("FACE_TEMPLATE_EXTRACTOR", "1000");
    const Context& keypoints = caller.at("objects")[0].at("keypoints");
    test_support::PairedTiming timing;
    for (auto _ : state) {
        timing.round(
            [&] {
                Context run = caller;
                extractor.process(run);
                benchmark::DoNotOptimize(run);
            },
            [&] {
                const cv::Mat transform = qel::modules::getFaceAlignmentTransform(keypoints, rgb, 150);
                cv::Mat crop;
                qel::modules::warpAffineAntialiased(rgb, crop, transform, cv::Size(150, 150));
                backbone.setInput(cv::dnn::blobFromImage(crop));
                const cv::Mat values = backbone.forward().reshape(1, {1, 256, 1, 1});
                features.setInput(values);
                small.setInput(values);
                benchmark::DoNotOptimize(features.forward());
                benchmark::DoNotOptimize(small.forward());
            });
    }
    state.counters["block_ms"] = timing.firstMs();
    state.counters["opencv_ms"] = timing.secondMs();
    state.counters["opencv_over_block"] = 1.0 / timing.firstOverSecond();
}

}  // namespace extractor_bench

BENCHMARK(extractor_bench::BM_ExtractorAgainstDnn)->Unit(benchmark::kMillisecond)->Iterations(bench_once::iterations(30));

#endif
