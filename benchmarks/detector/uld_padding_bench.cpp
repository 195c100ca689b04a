// The ULD detector's 1280 x 960 face network on a letterboxed ORL face (upscaled three times, as
// the roll tests make it: 38 % of the input's columns are padding), one thread: the network's
// row band chains leave out the padding's columns. Paired in each iteration with the same input
// whose padding varies from pixel to pixel by one part in ten million (no column repeats, so
// every column is computed), which costs the same arithmetic otherwise.
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "inference/network/load_network.h"
#include "cnn/workspace.h"
#include "detector/real_models.h"
#include "detector/uld/uld_detector.h"
#include "models/model_keys.h"
#include "support/benchmark_once.h"
#include "utils/binaryio/binaryio.h"

namespace {

using namespace detector_test;

// The network's input values (interleaved RGB, (v - 127) / 128) of the letterboxed face, and the
// rectangle of the face in it.
cv::Mat letterboxedFace(cv::Rect& placed) {
    cv::Mat face = cv::imread(sharedPath("data/orl-faces/s1/1.pgm"), cv::IMREAD_COLOR);
    cv::resize(face, face, {}, 3, 3, cv::INTER_CUBIC);
    const qel::detector::Letterbox box = qel::detector::letterbox(face, 1280, 960);
    placed = cv::Rect(int(box.left), int(box.top), int(box.width), int(box.height));
    cv::Mat values;
    cv::cvtColor(box.image, values, cv::COLOR_BGR2RGB);
    values.convertTo(values, CV_32FC3, 1.0 / 128, -127.0 / 128);
    return values;
}

void BM_UldPaddingColumns(benchmark::State& state) {
    cv::setNumThreads(1);
    useInstalledKeyTable();
    const std::string key = qel::models::findModelKey("uld-part3").value();
    std::ifstream file(modelPath("uld_part3.bin"), std::ios::binary);
    qel::utils::binaryio::bifstream stream(file, key.size(), reinterpret_cast<const unsigned char*>(key.data()));
    const cv::Ptr<qel::cnn::Module> network = qel::cnn::loadNetwork(stream, {});
    cv::Rect placed;
    const cv::Mat padded = letterboxedFace(placed);
    cv::Mat varied = padded.clone();
    for (int y = 0; y < varied.rows; ++y)
        for (int x = 0; x < varied.cols; ++x)
            if (!placed.contains({x, y})) varied.at<cv::Vec3f>(y, x) *= 1.0f + 1e-7f * float(x % 2);
    qel::cnn::Workspace workspace;
    qel::cnn::Tensor input, output;
    input.resize(network->input_size(), &workspace);
    output.resize(network->output_size(), &workspace);
    double padded_ms = 0, varied_ms = 0;
    const auto timed = [&](const cv::Mat& values, double& ms) {
        std::copy_n(values.ptr<float>(), input.size().total(), input.data());
        const auto start = std::chrono::steady_clock::now();
        network->forward(input, output, &workspace);
        ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    };
    for (auto _ : state) {
        timed(padded, padded_ms);
        timed(varied, varied_ms);
    }
    const double n = double(state.iterations());
    state.counters["padded_ms"] = padded_ms / n;
    state.counters["varied_ms"] = varied_ms / n;
    state.counters["padded_over_varied"] = padded_ms / varied_ms;
}

BENCHMARK(BM_UldPaddingColumns)->Unit(benchmark::kMillisecond)->MinTime(bench_once::minTime(5));

}  // namespace
