// The liveness PAD pipeline ("2d" 1), the presentation-attack block ("2d" 2 to 4, "2d_light") and
// the liveness ensemble ("2d_ensemble") on the T1 photo's face (the mesh capturer's sample), each
// round beside OpenCV's dnn doing the same work on the same ONNX graphs: the same crops (the
// blocks' own crop functions), cv::dnn::blobFromImage and the standardisation, the forward passes
// and the same fusion. The networks are of MiniFASNet's size: the two public 80 x 80 networks,
// and for the PAD network, the presentation-attack model (two heads, 6 and 3 scores) and the
// ensemble's 2D model (6 scores) the public networks with written linear heads over their three
// logits; the two classifiers are written linear layers. Before timing, each block's result is
// checked against dnn's. One thread, pinned to one core:
//   taskset -c 3 build/release/bench_liveness_blocks --benchmark_filter=Dnn
// The counters: the medians of both sides' wall times and of the rounds' dnn over block.
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <functional>

#include <opencv2/core/utility.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>

#include "cnn/labels.h"
#include "image/image_t.h"
#include "data/context/v2/ndarray.h"
#include "liveness/installed_2d_face.h"
#include "liveness/liveness_2d_model_v2.h"
#include "liveness/liveness_2d_v2.h"
#include "model_set/onnx_edit.h"
#include "modules/functions/image_functions.h"
#include "modules/functions/module_functions.h"
#include "liveness/blocks/liveness_pad_pipeline.h"
#include "liveness/blocks/liveness_tree.h"
#include "liveness/blocks/pad_estimation.h"
#include "network_writer/network_writer.h"
#include "support/paired_timing.h"

namespace {

using qel::data::context::v2::Context;
namespace ms = qel::tools::model_set;

constexpr int kSide = 80;

std::vector<char> publicGraph(const std::string& file) {
    return liveness_test::fileBytes(std::string(VULTEX_SHARED_DIR) + "/models/minifasnet/" + file);
}
const char* const kV2 = "2.7_80x80_MiniFASNetV2.onnx";
const char* const kV1SE = "4_0_0_80x80_MiniFASNetV1SE.onnx";

// A public network whose three logits feed linear heads of `sizes` scores ("head0", ...), the
// graph's outputs in their order; seeded weights, the biases 0.1 but the first head's `raised`
// entries, 6.
std::string headedGraph(const char* file, const std::vector<std::int64_t>& sizes, const std::vector<int>& raised = {}) {
    onnx::ModelProto model = ms::parseOnnxModel(publicGraph(file), "liveness");
    onnx::GraphProto& graph = *model.mutable_graph();
    graph.clear_output();
    cv::RNG rng(80);
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        const std::string name = "head" + std::to_string(i);
        std::vector<float> w(std::size_t(sizes[i] * 3));
        for (float& v : w) v = float(rng.gaussian(0.3));
        ms::addFloatInitializer(graph, name + "_w", {sizes[i], 3}, w);
        std::vector<float> bias(std::size_t(sizes[i]), 0.1f);
        if (i == 0)
            for (const int r : raised) bias[std::size_t(r)] = 6.f;
        ms::addFloatInitializer(graph, name + "_b", {sizes[i]}, bias);
        ms::addAttribute(ms::addNode(graph, "Gemm", {"output", name + "_w", name + "_b"}, name), "transB",
                         onnx::AttributeProto::INT)
            ->set_i(1);
        onnx::ValueInfoProto& output = *graph.add_output();
        output.set_name(name);
        ms::setShape(output, {1, sizes[i]});
    }
    return ms::deterministicBytes(model);
}

// A linear classifier: "x" [1, n, 1, 1] flattened times `weights` to "y" [1, 1].
std::string linearGraph(const std::vector<float>& weights) {
    onnx::ModelProto model;
    model.set_ir_version(7);
    model.add_opset_import()->set_version(13);
    onnx::GraphProto& graph = *model.mutable_graph();
    graph.set_name("classifier");
    const auto n = static_cast<std::int64_t>(weights.size());
    ms::addNode(graph, "Flatten", {"x"}, "flat");
    ms::addFloatInitializer(graph, "w", {1, n}, weights);
    ms::addAttribute(ms::addNode(graph, "Gemm", {"flat", "w"}, "y"), "transB", onnx::AttributeProto::INT)->set_i(1);
    ms::setInputAndOutput(graph, "x", {1, n, 1, 1}, "y", {1, 1});
    return ms::deterministicBytes(model);
}

// The graph as a network file's plain bytes: one ONNX record.
std::string record(const std::string& graph, std::int32_t channels, std::int32_t side, std::int32_t outputs) {
    qel::tools::network_writer::ModuleRecord made;
    made.tag = qel::cnn::labels::adapter_onnx;
    made.input_size = {channels, side, side};
    made.output_size = {outputs, 1, 1};
    made.model.assign(graph.begin(), graph.end());
    return qel::tools::network_writer::networkBytes(made);
}

std::vector<float> run(cv::dnn::Net& net, const cv::Mat& blob) {
    net.setInput(blob);
    const cv::Mat out = net.forward();
    return {out.ptr<float>(), out.ptr<float>() + out.total()};
}

std::vector<std::vector<float>> runHeads(cv::dnn::Net& net, const cv::Mat& blob) {
    net.setInput(blob);
    std::vector<cv::Mat> outs;
    net.forward(outs, std::vector<cv::String>{"head0", "head1"});
    std::vector<std::vector<float>> heads;
    for (const cv::Mat& out : outs) heads.emplace_back(out.ptr<float>(), out.ptr<float>() + out.total());
    return heads;
}

// Planes of an 8-bit crop scaled to 0..1 and standardised with the ImageNet values.
cv::Mat imageNetBlob(const cv::Mat& crop) {
    cv::Mat values;
    crop.convertTo(values, CV_32F, 1 / 255.0);
    values = (values - cv::Scalar(0.485, 0.456, 0.406)) / cv::Scalar(0.229, 0.224, 0.225);
    return cv::dnn::blobFromImage(values);
}

double liveProbability(const std::vector<float>& logits) { return qel::Liveness2DModelV2::softmax(logits)[1]; }

// The presentation-attack decoding's live score: min of the heads' softmax first entries.
double attackLiveScore(const std::vector<std::vector<float>>& heads) {
    return std::min(qel::modules::softmax(heads[0])[0], qel::modules::softmax(heads[1])[0]);
}

// The ensemble's 2D score: 1 - the largest probability of classes 3 to 5.
double ensembleLiveScore(const std::vector<float>& scores) {
    const std::vector<double> p = qel::modules::softmax(scores);
    return 1 - std::max({p[3], p[4], p[5]});
}

// T1's face: the block's Context (RGB image, one face object) and the BGR and RGB images.
struct Face : liveness_test::Installed2DFace {
    cv::Mat bgr, rgb;
    Context caller;

    Face() {
        bgr = face->image()->getBGR();
        cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
        qel::data::cvMatToBsm(caller["image"], rgb, true);
        face->toContext(caller["objects"][0]);
        caller["objects"][0]["class"] = std::string("face");
    }
    const Context& keypoints() const { return caller.at("objects").at(0).at("keypoints"); }

    static const Face& shared() {
        static const Face made;
        return made;
    }
};

// Paired rounds of the block on the caller's Context (each run's result replaces the last's) and
// of dnn's `peer`; fails when the two scores differ by more than 1e-4 of the larger.
template <class Block, class Peer>
void besideDnn(benchmark::State& state, Block& block, const std::function<double(const Context&)>& score, Peer&& peer) {
    cv::setNumThreads(1);
    Context context = Face::shared().caller;
    block.process(context);
    const double ours = score(context), theirs = peer();
    state.counters["block_score"] = ours;
    state.counters["dnn_score"] = theirs;
    if (std::fabs(ours - theirs) > 1e-4 * std::max(std::fabs(ours), std::fabs(theirs)))
        state.SkipWithError("the block and dnn disagree");
    test_support::PairedTiming timing;
    for (auto _ : state) {
        timing.round(
            [&] {
                block.process(context);
                benchmark::DoNotOptimize(context);
            },
            [&] { benchmark::DoNotOptimize(peer()); });
    }
    state.counters["block_ms"] = timing.firstMs();
    state.counters["dnn_ms"] = timing.secondMs();
    state.counters["dnn_over_block"] = 1 / timing.firstOverSecond();
}

double livenessConfidence(const Context& ctx) {
    return ctx.at("objects").at(0).at("liveness").at("confidence").get<double>();
}

// Each round: the five networks of one face (the two-scale crops, the aligned PAD crop, the two
// classifiers) in the block and in dnn.
void Dnn_PadPipeline(benchmark::State& state) {
    const Face& face = Face::shared();
    const std::string pad_graph = headedGraph(kV1SE, {4}), first_graph = linearGraph({0.4f, -0.3f, 0.2f, 0.1f}),
                      fusion_graph = linearGraph({0.3f, 0.7f});
    const std::vector<char> v2 = publicGraph(kV2), v1se = publicGraph(kV1SE);
    const liveness_test::Tree tree(std::array<std::string, 5>{
        record({v2.begin(), v2.end()}, 3, kSide, 3), record({v1se.begin(), v1se.end()}, 3, kSide, 3),
        record(pad_graph, 3, kSide, 4), record(first_graph, 4, 1, 1), record(fusion_graph, 2, 1, 1)});
    Context config = tree.config();
    config["models_folder_path"] = tree.folder;
    qel::modules::LivenessPadPipeline block(config);

    cv::dnn::Net scale27 = cv::dnn::readNetFromONNX(v2.data(), v2.size());
    cv::dnn::Net scale40 = cv::dnn::readNetFromONNX(v1se.data(), v1se.size());
    cv::dnn::Net pad = cv::dnn::readNetFromONNX(pad_graph.data(), pad_graph.size());
    cv::dnn::Net first = cv::dnn::readNetFromONNX(first_graph.data(), first_graph.size());
    cv::dnn::Net fusion = cv::dnn::readNetFromONNX(fusion_graph.data(), fusion_graph.size());
    besideDnn(state, block, livenessConfidence, [&] {
        std::vector<cv::Point2f> landmarks;
        qel::modules::extract21Landmarks(face.keypoints(), landmarks, face.bgr.cols, face.bgr.rows);
        const cv::Rect square = murn::vultex::Liveness2DEstimatorV2::faceSquare(
            std::vector<cv::Point2d>(landmarks.begin(), landmarks.end()), face.bgr.size());
        double c = 0;
        for (auto& [net, scale] : {std::pair{&scale27, 2.7f}, std::pair{&scale40, 4.0f}}) {
            const cv::Mat crop = qel::Liveness2DModelV2::networkCrop(
                face.bgr, qel::Liveness2DModelV2::enlargedSquare(square, scale, face.bgr.size()));
            c += liveProbability(run(*net, cv::dnn::blobFromImage(crop))) / 2;
        }
        cv::Mat aligned;
        qel::modules::warpAffineAntialiased(
            face.rgb, aligned, qel::modules::getFaceAlignmentTransform(face.keypoints(), face.rgb, kSide),
            {kSide, kSide});
        std::vector<float> pad_out =
            run(pad, cv::dnn::blobFromImage(aligned, 2 / 255.0, cv::Size(), cv::Scalar::all(127.5)));
        const float g = run(first, cv::Mat(std::vector<int>{1, 4, 1, 1}, CV_32F, pad_out.data()))[0];
        float fused_in[2] = {1 - g, static_cast<float>(c)};
        return double(run(fusion, cv::Mat(std::vector<int>{1, 2, 1, 1}, CV_32F, fused_in))[0]);
    });
}
BENCHMARK(Dnn_PadPipeline)->Unit(benchmark::kMillisecond);

// A model file of its own, enciphered under the tree's key, removed with the value.
struct ModelFile {
    std::string path;
    explicit ModelFile(const std::string& network)
        : path(test_support::writeModelFile(test_support::enciphered(network, liveness_test::kPartKey))) {}
    ~ModelFile() { std::filesystem::remove(path); }
};

Context keyedConfig() {
    Context config;
    config["key_len"] = static_cast<long long>(liveness_test::kPartKey.size());
    config["key_data"] = liveness_test::kPartKey;
    return config;
}

// Each round: the whole image at 80 x 80 through the two-head model.
void Dnn_PresentationAttack(benchmark::State& state) {
    const Face& face = Face::shared();
    const std::string graph = headedGraph(kV2, {6, 3});
    const ModelFile file(record(graph, 3, kSide, 6));
    Context config = keyedConfig();
    config["model_path"] = file.path;
    qel::modules::PadEstimationModule block(config);
    cv::dnn::Net net = cv::dnn::readNetFromONNX(graph.data(), graph.size());
    besideDnn(state, block, livenessConfidence, [&] {
        cv::Mat resized;
        cv::resize(face.rgb, resized, {kSide, kSide}, 0, 0, cv::INTER_LINEAR);
        return attackLiveScore(runHeads(net, imageNetBlob(resized)));
    });
}
BENCHMARK(Dnn_PresentationAttack)->Unit(benchmark::kMillisecond);

// Each round: the whole image through the two-head model and the aligned face through the 2D
// model (whose attack classes stand out, so that its score is the smaller), the smaller score.
void Dnn_Ensemble(benchmark::State& state) {
    const Face& face = Face::shared();
    const std::string attack_graph = headedGraph(kV2, {6, 3}), face_graph = headedGraph(kV1SE, {6}, {4});
    const ModelFile attack_file(record(attack_graph, 3, kSide, 6)), face_file(record(face_graph, 3, kSide, 6));
    Context config = keyedConfig();
    config["model_path_part_1"] = attack_file.path;
    config["model_path_part_2"] = face_file.path;
    qel::modules::LivenessEnsembleModule block(config);
    cv::dnn::Net attack = cv::dnn::readNetFromONNX(attack_graph.data(), attack_graph.size());
    cv::dnn::Net aligned_face = cv::dnn::readNetFromONNX(face_graph.data(), face_graph.size());
    besideDnn(state, block, livenessConfidence, [&] {
        cv::Mat resized, aligned;
        cv::resize(face.rgb, resized, {kSide, kSide}, 0, 0, cv::INTER_LINEAR);
        const double first = attackLiveScore(runHeads(attack, imageNetBlob(resized)));
        cv::warpAffine(face.rgb, aligned, qel::modules::getFaceAlignmentTransform(face.keypoints(), face.rgb, kSide),
                       {kSide, kSide}, cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT);
        return std::min(first, ensembleLiveScore(run(aligned_face, imageNetBlob(aligned))));
    });
}
BENCHMARK(Dnn_Ensemble)->Unit(benchmark::kMillisecond);

}  // namespace
