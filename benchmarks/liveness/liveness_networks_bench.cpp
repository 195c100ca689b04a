// The depth and infrared liveness networks, one thread: no trained network is public, so each
// is writer-made at a real model's size (ten 3 x 3 convolutions, 16 to 64 channels, a linear
// head) as one ONNX graph, run by the engine (the graph in an ONNX adapter record, as the
// model files hold it) and by OpenCV's dnn on the same graph.
#include <benchmark/benchmark.h>

#include <cmath>
#include <sstream>
#include <stdexcept>

#include <opencv2/core/utility.hpp>
#include <opencv2/dnn.hpp>

#include "cnn/labels.h"
#include "inference/network/load_network.h"
#include "cnn/tensor.h"
#include "network_writer/network_writer.h"
#include "support/conv_stack_onnx.h"

namespace {

struct Network {
    const char* name;
    test_support::ConvStack shape;
    std::string graph;
    cv::Ptr<qel::cnn::Module> ours;
    cv::dnn::Net peer;
};

cv::Mat picture(const test_support::ConvStack& s) {
    cv::Mat m(s.rows, s.cols, CV_32FC(s.channels));
    cv::randu(m, 0, 1);
    return m;
}

std::vector<float> oursOn(const qel::cnn::Module& network, const cv::Mat& in) {
    qel::cnn::Tensor input, output;
    input.resize(network.input_size());
    std::copy_n(in.ptr<float>(), input.size().total(), input.data());
    network.forward(input, output);
    return {output.data(), output.data() + output.size().total()};
}

// The same picture gives the same outputs in both, or the comparison is void.
void requireSameOutputs(Network& net) {
    const cv::Mat in = picture(net.shape);
    const std::vector<float> ours = oursOn(*net.ours, in);
    net.peer.setInput(cv::dnn::blobFromImage(in));
    const cv::Mat peer = net.peer.forward();
    for (std::size_t i = 0; i < ours.size(); ++i)
        if (std::abs(ours[i] - peer.ptr<float>()[i]) > 1e-4f * std::max(1.0f, std::abs(ours[i])))
            throw std::runtime_error(std::string(net.name) + ": the engine and dnn disagree");
}

Network& network(int n) {
    static Network networks[] = {{"depth 1 x 112 x 112", {112, 112, 1}, {}, {}, {}},
                                 {"infrared 3 x 112 x 112", {112, 112, 3}, {}, {}, {}}};
    Network& net = networks[n];
    if (net.graph.empty()) {
        net.graph = test_support::convStackOnnx(net.shape);
        namespace labels = qel::cnn::labels;
        std::stringstream file;
        qel::tools::network_writer::writeNetwork(
            file, {labels::adapter_onnx, {net.shape.channels, net.shape.rows, net.shape.cols}, {net.shape.outputs, 1, 1},
                   {}, {}, {}, {net.graph.begin(), net.graph.end()}});
        qel::cnn::RuntimeSettings settings;
        settings.num_threads = 1;
        net.ours = qel::cnn::loadNetwork(file, settings);
        net.peer = cv::dnn::readNetFromONNX(net.graph.data(), net.graph.size());
        requireSameOutputs(net);
    }
    return net;
}

void LivenessNetwork_Ours(benchmark::State& state) {
    cv::setNumThreads(1);
    Network& net = network(static_cast<int>(state.range(0)));
    const cv::Mat in = picture(net.shape);
    qel::cnn::Tensor input, output;
    input.resize(net.ours->input_size());
    std::copy_n(in.ptr<float>(), input.size().total(), input.data());
    for (auto _ : state) {
        net.ours->forward(input, output);
        benchmark::DoNotOptimize(output.data()[0]);
    }
    state.SetLabel(net.name);
}
BENCHMARK(LivenessNetwork_Ours)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void LivenessNetwork_Dnn(benchmark::State& state) {
    cv::setNumThreads(1);
    Network& net = network(static_cast<int>(state.range(0)));
    // dnn's planar blob made once, outside the timed runs (ours reorders the interleaved crop
    // in each run).
    const cv::Mat blob = cv::dnn::blobFromImage(picture(net.shape));
    for (auto _ : state) {
        net.peer.setInput(blob);
        benchmark::DoNotOptimize(net.peer.forward().ptr<float>()[0]);
    }
    state.SetLabel(net.name);
}
BENCHMARK(LivenessNetwork_Dnn)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
