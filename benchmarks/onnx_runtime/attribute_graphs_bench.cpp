// The face-attribute graphs of the model set (the masked-face network on the 112 x 112 crop, the
// eye network on the 64 x 64 eye crop) run by the engine's runtime and by OpenCV's dnn, one
// thread each. Compare the medians of one graph.
#include "model_set/attribute_files.h"
#include "own_session.h"
#include "support/benchmark_once.h"

#include <benchmark/benchmark.h>
#include <opencv2/core/utility.hpp>
#include <opencv2/dnn.hpp>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace model_set = qel::tools::model_set;

// Runs two face-attribute networks through the engine's runtime and through OpenCV's dnn, with
// identical input bytes and shapes for both. The benchmark argument picks an entry from a table
// built once, which supplies the model, its dimensions and the tensor names. Each benchmark
// prepares its session or net and its input before the timed loop, so model loading is not part of
// the figures. The registrations share one set of arguments and repetition settings, which keeps
// the medians comparable.
struct AttributeGraph {
    std::string bytes;
    std::vector<std::int64_t> dims;
    const char* input;
    const char* output;
    const char* name;
};

std::vector<char> fileBytes(const std::string& relative) {
    std::ifstream in(std::string(VULTEX_SHARED_DIR) + "/models/" + relative, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

const AttributeGraph& attributeGraph(int g) {
    // The function-local static builds both models on the first call, whichever is asked for, and
    // the references handed out stay valid until the program exits. The index is not checked, so g
    // has to be 0 or 1.
    static const AttributeGraph graphs[] = {
        {model_set::maskNetworkModel(fileBytes("ultraface/RFB-640-masked_face-v2.onnx")), {1, 3, 112, 112}, "crop_bgr",
         "masked_face", "masked face 112x112"},
        {model_set::eyesNetworkModel(fileBytes("openvino/open-closed-eye-0001.onnx")), {1, 1, 64, 64}, "eye_crop",
         "closed_probability", "eye 64x64"},
    };
    return graphs[g];
}

std::vector<float> attributeInput(const AttributeGraph& graph) {
    std::size_t count = 1;
    for (const std::int64_t d : graph.dims) count *= static_cast<std::size_t>(d);
    std::vector<float> values(count);
    // Gives whole numbers from 0 to 254 in a scattered but repeatable order: index 7 gives 259 %
    // 255 = 4. As 37 and 255 share no factor, each value appears once in every 255 elements.
    for (std::size_t i = 0; i < count; ++i) values[i] = static_cast<float>((i * 37) % 255);
    return values;
}

void OursAttributes(benchmark::State& state) {
    cv::setNumThreads(1);
    const AttributeGraph& graph = attributeGraph(static_cast<int>(state.range(0)));
    const ort_bench::OwnSession session(VULTEX_ORT_LIBRARY, graph.bytes, graph.dims, graph.input, graph.output);
    std::vector<float> input = attributeInput(graph);
    for (auto _ : state) session.run(input);
    state.SetLabel(graph.name);
}

void OpenCvDnnAttributes(benchmark::State& state) {
    cv::setNumThreads(1);
    const AttributeGraph& graph = attributeGraph(static_cast<int>(state.range(0)));
    cv::dnn::Net net = cv::dnn::readNetFromONNX(graph.bytes.data(), graph.bytes.size());
    net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    std::vector<float> input = attributeInput(graph);
    const std::vector<int> shape(graph.dims.begin(), graph.dims.end());
    // The Mat is only a header over the vector's memory, so input must outlive blob and must not
    // be resized while it is in use. OpenCV takes int sizes, hence the converted copy of the
    // dimensions.
    const cv::Mat blob(static_cast<int>(shape.size()), shape.data(), CV_32F, input.data());
    for (auto _ : state) {
        net.setInput(blob, graph.input);
        cv::Mat out = net.forward(graph.output);
        benchmark::DoNotOptimize(out.data);
    }
    state.SetLabel(graph.name);
}

void twoGraphs(benchmark::internal::Benchmark* b) {
    // The range has to match the entries of the graph table; a third graph needs the upper bound
    // raised to 2.
    b->DenseRange(0, 1)->Unit(benchmark::kMicrosecond)->Repetitions(bench_once::repetitions(5))->ReportAggregatesOnly(true)->MinTime(bench_once::minTime(0.3));
}

}  // namespace

BENCHMARK(OursAttributes)->Apply(twoGraphs);
BENCHMARK(OpenCvDnnAttributes)->Apply(twoGraphs);
