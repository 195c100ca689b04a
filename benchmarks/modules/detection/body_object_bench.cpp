// The installed body and object detection blocks' process on a 640 x 480 frame (the group photo
// resized), one thread, each round beside OpenCV's dnn on the same darknet files: the square
// letterbox with cv::resize, cv::dnn::blobFromImage, the forward pass, the rows above the
// threshold and cv::dnn::NMSBoxes.
#include <benchmark/benchmark.h>

#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>

#include "data/context/v2/ndarray.h"
#include "detector/real_models.h"
#include "block_factory/block_factory.h"
#include "support/benchmark_once.h"
#include "support/paired_timing.h"

namespace body_object_bench {

using qel::data::context::v2::Context;
using test_support::PairedTiming;

// The photo is decoded and resized on the first call only; later calls return the same BGR image.
const cv::Mat& frame() {
    static const cv::Mat resized = [] {
        cv::Mat m;
        cv::resize(detector_test::photo("group_photo.jpg"), m, cv::Size(640, 480), 0, 0, cv::INTER_AREA);
        return m;
    }();
    return resized;
}

// OpenCV's dnn on the darknet network: the frame padded to a square with (127, 0, 0) in RGB and
// resized to 320, RGB in [0, 1], the yolo rows whose best class score (`person_only`: class 0)
// is at least 0.5, NMSBoxes at 0.5.
struct DarknetPeer {
    cv::dnn::Net net;
    std::vector<std::string> outputs;
    bool person_only;

    DarknetPeer(const std::string& name, bool person_only) : person_only(person_only) {
        const std::string path = detector_test::sharedPath("models/yolo-fastest/") + name;
        net = cv::dnn::readNetFromDarknet(path + ".cfg", path + ".weights");
        // Naming every unconnected output makes forward return one matrix per detection head.
        outputs = net.getUnconnectedOutLayersNames();
    }

    std::size_t detect(const cv::Mat& bgr) {
        // A 640 x 480 frame gives a = 640, top = 80 and left = 0. The far borders take the
        // remainder, so an odd difference still yields an exact square.
        const int a = std::max(bgr.cols, bgr.rows), top = (a - bgr.rows) / 2, left = (a - bgr.cols) / 2;
        cv::Mat square, input;
        // The scalar is in BGR order, so the channel swap in blobFromImage turns it into (127, 0,
        // 0).
        cv::copyMakeBorder(bgr, square, top, a - bgr.rows - top, left, a - bgr.cols - left, cv::BORDER_CONSTANT,
                           cv::Scalar(0, 0, 127));
        cv::resize(square, input, cv::Size(320, 320), 0, 0, cv::INTER_LINEAR);
        net.setInput(cv::dnn::blobFromImage(input, 1.0 / 255, cv::Size(), cv::Scalar(), true, false));
        std::vector<cv::Mat> heads;
        net.forward(heads, outputs);
        const double scale = double(a) / 320;
        std::vector<cv::Rect2d> boxes;
        std::vector<float> scores;
        for (const cv::Mat& head : heads)
            for (int r = 0; r < head.rows; ++r) {
                const float* v = head.ptr<float>(r);
                // The first four values are the box's centre and size as fractions of the square;
                // class scores start at index 5.
                const float score = person_only ? v[5] : *std::max_element(v + 5, v + head.cols);
                // Written as a negation so that a NaN score is dropped too.
                if (!(score >= 0.5f)) continue;
                const double w = v[2] * a, h = v[3] * a;
                // Scales to the padded square, moves from centre to corner and removes the border.
                // For 640 x 480, (0.5, 0.5, 0.25, 0.5) gives w = 160, h = 320, x = 320 - 80 = 240
                // and y = 320 - 160 - 80 = 80.
                boxes.emplace_back(v[0] * 320 * scale - w / 2 - left, v[1] * 320 * scale - h / 2 - top, w, h);
                scores.push_back(score);
            }
        std::vector<int> kept;
        cv::dnn::NMSBoxes(boxes, scores, 0.5f, 0.5f, kept);
        return kept.size();
    }
};

// Builds the block and converts the image before the loop, so neither is timed. The block gets RGB
// and the peer BGR, each doing its own preparation inside its timed half.
void paired(benchmark::State& state, const std::string& unit_type, DarknetPeer peer) {
    cv::setNumThreads(1);
    detector_test::useInstalledKeyTable();
    Context config;
    config["unit_type"] = unit_type;
    config["modification"] = std::string("ssyv");
    murn::vultex::zqu::ProcessingBlock block(config, VULTEX_BINARY_DIR);
    cv::Mat rgb;
    cv::cvtColor(frame(), rgb, cv::COLOR_BGR2RGB);
    Context caller;
    qel::data::cvMatToBsm(caller["image"], rgb, true);
    PairedTiming timing;
    std::size_t found = 0, peer_found = 0;
    for (auto _ : state) {
        timing.round(
            [&] {
                // A fresh context each round keeps the caller's as it was; the copy is part of the
                // block's measured time.
                Context context = caller;
                block.process(context);
                found = context.at("objects").size();
            },
            [&] { peer_found = peer.detect(frame()); });
    }
    state.counters["block_ms"] = timing.firstMs();
    state.counters["opencv_ms"] = timing.secondMs();
    // Above 1 means the block was faster. The counts below come from the last round and show
    // whether both sides found a similar number of objects.
    state.counters["opencv_over_block"] = 1 / timing.firstOverSecond();
    state.counters["found"] = double(found);
    state.counters["opencv_found"] = double(peer_found);
}

void BM_BodyDetector(benchmark::State& state) {
    paired(state, "HUMAN_BODY_DETECTOR", DarknetPeer("yolo-fastest-1.1_body", true));
}
void BM_ObjectDetector(benchmark::State& state) {
    paired(state, "OBJECT_DETECTOR", DarknetPeer("yolo-fastest-1.1", false));
}

// A fixed iteration count keeps the library from choosing the number of rounds from elapsed time.
BENCHMARK(BM_BodyDetector)->Iterations(bench_once::iterations(200))->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ObjectDetector)->Iterations(bench_once::iterations(200))->Unit(benchmark::kMillisecond);

}  // namespace body_object_bench
