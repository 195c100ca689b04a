// The installed face fitter blocks ("mesh", "fda") per face, each round beside the CNN fitter
// fitting the same face with the same network and crop; the TDDFA block on a writer-made network
// of the regressor's shape (MobileNet at half width, 120 x 120 x 3 to 62 values, as ONNX) beside
// OpenCV's dnn on the same graph with the same crop; the "plain" detector on the portrait.
// One thread, pinned to one core:
//   taskset -c 5 build/release/bench_fitter_blocks
// The paired benchmarks report the medians of both sides' wall times and of the rounds' ratios,
// and the rounds' ratio of the thread's processor times ("_cpu": the time other processes hold
// the core left out).
#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core/utility.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>

#include "detector/real_models.h"
#include "fitter/cnn_fitter.h"
#include "fitter/photo_marks.h"
#include "image/image_builders.h"
#include "model_set/onnx_edit.h"
#include "model_set/onnx_layers.h"
#include "modules/fitter/fitter_block_support.h"
#include "modules/fitter/fitter_module.h"
#include "block_factory/block_factory.h"
#include "support/block_models.h"
#include "support/paired_timing.h"

namespace {

using qel::data::context::v2::Context;
using test_support::PairedTiming;
namespace ms = qel::tools::model_set;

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

// The caller's Context: the portrait (RGB) with its marked face's box.
Context portraitCaller() {
    const cv::Mat rgb = portraitRgb();
    const cv::Rect& b = fitter_test::kPortraitFace.box;
    Context caller = fitter_block_test::imageContext(rgb);
    caller["objects"].push_back(fitter_block_test::boxObject(double(b.x) / rgb.cols, double(b.y) / rgb.rows,
                                                             double(b.br().x) / rgb.cols, double(b.br().y) / rgb.rows));
    return caller;
}

// Paired rounds of the block on copies of `caller` and of `peer`; the medians as counters, the
// block's time over the peer's ("block_over_<peer>") or the peer's over the block's.
template <class Block, class Peer>
void pairedRounds(benchmark::State& state, Block& block, const Context& caller, Peer&& peer, const std::string& name,
                  bool peer_over_block) {
    PairedTiming timing;
    for (auto _ : state) {
        timing.round(
            [&] {
                Context context = caller;
                block.process(context);
                benchmark::DoNotOptimize(context);
            },
            peer);
    }
    state.counters["block_ms"] = timing.firstMs();
    state.counters[name + "_ms"] = timing.secondMs();
    if (peer_over_block) {
        state.counters[name + "_over_block"] = 1 / timing.firstOverSecond();
        state.counters[name + "_over_block_cpu"] = 1 / timing.firstOverSecondCpu();
    } else {
        state.counters["block_over_" + name] = timing.firstOverSecond();
        state.counters["block_over_" + name + "_cpu"] = timing.firstOverSecondCpu();
    }
}

// Each round: the block fits the portrait's marked face in a copy of the caller's Context, and
// the CNN fitter fits the same face from the same BGR photo.
void fitterBlockBesideCnnFitter(benchmark::State& state, const char* modification, int fitter_id, const char* file) {
    auto fitter = block("FACE_FITTER", modification);
    qel::fitter::CNNFitter cnn(fitter_id, detector_test::modelPath(file), false, false);
    const auto image = imaget::fromMat(detector_test::photo("portrait.jpg"), false, true);
    pairedRounds(
        state, fitter, portraitCaller(),
        [&] { benchmark::DoNotOptimize(cnn.fit(image, fitter_test::kPortraitFace.box, {}, 0.f)); }, "cnn_fitter",
        false);
}

void BM_MeshBlock(benchmark::State& state) { fitterBlockBesideCnnFitter(state, "mesh", 1, "fitter_mesh.bin"); }
void BM_FdaBlock(benchmark::State& state) { fitterBlockBesideCnnFitter(state, "fda", 0, "fitter_fda.bin"); }

// The regressor's layers: a 3 x 3 convolution of stride 2 to 16 channels, thirteen depthwise
// separable pairs (to 32, 64, 64, 128, 128, 256 six times, 512, 512 channels; stride 2 where the
// count doubles, but for the first), the spatial mean and a fully connected layer to 62 values;
// ReLU after every convolution. Weights of a fixed random draw scaled by each layer's fan-in.
std::string regressorGraph() {
    onnx::ModelProto model;
    model.set_ir_version(7);
    model.add_opset_import()->set_version(13);
    onnx::GraphProto& graph = *model.mutable_graph();
    graph.set_name("regressor_shape");
    cv::RNG rng(62);
    int layer = 0;
    std::string value = "x";
    const auto weights = [&](std::int64_t count, std::int64_t fan_in) {
        std::vector<float> w(std::size_t(count), 0.f);
        for (float& v : w) v = float(rng.gaussian(std::sqrt(2.0 / double(fan_in))));
        return w;
    };
    const auto conv = [&](std::int64_t in, std::int64_t out, int stride, int kernel, bool depthwise) {
        const std::string name = "conv" + std::to_string(layer++);
        const std::int64_t per_group = depthwise ? 1 : in;
        ms::addFloatInitializer(graph, name + "_w", {out, per_group, kernel, kernel},
                                weights(out * per_group * kernel * kernel, per_group * kernel * kernel));
        ms::addFloatInitializer(graph, name + "_b", {out}, std::vector<float>(std::size_t(out), 0.01f));
        onnx::NodeProto& node = ms::addNode(graph, "Conv", {value, name + "_w", name + "_b"}, name);
        const std::int64_t pad = kernel / 2;
        ms::setWindow(node, {pad, pad, pad, pad}, stride, kernel);
        if (depthwise) ms::addAttribute(node, "group", onnx::AttributeProto::INT)->set_i(in);
        ms::addNode(graph, "Relu", {name}, name + "_relu");
        value = name + "_relu";
    };
    conv(3, 16, 2, 3, false);
    const struct {
        std::int64_t out;
        int stride;
    } pairs[] = {{32, 1}, {64, 2}, {64, 1}, {128, 2}, {128, 1}, {256, 2}, {256, 1}, {256, 1},
                 {256, 1}, {256, 1}, {256, 1}, {512, 2}, {512, 1}};
    std::int64_t channels = 16;
    for (const auto& pair : pairs) {
        conv(channels, channels, pair.stride, 3, true);
        conv(channels, pair.out, 1, 1, false);
        channels = pair.out;
    }
    ms::addSpatialMean(graph, value, "pooled");
    ms::addFloatInitializer(graph, "fc_w", {62, channels}, weights(62 * channels, channels));
    ms::addFloatInitializer(graph, "fc_b", {62}, std::vector<float>(62, 0.f));
    ms::addAttribute(ms::addNode(graph, "Gemm", {"pooled", "fc_w", "fc_b"}, "y"), "transB", onnx::AttributeProto::INT)
        ->set_i(1);
    ms::setInputAndOutput(graph, "x", {1, 3, 120, 120}, "y", {1, 62});
    return ms::deterministicBytes(model);
}

// The block's square (crop kind 2) of a box in pixels, zeros outside the image.
cv::Mat roiSquare(const cv::Mat& image, const cv::Rect& box) {
    const double m = (box.width + box.height) / 2.0;
    const double cx = box.x + box.width / 2.0, cy = box.y + box.height / 2.0 + 0.14 * m;
    const long h = long(std::trunc(1.58 * m)) / 2;
    const cv::Rect square(int(std::lround(cx - h)), int(std::lround(cy - h)), int(2 * h), int(2 * h));
    const cv::Rect inside = square & cv::Rect(0, 0, image.cols, image.rows);
    cv::Mat canvas = cv::Mat::zeros(square.size(), image.type());
    image(inside).copyTo(canvas(inside - square.tl()));
    return canvas;
}

// Each round: the TDDFA block fits the portrait's marked face; dnn runs the same graph on the
// same square resized to 120 x 120, (v - 127.5) / 128 in the block's blue-first order.
void BM_TddfaBlock(benchmark::State& state) {
    cv::setNumThreads(1);
    const std::string graph = regressorGraph();
    const std::string key(24, '\x5a');
    qel::tools::network_writer::ModuleRecord record;
    record.tag = qel::cnn::labels::adapter_onnx;
    record.input_size = {3, 120, 120};
    record.output_size = {62, 1, 1};
    record.model.assign(graph.begin(), graph.end());
    const std::string network = qel::tools::network_writer::networkBytes(record);
    const std::string parameters = fitter_block_test::joined(fitter_block_test::parameterParts(62));
    Context config;
    config["model_version"] = 2ll;
    config["key_len"] = static_cast<long long>(key.size());
    config["key_data"] = key;
    const std::string path = test_support::writeModelFile(
        test_support::enciphered(test_support::framedModel(network, parameters), key));
    config["model_path"] = path;
    qel::modules::FitterModule tddfa(config);
    std::filesystem::remove(path);
    cv::dnn::Net net = cv::dnn::readNetFromONNX(graph.data(), graph.size());

    const cv::Mat bgr = detector_test::photo("portrait.jpg");
    pairedRounds(
        state, tddfa, portraitCaller(),
        [&] {
            cv::Mat input;
            cv::resize(roiSquare(bgr, fitter_test::kPortraitFace.box), input, cv::Size(120, 120), 0, 0,
                       cv::INTER_LINEAR);
            net.setInput(cv::dnn::blobFromImage(input, 1 / 128.0, cv::Size(), cv::Scalar::all(127.5), false));
            benchmark::DoNotOptimize(net.forward());
        },
        "dnn", true);
}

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
BENCHMARK(BM_TddfaBlock)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainPortrait)->Unit(benchmark::kMillisecond);

}  // namespace
