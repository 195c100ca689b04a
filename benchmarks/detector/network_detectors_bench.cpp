// The capturer-side detect of the BLF and ULD detectors on a 640 x 480 frame (the group photo
// resized), one thread, beside the same networks in OpenCV's dnn with the same preparation, a
// plain decode and cv::dnn::NMSBoxes. The parts (preparation, network, decode) are timed apart.
// BLF's peers are the ONNX copies of the public models (scripts/fetch_test_data.sh), ULD's the
// public graphs cut at the scores and regressions.
#include <benchmark/benchmark.h>

#include <cmath>
#include <fstream>

#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>

#include "cnn/cpu_features.h"
#include "detector/blf/blf_adapter.h"
#include "detector/blf_reference.h"
#include "detector/real_models.h"
#include "detector/uld/uld_adapter.h"
#include "detector/uld/uld_input_kernels.h"
#include "support/uld_cut_graph.h"

namespace {

using namespace detector_test;

// Times two face detectors end to end through their adapters, the same networks run through
// OpenCV's dnn, and the separate parts of each pipeline. In the dnn versions a frame passes
// through preparation, the network, a plain decode that turns regressions into scored rectangles,
// and a final NMS; the parts benchmarks pick one step by argument and make its inputs before the
// loop. The shared setup in keepOneThread comes first in the benchmarks that open models. Another
// benchmark compares the scalar and AVX-512 kernels that fill a network's input.
constexpr float kDetectorsCoarse = 0.5f, kDetectorsNms = 0.3f;

const cv::Mat& frame() {
    static const cv::Mat resized = [] {
        cv::Mat m;
        cv::resize(photo("group_photo.jpg"), m, cv::Size(640, 480), 0, 0, cv::INTER_AREA);
        return m;
    }();
    return resized;
}

void keepOneThread() {
    static const bool once = [] {
        cv::setNumThreads(1);
        useInstalledKeyTable();
        return true;
    }();
    (void)once;
}

// BLF.

std::vector<cv::Rect> dnnNms(const std::vector<PlainDetection>& found, float score_threshold, float nms) {
    std::vector<cv::Rect> boxes;
    std::vector<float> scores;
    for (const PlainDetection& d : found) {
        boxes.push_back(d.rect);
        scores.push_back(d.score);
    }
    std::vector<int> kept;
    // NMSBoxes drops scores not above the threshold, takes the rest from the best down and returns
    // indices into boxes, so out is ordered by falling score.
    cv::dnn::NMSBoxes(boxes, scores, score_threshold, nms, kept);
    std::vector<cv::Rect> out;
    for (int i : kept) out.push_back(boxes[std::size_t(i)]);
    return out;
}

const char* blfCopy(const std::string& side) {
    // Null when the variable isn't set, so callers have to test the result before they load a net
    // from it. A side other than front reads the back variable.
    return std::getenv(side == "front" ? "VULTEX_BLF_FRONT_ONNX" : "VULTEX_BLF_BACK_ONNX");
}

void BM_BlfEngine(benchmark::State& state, const std::string& side) {
    keepOneThread();
    const qel::cnn::RuntimeSettings settings;
    qel::BlfAdapter adapter(modelPath("blf_" + side + ".bin"), "blf-" + side, settings, kDetectorsCoarse, kDetectorsNms, kDetectorsCoarse);
    const auto image = imageOf(frame());
    std::vector<qel::DetectedRect> records;
    for (auto _ : state) {
        adapter.detect(image, records, false);
        benchmark::DoNotOptimize(records.data());
    }
    state.counters["faces"] = double(records.size());
}

void BM_BlfDnn(benchmark::State& state, const std::string& side) {
    keepOneThread();
    if (!blfCopy(side)) return state.SkipWithError("the ONNX copies are not fetched");
    const BlfModel model = readBlfModel(modelPath("blf_" + side + ".bin"), "blf-" + side);
    cv::dnn::Net net = cv::dnn::readNetFromONNX(blfCopy(side));
    std::vector<float> regressions, scores;
    std::vector<cv::Rect> faces;
    for (auto _ : state) {
        float fx, fy;
        const cv::Mat input = prepareBlfInput(frame(), model.width, model.height, fx, fy);
        runDnnCopy(net, input, model.anchors.size(), regressions, scores);
        faces = dnnNms(plainBlfDecode(model, regressions, scores, fx, fy, kDetectorsCoarse), kDetectorsCoarse, kDetectorsNms);
    }
    state.counters["faces"] = double(faces.size());
}

void BM_BlfParts(benchmark::State& state, const std::string& side) {
    keepOneThread();
    const BlfModel model = readBlfModel(modelPath("blf_" + side + ".bin"), "blf-" + side);
    float fx, fy;
    const cv::Mat input = prepareBlfInput(frame(), model.width, model.height, fx, fy);
    qel::cnn::Workspace workspace;
    qel::cnn::Tensor in, out;
    in.resize(model.network->input_size(), &workspace);
    std::copy_n(input.ptr<float>(), in.size().total(), in.data());
    // This run outside the loop gives the decode case real outputs to work on.
    model.network->forward(in, out, &workspace);
    const std::size_t n = model.anchors.size();
    // The output holds 2 leading values, then 16 regressions per anchor, then one score per
    // anchor. With 10 anchors the regressions would be at 2 to 161 and the scores at 162 to 171.
    const std::vector<float> regressions(out.data() + 2, out.data() + 2 + 16 * n), scores(out.data() + 2 + 16 * n, out.data() + 2 + 17 * n);
    cv::dnn::Net net;
    // The ONNX copy is loaded for the dnn case alone, so the other three parts run without it.
    if (state.range(0) == 2) {
        if (!blfCopy(side)) return state.SkipWithError("the ONNX copies are not fetched");
        net = cv::dnn::readNetFromONNX(blfCopy(side));
    }
    std::vector<float> their_regressions, their_scores;
    for (auto _ : state) {
        switch (state.range(0)) {
            case 0: benchmark::DoNotOptimize(prepareBlfInput(frame(), model.width, model.height, fx, fy).data); break;
            case 1: model.network->forward(in, out, &workspace); break;
            case 2: runDnnCopy(net, input, n, their_regressions, their_scores); break;
            case 3: benchmark::DoNotOptimize(dnnNms(plainBlfDecode(model, regressions, scores, fx, fy, kDetectorsCoarse), kDetectorsCoarse, kDetectorsNms)); break;
        }
    }
    state.SetLabel(state.range(0) == 0 ? "preparation" : state.range(0) == 1 ? "engine network" : state.range(0) == 2 ? "dnn network" : "decode");
}

BENCHMARK_CAPTURE(BM_BlfEngine, front, std::string("front"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BlfDnn, front, std::string("front"))->Unit(benchmark::kMillisecond);
// DenseRange includes both ends, so this registers the four parts 0 to 3.
BENCHMARK_CAPTURE(BM_BlfParts, front, std::string("front"))->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BlfEngine, back, std::string("back"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BlfDnn, back, std::string("back"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BlfParts, back, std::string("back"))->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

// ULD, first engine (320 x 240). Argument: 1 the first network, 2 both.

constexpr float kUldScore = 0.7f;

std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The graphs and the names of their regression outputs are kept in parallel vectors, so index n
// must mean the same network in both. Both graphs are cut for a 320 x 240 input, which lets one
// blob serve them. Construction reads and cuts both files even when a benchmark uses the first
// alone.
struct UldPeer {
    std::vector<cv::dnn::Net> nets;
    std::vector<std::string> regressions;
    UldPeer() {
        const std::pair<const char*, const char*> graphs[] = {{"version-RFB-320_without_postprocessing.onnx", "boxes"},
                                                              {"RFB-640-masked_face-v2.onnx", "462"}};
        for (const auto& [file, output] : graphs) {
            const std::string cut = vultex_test::cutUldGraph(fileText(sharedPath("models/ultraface/") + file), output, 320, 240);
            nets.push_back(cv::dnn::readNetFromONNX(cut.data(), cut.size()));
            regressions.push_back(output);
        }
    }
};

// Values become (v - 127) / 128, so 0 turns into about -0.992 and 255 into 1. The first conversion
// also changes bytes to floats, so the subtraction can go below zero. box is filled for the
// decode, which needs it to undo the letterboxing.
cv::Mat prepareUldInput(const cv::Mat& bgr, qel::detector::Letterbox& box) {
    box = qel::detector::letterbox(bgr, 320, 240);
    cv::Mat input;
    cv::cvtColor(box.image, input, cv::COLOR_BGR2RGB);
    input.convertTo(input, CV_32FC3, 1, -127);
    input.convertTo(input, CV_32FC3, 1.0 / 128, 0);
    return input;
}

// Scores and regressions of one cut graph: a plain decode against the engine's priors.
void plainUldDecode(const std::vector<qel::detector::UldCNNDetector::Prior>& priors, const cv::Mat& scores,
                    const cv::Mat& boxes, const qel::detector::Letterbox& box, const cv::Size& image,
                    std::vector<cv::Rect2d>& rects, std::vector<float>& kept_scores) {
    const std::size_t classes = scores.total() / priors.size();
    const float* s = scores.ptr<float>();
    const float* r = boxes.ptr<float>();
    for (std::size_t p = 0; p < priors.size(); ++p) {
        // Class 0 counts as background here, so the score is what remains for the other classes
        // together, however many the graph has.
        const float score = 1 - s[p * classes];
        // The negated comparison drops a NaN score as well.
        if (!(score > kDetectorsCoarse)) continue;
        const auto& prior = priors[p];
        // Centre offsets are in tenths of the prior's size: a prior at 0.5 with width 0.2 and a
        // regression of 1 gives 0.5 + 0.1 * 0.2 = 0.52. Width and height scale by an exponential,
        // so a regression of 0 keeps the prior's size and a negative one shrinks it without
        // changing its sign.
        const float cx = prior.cx + r[4 * p] * 0.1f * prior.width, cy = prior.cy + r[4 * p + 1] * 0.1f * prior.height;
        const float w = prior.width * std::exp(r[4 * p + 2] * 0.2f), h = prior.height * std::exp(r[4 * p + 3] * 0.2f);
        // Corners are clamped to the network input, then mapped to the image. With left 40 and
        // width 240, x = 0.5 becomes (0.5 - 0.125) / 0.75 = 0.5, or 320 in an image 640 wide. A
        // corner in the padding lands outside the image, as nothing clamps it after the mapping.
        const double x1 = (std::clamp(cx - w / 2, 0.f, 1.f) - box.left / 320) / (box.width / 320) * image.width;
        const double y1 = (std::clamp(cy - h / 2, 0.f, 1.f) - box.top / 240) / (box.height / 240) * image.height;
        const double x2 = (std::clamp(cx + w / 2, 0.f, 1.f) - box.left / 320) / (box.width / 320) * image.width;
        const double y2 = (std::clamp(cy + h / 2, 0.f, 1.f) - box.top / 240) / (box.height / 240) * image.height;
        rects.emplace_back(x1, y1, x2 - x1, y2 - y1);
        kept_scores.push_back(std::min(score, 1.f));
    }
}

// The number of networks changes one argument alone: 0.7 for both, 1 for the first by itself.
qel::UldAdapter uldAdapter(int networks) {
    const qel::cnn::RuntimeSettings settings;
    return qel::UldAdapter(modelPath("uld_part1.bin"), modelPath("uld_part2.bin"), modelPath("uld_part3.bin"), "uld-part1",
                           "uld-part2", "uld-part3", settings, 0, kDetectorsCoarse, kDetectorsNms, networks == 2 ? kUldScore : 1.f, kUldScore,
                           160);
}

void BM_UldEngine(benchmark::State& state) {
    keepOneThread();
    auto adapter = uldAdapter(int(state.range(0)));
    const auto image = imageOf(frame());
    std::vector<qel::DetectedRect> records;
    for (auto _ : state) {
        adapter.detect(image, records, false);
        benchmark::DoNotOptimize(records.data());
    }
    state.counters["faces"] = double(records.size());
}

void BM_UldDnn(benchmark::State& state) {
    keepOneThread();
    UldPeer peer;
    // Opened for its priors, which the plain decode needs; priors below is a reference obtained
    // through the engine, so the handle is kept through the loop.
    const qel::detector::UldEngineHandle engine(
        qel::detector::EngineKey{modelPath("uld_part1.bin"), "uld-part1", qel::cnn::RuntimeSettings()});
    const auto& priors = engine.engine()->priors();
    std::vector<int> kept;
    for (auto _ : state) {
        qel::detector::Letterbox box;
        // blobFromImage turns the interleaved image into the planar layout dnn takes, here with no
        // further scaling or channel swap.
        const cv::Mat blob = cv::dnn::blobFromImage(prepareUldInput(frame(), box));
        std::vector<cv::Rect2d> rects;
        std::vector<float> scores;
        // The networks share one blob, and the decode appends to the same vectors, so the single
        // NMS after this loop also merges faces that both networks found.
        for (int n = 0; n < state.range(0); ++n) {
            std::vector<cv::Mat> outs;
            peer.nets[std::size_t(n)].setInput(blob);
            peer.nets[std::size_t(n)].forward(outs, std::vector<std::string>{"scores", peer.regressions[std::size_t(n)]});
            plainUldDecode(priors, outs[0], outs[1], box, frame().size(), rects, scores);
        }
        cv::dnn::NMSBoxes(rects, scores, kUldScore, kDetectorsNms, kept);
    }
    state.counters["faces"] = double(kept.size());
}

void BM_UldParts(benchmark::State& state) {
    keepOneThread();
    UldPeer peer;
    const std::string key = qel::models::findModelKey("uld-part1").value();
    std::ifstream file(modelPath("uld_part1.bin"), std::ios::binary);
    qel::utils::binaryio::bifstream stream(file, key.size(), reinterpret_cast<const unsigned char*>(key.data()));
    const cv::Ptr<qel::cnn::Module> network = qel::cnn::loadNetwork(stream, {});
    qel::detector::Letterbox box;
    const cv::Mat input = prepareUldInput(frame(), box);
    const cv::Mat blob = cv::dnn::blobFromImage(input);
    qel::cnn::Workspace workspace;
    qel::cnn::Tensor in, out;
    in.resize(network->input_size(), &workspace);
    // The engine's network gets the interleaved values as they are, while dnn gets the planar
    // blob.
    std::copy_n(input.ptr<float>(), in.size().total(), in.data());
    std::vector<cv::Mat> outs;
    peer.nets[0].setInput(blob);
    // Fills outs ahead of the loop so that the decode case has outputs to read.
    peer.nets[0].forward(outs, std::vector<std::string>{"scores", "boxes"});
    const qel::detector::UldEngineHandle engine(
        qel::detector::EngineKey{modelPath("uld_part1.bin"), "uld-part1", qel::cnn::RuntimeSettings()});
    for (auto _ : state) {
        switch (state.range(0)) {
            case 0: benchmark::DoNotOptimize(prepareUldInput(frame(), box).data); break;
            case 1: network->forward(in, out, &workspace); break;
            case 2:
                peer.nets[0].setInput(blob);
                peer.nets[0].forward(outs, std::vector<std::string>{"scores", "boxes"});
                break;
            case 3: {
                // New vectors are needed each round because the decode appends; reused ones would
                // grow from round to round.
                std::vector<cv::Rect2d> rects;
                std::vector<float> scores;
                std::vector<int> kept;
                plainUldDecode(engine.engine()->priors(), outs[0], outs[1], box, frame().size(), rects, scores);
                cv::dnn::NMSBoxes(rects, scores, kUldScore, kDetectorsNms, kept);
                break;
            }
        }
    }
    state.SetLabel(state.range(0) == 0 ? "preparation" : state.range(0) == 1 ? "engine network" : state.range(0) == 2 ? "dnn network" : "decode");
}

// The input values of the 1280 x 960 network from a frame of that size: 0 the scalar kernel, 1
// the AVX-512 kernel.
void BM_UldInputRows(benchmark::State& state) {
    // This has to come before the kernel is called, as AVX-512 instructions fault on a processor
    // without them.
    if (state.range(0) == 1 && !qel::cnn::hasAvx512()) return state.SkipWithError("the processor runs no AVX-512");
    const qel::detector::UldInputRow kernel =
        state.range(0) == 0 ? qel::detector::uldInputRowScalar : qel::detector::uldInputRowAvx512;
    cv::Mat bgr(960, 1280, CV_8UC3);
    cv::RNG(5).fill(bgr, cv::RNG::UNIFORM, 0, 256);
    std::vector<float> values(std::size_t(bgr.total()) * 3);
    for (auto _ : state) {
        // A row takes 1280 * 3 = 3840 floats, so row 1 starts at index 3840 and the rows fill
        // values without gaps.
        for (int r = 0; r < bgr.rows; ++r) kernel(bgr.ptr<std::uint8_t>(r), bgr.cols, values.data() + std::size_t(r) * bgr.cols * 3);
        benchmark::DoNotOptimize(values.data());
    }
    state.SetLabel(state.range(0) == 0 ? "scalar" : "avx512");
}

BENCHMARK(BM_UldEngine)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UldInputRows)->DenseRange(0, 1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UldDnn)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UldParts)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

}  // namespace
