// The light face detector through the ONNX adapter and the engine's model runtime, beside the
// same model run by OpenCV's dnn module directly: the difference is the cost of the layers.
#include "inference/onnx_adapter/adapter_onnx.h"

#include "cnn/labels.h"
#include "support/benchmark_once.h"
#include "utils/binaryio/binaryio.h"

#include <benchmark/benchmark.h>
#include <opencv2/dnn.hpp>

#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

namespace {

constexpr int kWidth = 320, kHeight = 240;

// Reads the raw bytes unformatted. A file that can't be opened throws nothing here: the result is
// an empty string.
std::string modelBytes() {
    std::ifstream file(std::string(VULTEX_SHARED_DIR) + "/models/ultraface/version-RFB-320_without_postprocessing.onnx",
                       std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void putInt(std::ostream& out, std::int32_t value) { out.write(reinterpret_cast<const char*>(&value), 4); }

// Builds the adapter's record in memory: for each port a type tag, the number of dimensions and
// the dimensions, then the graph's byte count and its bytes. Two ports of five integers and the
// count put 44 bytes ahead of the graph.
std::unique_ptr<qel::cnn::AdapterONNX> makeAdapter(const std::string& model) {
    std::ostringstream record;
    const std::vector<std::vector<std::int32_t>> sizes = {{3, kHeight, kWidth}, {2, 4420, 1}};
    for (const auto& port : sizes) {
        putInt(record, static_cast<std::int32_t>(qel::cnn::labels::torch_long_storage));
        putInt(record, static_cast<std::int32_t>(port.size()));
        for (const std::int32_t v : port) putInt(record, v);
    }
    putInt(record, static_cast<std::int32_t>(model.size()));
    record << model;
    // Both streams end with this function, so the adapter has to read what it needs in its
    // constructor.
    std::istringstream in(record.str());
    qel::utils::binaryio::bifstream stream(in);
    return std::make_unique<qel::cnn::AdapterONNX>(stream, qel::cnn::RuntimeSettings{});
}

// A repeating ramp from -1 (i = 0) through 0 (i = 125) to 1 (i = 250). Both benchmarks fill their
// input by the same flat index, so the two networks see the same values.
float inputValue(std::size_t i) { return float(i % 251) / 125.0f - 1.0f; }

void UltrafaceThroughAdapter(benchmark::State& state) {
    const auto adapter = makeAdapter(modelBytes());
    qel::cnn::Tensor input, output;
    input.resize({3, kHeight, kWidth});
    for (std::size_t i = 0; i < input.size().total(); ++i) input.data()[i] = inputValue(i);
    qel::cnn::Workspace workspace;
    for (auto _ : state) {
        adapter->forward(input, output, &workspace);
        benchmark::DoNotOptimize(output.data());
    }
}

void UltrafaceOpenCvDnnDirect(benchmark::State& state) {
    const std::string model = modelBytes();
    cv::dnn::Net net = cv::dnn::readNetFromONNX(model.data(), model.size());
    net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    // The leading 1 is the batch dimension that the adapter's tensor leaves out; both hold 3 * 240
    // * 320 = 230400 values.
    const int shape[] = {1, 3, kHeight, kWidth};
    cv::Mat blob(4, shape, CV_32F);
    for (std::size_t i = 0; i < blob.total(); ++i) blob.ptr<float>()[i] = inputValue(i);
    const std::vector<cv::String> outputs = {"scores", "boxes"};
    std::vector<cv::Mat> results;
    for (auto _ : state) {
        // Set in every round, as the adapter is also handed its input on each forward call.
        net.setInput(blob, "input");
        net.forward(results, outputs);
        benchmark::DoNotOptimize(results[0].data);
    }
}

}  // namespace

BENCHMARK(UltrafaceThroughAdapter)->Unit(benchmark::kMillisecond)->MinTime(bench_once::minTime(1.0));
BENCHMARK(UltrafaceOpenCvDnnDirect)->Unit(benchmark::kMillisecond)->MinTime(bench_once::minTime(1.0));
