// The installed face detection blocks' process on a 640 x 480 image (the group photo resized),
// one thread, each round beside OpenCV doing the same on the same graph: letterbox (BLF: the
// area resize), cv::dnn::blobFromImage, cv::dnn, a plain decode and cv::dnn::NMSBoxes. The ONNX
// blocks' peers run the graphs the model set writes; BLF's the ONNX copies of the public models
// (scripts/fetch_test_data.sh). Also the greedy suppression against NMSBoxes on random boxes.
#include <benchmark/benchmark.h>

#include <random>

#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>

#include "data/context/v2/ndarray.h"
#include "detector/blf_reference.h"
#include "detector/real_models.h"
#include "model_set/file_bytes.h"
#include "model_set/uld_file.h"
#include "detector/box_suppression.h"
#include "modules/detection/uld_detection_module.h"
#include "block_factory/block_factory.h"
#include "support/benchmark_once.h"
#include "support/paired_timing.h"

namespace face_detection_bench {

using qel::data::context::v2::Context;
using test_support::PairedTiming;
namespace ms = qel::tools::model_set;

// The block image (RGB) and the same picture as OpenCV reads it (BGR).
const cv::Mat& bgrFrame() {
    static const cv::Mat resized = [] {
        cv::Mat m;
        cv::resize(detector_test::photo("group_photo.jpg"), m, cv::Size(640, 480), 0, 0, cv::INTER_AREA);
        return m;
    }();
    return resized;
}

Context callerOf(const cv::Mat& bgr) {
    cv::Mat rgb;
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    Context caller;
    qel::data::cvMatToBsm(caller["image"], rgb, true);
    return caller;
}

// The static's initialiser runs once per process, however many benchmarks call this. The detector
// benchmarks call it before building a peer or a block.
void oneThread() {
    static const bool once = [] {
        cv::setNumThreads(1);
        detector_test::useInstalledKeyTable();
        return true;
    }();
    (void)once;
}

// config is taken by value, so callers can pass extra settings such as thresholds; the two keys
// set here override any they passed.
murn::vultex::zqu::ProcessingBlock block(const std::string& modification, Context config = Context()) {
    config["unit_type"] = std::string("FACE_DETECTOR");
    config["modification"] = modification;
    return murn::vultex::zqu::ProcessingBlock(config, VULTEX_BINARY_DIR);
}

// Returns indices into boxes, not boxes. Scores must run parallel to boxes, and those not above
// threshold are dropped before suppression.
std::vector<int> nmsOf(const std::vector<cv::Rect2d>& boxes, const std::vector<float>& scores, float threshold, float iou) {
    std::vector<int> kept;
    cv::dnn::NMSBoxes(boxes, scores, threshold, iou, kept);
    return kept;
}

// OpenCV on the ssyv graph: letterbox (centred, zeros), blob v / 255 in the image's order, rows
// [centre, size, face, background] above the threshold into corner boxes, NMSBoxes.
struct SsyvPeer {
    cv::dnn::Net net;
    int width, height;

    // regressions names the box tensor inside the given graph, so the two must be changed
    // together; w and h fix the input size that detect letterboxes to.
    SsyvPeer(const char* graph, const char* regressions, int w, int h) : width(w), height(h) {
        const std::string model = ms::ssyvNetworkModel(
            ms::readFileBytes(detector_test::sharedPath("models/ultraface/") + graph), regressions, w, h);
        net = cv::dnn::readNetFromONNX(model.data(), model.size());
    }

    std::size_t detect(const cv::Mat& bgr) {
        // Frame pixels per network pixel, the larger ratio so that the whole image fits. A 640 x
        // 360 image into 320 x 240 gives max(2, 1.5) = 2, an inner size of 320 x 180 and an offset
        // of (0, 30).
        const float scale = std::max(float(bgr.cols) / float(width), float(bgr.rows) / float(height));
        const cv::Size inner(int(float(bgr.cols) / scale), int(float(bgr.rows) / scale));
        cv::Mat canvas = cv::Mat::zeros(height, width, bgr.type());
        const cv::Rect place((width - inner.width) / 2, (height - inner.height) / 2, inner.width, inner.height);
        // The destination view already has the right size and type, so resize writes straight into
        // the canvas and leaves the zero border around it.
        cv::resize(bgr, canvas(place), inner, 0, 0, cv::INTER_LINEAR);
        net.setInput(cv::dnn::blobFromImage(canvas, 1.0 / 255, cv::Size(), cv::Scalar(), true, false));
        const cv::Mat rows = net.forward();
        const float* v = rows.ptr<float>();
        std::vector<cv::Rect2d> boxes;
        std::vector<float> scores;
        // The pointer advances by six in the loop header, so a skipped row still moves it on.
        for (int i = 0; i < rows.size[1]; ++i, v += 6) {
            if (!(v[4] >= 0.5f)) continue;
            // Centre to corner, then back to frame pixels less the border: (160, 120, 40, 60) at
            // scale 2 with no border becomes corner (280, 180), size 80 x 120.
            boxes.emplace_back((v[0] - v[2] / 2) * scale - place.x * scale, (v[1] - v[3] / 2) * scale - place.y * scale,
                               v[2] * scale, v[3] * scale);
            scores.push_back(v[4]);
        }
        // The score threshold is 0 because weak rows are already gone; passing 0.5 would also drop
        // a score of exactly 0.5, which the loop keeps.
        return nmsOf(boxes, scores, 0, 0.5f).size();
    }
};

// OpenCV on the first ULD part's graph: letterbox, (v - 127) / 128 in the image's order, decode
// with the priors, NMSBoxes.
struct UldPeer {
    cv::dnn::Net net;
    // One prior per output row, in the same order; detect pairs them by index.
    std::vector<std::array<float, 4>> priors = qel::modules::uldPriors(320, 240);

    UldPeer() {
        const ms::UldPart& part = ms::uldParts()[0];
        const std::string model =
            ms::uldNetworkModel(ms::readFileBytes(detector_test::sharedPath("models/ultraface/") + part.first_model),
                                part.first_regressions, part.width, part.height, part.priors);
        net = cv::dnn::readNetFromONNX(model.data(), model.size());
    }

    std::size_t detect(const cv::Mat& bgr) {
        // Network pixels per frame pixel, the inverse of SsyvPeer's scale: 0.5 for a 640 x 480
        // frame.
        const float scale = std::min(320.f / float(bgr.cols), 240.f / float(bgr.rows));
        cv::Mat resized, canvas;
        cv::resize(bgr, resized, cv::Size(cvRound(bgr.cols * scale), cvRound(bgr.rows * scale)), 0, 0, cv::INTER_LINEAR);
        const int top = (240 - resized.rows) / 2, left = (320 - resized.cols) / 2;
        cv::copyMakeBorder(resized, canvas, top, 240 - resized.rows - top, left, 320 - resized.cols - left,
                           cv::BORDER_CONSTANT, cv::Scalar::all(0));
        cv::cvtColor(canvas, canvas, cv::COLOR_BGR2RGB);
        cv::Mat values;
        // Maps 0 to about -0.992 and 255 to 1.
        canvas.convertTo(values, CV_32FC3, 1.0 / 128, -127.0 / 128);
        const int shape[] = {1, 240, 320, 3};
        // This graph takes interleaved channels, so the converted pixels are wrapped as they lie
        // instead of going through blobFromImage. The header does not own them, so values must
        // stay alive while it is used.
        net.setInput(cv::Mat(4, shape, CV_32F, values.data));
        const cv::Mat rows = net.forward();
        const float* v = rows.ptr<float>();
        std::vector<cv::Rect2d> boxes;
        std::vector<float> scores;
        for (std::size_t i = 0; i < priors.size(); ++i, v += 6) {
            // Index 1 holds the face score and 2 to 5 the box offsets.
            if (!(v[1] > 0.7f)) continue;
            const auto& [pcx, pcy, pw, ph] = priors[i];
            // Offsets are relative to the prior's size: with a prior centred at x = 100 and 20
            // wide, v[2] = 0.5 gives cx = 0.5 * 0.1 * 20 + 100 = 101, and v[4] = 0 keeps the width
            // at 20.
            const float cx = v[2] * 0.1f * pw + pcx, cy = v[3] * 0.1f * ph + pcy;
            const float w = std::exp(v[4] * 0.2f) * pw, h = std::exp(v[5] * 0.2f) * ph;
            // Boxes stay in the priors' coordinates. Only their count is returned, and overlap
            // ratios do not change under the letterbox's uniform scale and shift.
            boxes.emplace_back(cx - w / 2, cy - h / 2, w, h);
            scores.push_back(v[1]);
        }
        return nmsOf(boxes, scores, 0.7f, 0.2f).size();
    }
};

// OpenCV on the BLF copy: area resize, RGB, v / 127.5 - 1, the plain decode, NMSBoxes.
struct BlfPeer {
    detector_test::BlfModel model;
    cv::dnn::Net net;
    std::vector<float> regressions, scores;

    // The environment variable for this side must be set, since a null path cannot become a
    // string; BM_Blf checks it first.
    explicit BlfPeer(const std::string& side)
        : model(detector_test::readBlfModel(detector_test::modelPath("blf_" + side + ".bin"), "blf-" + side)),
          net(cv::dnn::readNetFromONNX(std::getenv(side == "front" ? "VULTEX_BLF_FRONT_ONNX" : "VULTEX_BLF_BACK_ONNX"))) {}

    std::size_t detect(const cv::Mat& bgr) {
        float fx, fy;
        // prepareBlfInput fills fx and fy, which the decode below needs, so this call must come
        // first.
        const cv::Mat input = detector_test::prepareBlfInput(bgr, model.width, model.height, fx, fy);
        detector_test::runDnnCopy(net, input, model.anchors.size(), regressions, scores);
        std::vector<cv::Rect2d> boxes;
        std::vector<float> kept_scores;
        for (const auto& d : detector_test::plainBlfDecode(model, regressions, scores, fx, fy, 0.5f)) {
            boxes.emplace_back(d.rect);
            kept_scores.push_back(d.score);
        }
        // The 0.5 here and in the decode, and the 0.3, repeat the thresholds BM_Blf gives the
        // block; change them together or the two sides do different work.
        return nmsOf(boxes, kept_scores, 0.5f, 0.3f).size();
    }
};

template <class Peer>
void pairedRun(benchmark::State& state, murn::vultex::zqu::ProcessingBlock detector, Peer& peer) {
    // Both sides work from the same picture, the block through an RGB context made once, the peer
    // from BGR.
    const cv::Mat& bgr = bgrFrame();
    const Context caller = callerOf(bgr);
    PairedTiming timing;
    std::size_t faces = 0, peer_faces = 0;
    for (auto _ : state) {
        timing.round(
            [&] {
                // process leaves its objects in this copy, so no round starts with an earlier
                // round's results.
                Context context = caller;
                detector.process(context);
                faces = context.at("objects").size();
            },
            [&] { peer_faces = peer.detect(bgr); });
    }
    state.counters["block_ms"] = timing.firstMs();
    state.counters["opencv_ms"] = timing.secondMs();
    // The inverse of block time over OpenCV time, so above 1 means the block is faster.
    state.counters["opencv_over_block"] = 1 / timing.firstOverSecond();
    state.counters["faces"] = double(faces);
    state.counters["opencv_faces"] = double(peer_faces);
}

void BM_Ssyv(benchmark::State& state) {
    oneThread();
    SsyvPeer peer("version-RFB-640.onnx", "460", 640, 480);
    pairedRun(state, block("ssyv"), peer);
}

void BM_SsyvLight(benchmark::State& state) {
    // At 320 x 240 the frame is halved exactly, so the letterbox has no border.
    oneThread();
    SsyvPeer peer("version-RFB-320_without_postprocessing.onnx", "boxes", 320, 240);
    pairedRun(state, block("ssyv_light"), peer);
}

void BM_Uld(benchmark::State& state) {
    oneThread();
    UldPeer peer;
    pairedRun(state, block("uld"), peer);
}

void BM_Blf(benchmark::State& state, const std::string& side) {
    oneThread();
    // Must precede the peer, whose constructor reads the same variable. The run is then reported
    // as skipped with an error while the other benchmarks go on.
    if (!std::getenv(side == "front" ? "VULTEX_BLF_FRONT_ONNX" : "VULTEX_BLF_BACK_ONNX"))
        return state.SkipWithError("the ONNX copies are not fetched");
    BlfPeer peer(side);
    pairedRun(state, block("blf_" + side, Context::createObject({{"confidence_threshold", Context(0.5)},
                                                                 {"iou_threshold", Context(0.3)}})),
              peer);
}

BENCHMARK(BM_Ssyv)->Iterations(bench_once::iterations(60))->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SsyvLight)->Iterations(bench_once::iterations(100))->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Uld)->Iterations(bench_once::iterations(100))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Blf, front, std::string("front"))->Iterations(bench_once::iterations(200))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Blf, back, std::string("back"))->Iterations(bench_once::iterations(200))->Unit(benchmark::kMillisecond);

// Greedy suppression of n random boxes (sides 10 to 60 in a 640 x 480 frame, scores 0 to 1) at
// overlap 0.5, ours against OpenCV's.
void BM_GreedyNms(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    // The fixed seed gives the same boxes for a given n in each run, so timings stay comparable.
    std::mt19937 random(7);
    std::uniform_real_distribution<float> x(0, 600), y(0, 440), side(10, 60), score(0, 1);
    std::vector<std::vector<float>> boxes;
    std::vector<cv::Rect2d> rects;
    std::vector<float> scores;
    for (std::size_t i = 0; i < n; ++i) {
        const float x1 = x(random), y1 = y(random), w = side(random), h = side(random);
        // The same box in both layouts: corner (10, 20) with size 30 x 40 is {10, 20, 40, 60} for
        // ours and (10, 20, 30, 40) for OpenCV.
        boxes.push_back({x1, y1, x1 + w, y1 + h});
        rects.emplace_back(x1, y1, w, h);
        scores.push_back(score(random));
    }
    PairedTiming timing;
    std::vector<int> ours, theirs;
    for (auto _ : state)
        timing.round([&] { qel::detector::greedyNms(boxes, scores, ours, 0, 0, 0.5f, 1); },
                     [&] { cv::dnn::NMSBoxes(rects, scores, 0, 0.5f, theirs); });
    state.counters["ours_ms"] = timing.firstMs();
    state.counters["opencv_ms"] = timing.secondMs();
    state.counters["opencv_over_ours"] = 1 / timing.firstOverSecond();
    // Compares the last round's kept indices including their order, so the same set in another
    // order gives 0.
    state.counters["same_kept"] = ours == theirs ? 1 : 0;
}
// Rounds fall from 400 to 6 as n grows, because the pairs a greedy pass may compare grow with the
// square of n.
BENCHMARK(BM_GreedyNms)->Arg(100)->Iterations(bench_once::iterations(400))->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GreedyNms)->Arg(1000)->Iterations(bench_once::iterations(40))->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GreedyNms)->Arg(10000)->Iterations(bench_once::iterations(6))->Unit(benchmark::kMillisecond);

}  // namespace face_detection_bench
