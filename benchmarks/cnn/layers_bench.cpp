// Pooling, fully connected and element-wise layers against OpenCV's dnn layers of the same
// shapes. Our layers run with a reused workspace; "allocs" counts heap allocations per run.
#include "cnn/labels.h"
#include "cnn/layers/elementwise.h"
#include "cnn/layers/linear.h"
#include "cnn/layers/pooling.h"
#include "network_writer/network_writer.h"
#include "utils/binaryio/binaryio.h"

#include <benchmark/benchmark.h>
#include <opencv2/dnn.hpp>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <sstream>

namespace {

// Times each layer of ours and an OpenCV counterpart on random input. An Ours benchmark describes
// its layer with record, has build write that record to bytes and construct the layer from them,
// and passes it to runOurs; its OpenCV counterpart fills LayerParams, and runOpenCv puts them in a
// net of one layer. Both runners do one forward before the timed loop, so first-run setup stays
// out of the times. The replaced operator new below feeds this counter, and runOurs reads it
// before and after its loop to report "allocs".
std::atomic<long> g_allocations{0};

}  // namespace

// Replaces the global operator new for the whole program, and the default new[] forwards here, so
// arrays are counted too. Relaxed order is enough because the counter guards no other data.
void* operator new(std::size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which would be taken for running out of memory, so a request of 0
    // bytes asks for 1.
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
// Not inlined: GCC would take the free() under a delete expression for a mismatched pair.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
// The sized form has to be replaced as well: memory from the operator new above comes from malloc,
// so each delete must end in free.
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

namespace labels = qel::cnn::labels;
namespace layers = qel::cnn::meat_simd128;
namespace nw = qel::tools::network_writer;
using qel::cnn::Size;
using qel::cnn::Tensor;

// Shapes are written {C, R, K} for our layers and {1, C, R, K} for OpenCV, a batch of one: 64 * 56
// * 56 = 200704 floats.
constexpr int C = 64, R = 56, K = 56;

// The same seed gives the same values in each run. The callers pass different seeds for input,
// weights and biases, so these do not repeat one another.
std::vector<float> randomValues(std::size_t n, unsigned seed) {
    std::mt19937 g(seed);
    std::uniform_real_distribution<float> d(-1.f, 1.f);
    std::vector<float> v(n);
    for (float& x : v) x = d(g);
    return v;
}

// The layers are constructed from a binary stream, so the record is serialised into a string and
// read back from it, with no model file needed. Extra arguments go to the constructor after the
// stream.
template <typename T, typename... Args>
std::unique_ptr<T> build(const nw::ModuleRecord& r, Args... args) {
    std::ostringstream out;
    nw::RecordWriter(out).moduleBody(r);
    std::istringstream in(out.str());
    qel::utils::binaryio::bifstream stream(in);
    return std::make_unique<T>(stream, args...);
}

// Fields and tensors default to empty for layers that are described by their tag and sizes alone,
// such as ReLU and Sigmoid.
nw::ModuleRecord record(std::uint32_t tag, std::vector<int> in, std::vector<int> out, std::vector<int> fields = {},
                        std::vector<nw::TensorRecord> tensors = {}) {
    nw::ModuleRecord r;
    r.tag = tag;
    r.input_size = in;
    r.output_size = out;
    r.fields = fields;
    r.tensors = tensors;
    return r;
}

// The input takes its size from the module, so the record's input size decides how much work is
// timed.
void runOurs(benchmark::State& state, const qel::cnn::Module& module) {
    const Size in = module.input_size();
    Tensor input;
    input.resize(in);
    const auto values = randomValues(in.total(), 1);
    std::copy(values.begin(), values.end(), input.data());
    qel::cnn::Workspace workspace;
    Tensor output;
    // An untimed run first, so that what output and workspace allocate on first use is in neither
    // the time nor the count.
    module.forward(input, output, &workspace);
    const long before = g_allocations.load();
    for (auto _ : state) {
        module.forward(input, output, &workspace);
        benchmark::DoNotOptimize(output.data());
    }
    // The mean per timed forward: 2000 calls of operator new over 1000 iterations give 2. The
    // counter covers the whole process, so allocations by other threads in the meantime would
    // count too.
    state.counters["allocs"] = double(g_allocations.load() - before) / double(state.iterations());
}

// The shape includes the batch dimension, and its length sets the dimensions of the input: 4 for
// the image layers, 2 for InnerProduct.
void runOpenCv(benchmark::State& state, const std::string& type, cv::dnn::LayerParams params, std::vector<int> shape) {
    cv::dnn::Net net;
    net.addLayerToPrev("layer", type, params);
    net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
    cv::Mat input(int(shape.size()), shape.data(), CV_32F);
    cv::randu(input, -1.f, 1.f);
    net.setInput(input);
    // OpenCV sets the net up for the input's shape on the first forward, so that run is left out
    // of the timing.
    cv::Mat output = net.forward();
    for (auto _ : state) {
        // Handing over the input is inside the timed loop, so its cost is part of OpenCV's figure.
        net.setInput(input);
        output = net.forward();
        benchmark::DoNotOptimize(output.data);
    }
}

// One number for each of kernel, stride and pad applies to both rows and columns.
cv::dnn::LayerParams poolingParams(const char* type, int kernel, int stride, int pad) {
    cv::dnn::LayerParams p;
    p.set("pool", type);
    p.set("kernel_size", kernel);
    p.set("stride", stride);
    p.set("pad", pad);
    return p;
}

void BM_MaxPool_Ours(benchmark::State& state) {
    // The 28 rows and columns of output are those of a 3x3 window at stride 2 with padding 1,
    // rounded down: (56 + 2 - 3) / 2 + 1 = 28.
    auto layer = build<layers::SpatialMaxPooling>(
        record(labels::spatial_max_pooling_padded, {C, R, K}, {C, 28, 28}, {1, 1, 3, 3, 2, 2}), true);
    runOurs(state, *layer);
}
void BM_MaxPool_OpenCV(benchmark::State& state) { runOpenCv(state, "Pooling", poolingParams("max", 3, 2, 1), {1, C, R, K}); }
void BM_AvgPool_Ours(benchmark::State& state) {
    // A 2x2 window at stride 2 without padding halves each side: (56 - 2) / 2 + 1 = 28.
    auto layer = build<layers::SpatialAveragePooling>(
        record(labels::spatial_average_pooling, {C, R, K}, {C, 28, 28}, {2, 2, 2, 2}), false);
    runOurs(state, *layer);
}
void BM_AvgPool_OpenCV(benchmark::State& state) { runOpenCv(state, "Pooling", poolingParams("ave", 2, 2, 0), {1, C, R, K}); }

// range(0): outputs of 512 inputs. At 1000 the 2 MB of weights overflow a 2 MB L2 cache and
// both sides wait on memory; at 256 they stay in it.
constexpr int kIn = 512;
void BM_Linear_Ours(benchmark::State& state) {
    const int out = static_cast<int>(state.range(0));
    // The weights have a row of 512 per output, followed by one bias per output. 1000 outputs make
    // 512000 floats, about 2 MB; 256 make 131072, or 512 KB.
    auto layer = build<layers::Linear>(record(labels::linear, {kIn, 1, 1}, {out, 1, 1}, {kIn, out},
                                              {{{out, kIn}, randomValues(std::size_t(kIn) * out, 2)}, {{out}, randomValues(out, 3)}}),
                                       false);
    runOurs(state, *layer);
}
void BM_Linear_OpenCV(benchmark::State& state) {
    const int out = static_cast<int>(state.range(0));
    cv::dnn::LayerParams p;
    p.set("num_output", out);
    p.set("bias_term", true);
    // Same layout as in BM_Linear_Ours: a row of weights per output, then the biases, in the order
    // InnerProduct expects its blobs.
    cv::Mat w(out, kIn, CV_32F), b(1, out, CV_32F);
    cv::randu(w, -1.f, 1.f);
    cv::randu(b, -1.f, 1.f);
    p.blobs = {w, b};
    runOpenCv(state, "InnerProduct", p, {1, kIn});
}

void BM_ReLU_Ours(benchmark::State& state) {
    auto layer = build<layers::ReLU>(record(labels::relu, {C, R, K}, {C, R, K}));
    runOurs(state, *layer);
}
void BM_ReLU_OpenCV(benchmark::State& state) { runOpenCv(state, "ReLU", {}, {1, C, R, K}); }

void BM_PReLU_Ours(benchmark::State& state) {
    // One slope per channel, 64 in all, as in the OpenCV counterpart.
    auto layer = build<layers::PReLU>(record(labels::prelu, {C, R, K}, {C, R, K}, {}, {{{C}, randomValues(C, 4)}}));
    runOurs(state, *layer);
}
void BM_PReLU_OpenCV(benchmark::State& state) {
    cv::dnn::LayerParams p;
    cv::Mat slopes(1, C, CV_32F);
    cv::randu(slopes, -1.f, 1.f);
    p.blobs = {slopes};
    runOpenCv(state, "ChannelsPReLU", p, {1, C, R, K});
}

void BM_BatchNorm_Ours(benchmark::State& state) {
    // The record carries two tensors with one value per channel and no mean or variance; the
    // OpenCV side is set up to leave only a scale and a shift too.
    auto layer = build<layers::SpatialBatchNormalization>(record(
        labels::spatial_batch_normalization, {C, R, K}, {C, R, K}, {}, {{{C}, randomValues(C, 5)}, {{C}, randomValues(C, 6)}}));
    runOurs(state, *layer);
}
void BM_BatchNorm_OpenCV(benchmark::State& state) {
    cv::dnn::LayerParams p;
    p.set("has_weight", true);
    p.set("has_bias", true);
    p.set("eps", 0.f);
    // With mean 0, variance 1 and eps 0 the normalisation (x - 0) / sqrt(1 + 0) gives x back, so
    // what remains is x * w + b per channel. The blobs must stay in the order mean, variance,
    // weight, bias.
    cv::Mat mean = cv::Mat::zeros(1, C, CV_32F), var = cv::Mat::ones(1, C, CV_32F), w(1, C, CV_32F), b(1, C, CV_32F);
    cv::randu(w, -1.f, 1.f);
    cv::randu(b, -1.f, 1.f);
    p.blobs = {mean, var, w, b};
    runOpenCv(state, "BatchNorm", p, {1, C, R, K});
}

void BM_Sigmoid_Ours(benchmark::State& state) {
    auto layer = build<layers::Sigmoid>(record(labels::sigmoid, {C, R, K}, {C, R, K}));
    runOurs(state, *layer);
}
void BM_Sigmoid_OpenCV(benchmark::State& state) { runOpenCv(state, "Sigmoid", {}, {1, C, R, K}); }

}  // namespace

BENCHMARK(BM_MaxPool_Ours);
BENCHMARK(BM_MaxPool_OpenCV);
BENCHMARK(BM_AvgPool_Ours);
BENCHMARK(BM_AvgPool_OpenCV);
// The argument is the output count that both sides read as range(0); keep the two lists equal so
// that the results can be compared.
BENCHMARK(BM_Linear_Ours)->Arg(1000)->Arg(256);
BENCHMARK(BM_Linear_OpenCV)->Arg(1000)->Arg(256);
BENCHMARK(BM_ReLU_Ours);
BENCHMARK(BM_ReLU_OpenCV);
BENCHMARK(BM_PReLU_Ours);
BENCHMARK(BM_PReLU_OpenCV);
BENCHMARK(BM_BatchNorm_Ours);
BENCHMARK(BM_BatchNorm_OpenCV);
BENCHMARK(BM_Sigmoid_Ours);
BENCHMARK(BM_Sigmoid_OpenCV);
