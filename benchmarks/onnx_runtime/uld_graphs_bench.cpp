// The six ULD detector graphs (face and masked-face network of each engine, at the engine's
// input size) run by the engine's runtime, by OpenCV's dnn and by ONNX Runtime's native library
// (the pinned npm package, opened by path from VULTEX_ONNXRUNTIME_PEER; skipped when unset),
// each with one thread, the process pinned to one core. Compare the medians of one graph.
// OursAgainstOnnxRuntime runs the two runtimes alternately on every graph of the shipped
// networks (shipped_graphs.h, the ULD graphs first), one run each per iteration, so a drift in
// the machine's speed between separate benchmarks does not enter their ratio. On the fitter rows
// each round also runs the model-set file's network, whose .tflite models the engine's
// interpreter runs (tflite_ms, ort_over_tflite).
#include "ort_peer.h"
#include "own_session.h"
#include "shipped_graphs.h"

#include "inference/network/load_network.h"
#include "cnn/tensor.h"
#include "cnn/workspace.h"
#include "support/benchmark_once.h"

#include <benchmark/benchmark.h>
#include <opencv2/core/utility.hpp>
#include <opencv2/dnn.hpp>
#include <sched.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {


// The process on the core it started on, OpenCV on one thread.
const bool kPinned = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(static_cast<unsigned>(std::max(0, sched_getcpu())), &set);
    cv::setNumThreads(1);
    return sched_setaffinity(0, sizeof set, &set) == 0;
}();

struct Graph {
    std::string bytes;
    int width, height;
};

// ULD graph g of the six: engine g / 2, its face (even) or masked-face (odd) network.
Graph uldGraph(int g) {
    ort_bench::ShippedGraph graph = ort_bench::shippedGraph(g);
    return {std::move(graph.bytes), static_cast<int>(graph.dims[2]), static_cast<int>(graph.dims[1])};
}

std::vector<float> inputValues(const Graph& graph) {
    std::vector<float> values(static_cast<std::size_t>(graph.width) * graph.height * 3);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i % 251) / 125.0f - 1.0f;
    return values;
}

void label(benchmark::State& state, const Graph& graph, int g) {
    state.SetLabel(std::to_string(graph.width) + "x" + std::to_string(graph.height) + (g % 2 ? " masked" : " face") +
                   (kPinned ? "" : " (not pinned)"));
}

void Ours(benchmark::State& state) {
    const int g = static_cast<int>(state.range(0));
    const Graph graph = uldGraph(g);
    const ort_bench::OwnSession session(VULTEX_ORT_LIBRARY, graph.bytes, {1, graph.height, graph.width, 3},
                                        "input_interleaved", "prior_rows");
    std::vector<float> input = inputValues(graph);
    for (auto _ : state) session.run(input);
    label(state, graph, g);
}

void OpenCvDnn(benchmark::State& state) {
    const int g = static_cast<int>(state.range(0));
    const Graph graph = uldGraph(g);
    cv::dnn::Net net = cv::dnn::readNetFromONNX(graph.bytes.data(), graph.bytes.size());
    net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    std::vector<float> input = inputValues(graph);
    const int shape[] = {1, graph.height, graph.width, 3};
    const cv::Mat blob(4, shape, CV_32F, input.data());
    for (auto _ : state) {
        net.setInput(blob, "input_interleaved");
        cv::Mat out = net.forward("prior_rows");
        benchmark::DoNotOptimize(out.data);
    }
    label(state, graph, g);
}

void OnnxRuntime(benchmark::State& state) {
    if (!ort_peer::Session::available())
        return state.SkipWithError("VULTEX_ONNXRUNTIME_PEER is not set (scripts/fetch_test_data.sh)");
    const int g = static_cast<int>(state.range(0));
    const Graph graph = uldGraph(g);
    const ort_peer::Session session(graph.bytes, {1, graph.height, graph.width, 3}, "input_interleaved", "prior_rows");
    std::vector<float> input = inputValues(graph);
    for (auto _ : state) session.run(input);
    state.SetLabel(std::string("ONNX Runtime ") + session.version() + ", " + std::to_string(graph.width) + "x" +
                   std::to_string(graph.height) + (g % 2 ? " masked" : " face"));
}

// A row's engine network on the row's input (the same values in the same order), one thread.
class ShippedNetwork {
public:
    ShippedNetwork(const std::string& bytes, const std::vector<float>& input) {
        std::istringstream stream(bytes);
        network_ = qel::cnn::loadNetwork(stream, {});
        input_.resize(network_->input_size(), &workspace_);
        if (input_.size().total() != input.size()) throw std::runtime_error("the network takes another input size");
        std::copy(input.begin(), input.end(), input_.data());
    }
    void run() { network_->forward(input_, output_, &workspace_); }

private:
    cv::Ptr<qel::cnn::Module> network_;
    qel::cnn::Workspace workspace_;
    qel::cnn::Tensor input_, output_;
};

void OursAgainstOnnxRuntime(benchmark::State& state) {
    if (!ort_peer::Session::available())
        return state.SkipWithError("VULTEX_ONNXRUNTIME_PEER is not set (scripts/fetch_test_data.sh)");
    const ort_bench::ShippedGraph graph = ort_bench::shippedGraph(static_cast<int>(state.range(0)));
    if (graph.bytes.empty()) return state.SkipWithError(graph.missing.c_str());
    const ort_bench::OwnSession own(VULTEX_ORT_LIBRARY, graph.bytes, graph.dims, graph.input, graph.output);
    const ort_peer::Session peer(graph.bytes, graph.dims, graph.input, graph.output);
    std::vector<float> input = ort_bench::shippedInput(graph);
    std::unique_ptr<ShippedNetwork> network;
    if (!graph.network.empty()) network = std::make_unique<ShippedNetwork>(graph.network, input);
    using Clock = std::chrono::steady_clock;
    Clock::duration ours{}, theirs{}, interpreted{};
    for (auto _ : state) {
        const auto start = Clock::now();
        own.run(input);
        const auto middle = Clock::now();
        peer.run(input);
        const auto end = Clock::now();
        ours += middle - start;
        theirs += end - middle;
        if (network) {
            network->run();
            interpreted += Clock::now() - end;
        }
    }
    const auto ms = [&](Clock::duration d) {
        return std::chrono::duration<double, std::milli>(d).count() / static_cast<double>(state.iterations());
    };
    state.counters["ours_ms"] = ms(ours);
    state.counters["ort_ms"] = ms(theirs);
    state.counters["ort_over_ours"] = ms(theirs) / ms(ours);
    if (network) {
        state.counters["tflite_ms"] = ms(interpreted);
        state.counters["ort_over_tflite"] = ms(theirs) / ms(interpreted);
    }
    state.SetLabel(graph.name + (kPinned ? "" : " (not pinned)"));
}

void sixGraphs(benchmark::internal::Benchmark* b) {
    b->DenseRange(0, 5)->Unit(benchmark::kMillisecond)->Repetitions(bench_once::repetitions(5))->ReportAggregatesOnly(true)->MinTime(bench_once::minTime(0.5));
}

}  // namespace

BENCHMARK(Ours)->Apply(sixGraphs);
BENCHMARK(OpenCvDnn)->Apply(sixGraphs);
BENCHMARK(OnnxRuntime)->Apply(sixGraphs);
BENCHMARK(OursAgainstOnnxRuntime)
    ->DenseRange(0, ort_bench::kShippedGraphs - 1)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(bench_once::repetitions(5))
    ->ReportAggregatesOnly(true)
    ->MinTime(bench_once::minTime(0.5));
