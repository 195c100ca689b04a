// Convolution layers against OpenCV's dnn module on the same shapes, one thread each.
// Counters: GFLOP/s counts 2 * C_out * C_in * kh * kw multiply-adds per output pixel for both.
// FmaPeak measures this core's AVX2 fused multiply-add throughput for comparison.
#include <benchmark/benchmark.h>
#include <immintrin.h>

#include <cstdint>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>

#include "cnn/convolution/spatial_convolution.h"
#include "cnn/labels.h"
#include "utils/binaryio/binaryio.h"

namespace {

using qel::cnn::Module;
using qel::cnn::Size;
using qel::cnn::Tensor;
using qel::cnn::Workspace;

// One square convolution: ci channels in, co out, an n x n input, a k x k kernel. Both engines'
// layers and the operation count are derived from these five numbers, so the two sides cannot
// differ in shape.
struct Conv {
    int ci, co, n, k, stride;
    // 1 for a 3 x 3 kernel and 0 for 1 x 1, which keeps the size at stride 1 when k is odd.
    int pad() const { return k / 2; }
    // The division rounds down: n 56, k 3, stride 2 gives (56 + 2 - 3) / 2 + 1 = 28.
    int out() const { return (n + 2 * pad() - k) / stride + 1; }
    // The leading 2.0 makes the whole product a double, so large shapes do not overflow int. {64,
    // 64, 56, 3, 2} gives 57,802,752.
    double flops() const { return 2.0 * co * ci * k * k * out() * out(); }
};

// The same seed gives the same values in every run, so timings are taken on equal data.
std::vector<float> randomFloats(std::size_t count, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
    std::vector<float> v(count);
    for (float& x : v) x = dist(rng);
    return v;
}

struct Weights {
    std::vector<float> kernels;  // [C_out][C_in][k][k]
    std::vector<float> bias;
};

// The bias takes the next seed, so it does not repeat the first kernel values. Chain steps its
// seeds by 7, which keeps the layers' seeds apart.
Weights weightsOf(const Conv& c, unsigned seed) {
    return {randomFloats(std::size_t(c.co) * c.ci * c.k * c.k, seed), randomFloats(std::size_t(c.co), seed + 1)};
}

// The layer read from its record (one-padding form).
std::unique_ptr<Module> layerOf(const Conv& c, const Weights& w) {
    // The record is built in memory in the order the constructor reads it: input shape, output
    // shape, padding and strides, kernels, bias. A field moved or left out would shift everything
    // after it.
    std::string bytes;
    auto put = [&](const void* p, std::size_t n) { bytes.append(static_cast<const char*>(p), n); };
    // Each value takes four bytes in the machine's own byte order.
    auto ints = [&](std::vector<std::int32_t> v) { put(v.data(), v.size() * 4); };
    ints({std::int32_t(qel::cnn::labels::torch_long_storage), 3, c.ci, c.n, c.n});
    ints({std::int32_t(qel::cnn::labels::torch_long_storage), 3, c.co, c.out(), c.out()});
    ints({c.pad(), c.stride, c.stride});
    ints({std::int32_t(qel::cnn::labels::torch_tensor), 4, c.co, c.ci, c.k, c.k});
    put(w.kernels.data(), w.kernels.size() * 4);
    ints({std::int32_t(qel::cnn::labels::torch_tensor), 1, c.co});
    put(w.bias.data(), w.bias.size() * 4);
    // Both streams end with this function, so the layer has to take all it needs while it is
    // constructed.
    std::istringstream in(bytes);
    qel::utils::binaryio::bifstream stream(in);
    return std::make_unique<qel::cnn::meat_simd128::SpatialConvolution>(stream, qel::cnn::RuntimeSettings(), true);
}

cv::dnn::LayerParams paramsOf(const Conv& c, const Weights& w, int index) {
    cv::dnn::LayerParams lp;
    lp.type = "Convolution";
    lp.name = "conv" + std::to_string(index);
    lp.set("kernel_size", c.k);
    lp.set("stride", c.stride);
    lp.set("pad", c.pad());
    lp.set("num_output", c.co);
    lp.set("bias_term", true);
    const int shape[] = {c.co, c.ci, c.k, c.k};
    // A Mat over outside memory does not own it. The clone gives the parameters their own copy,
    // since the weights are gone once Chain's loop moves on. The const_cast only satisfies the
    // constructor; nothing is written.
    lp.blobs.push_back(cv::Mat(4, shape, CV_32F, const_cast<float*>(w.kernels.data())).clone());
    lp.blobs.push_back(cv::Mat(1, c.co, CV_32F, const_cast<float*>(w.bias.data())).clone());
    return lp;
}

// A chain of layers: ours run with one workspace, OpenCV's as one Net.
struct Chain {
    // Builds both engines from the same weights and the same input. The list must not be empty,
    // and each layer's co and out() must equal the next one's ci and n: the 56 x 56 layer of
    // stride 2 in kNetwork is followed by one with n 28.
    explicit Chain(const std::vector<Conv>& convs) : convs(convs) {
        for (std::size_t i = 0; i < convs.size(); ++i) {
            const Weights w = weightsOf(convs[i], unsigned(7 * i + 1));
            layers.push_back(layerOf(convs[i], w));
            cv::dnn::LayerParams params = paramsOf(convs[i], w, int(i));
            net.addLayerToPrev(params.name, params.type, params);
        }
        net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
        net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
        const Conv& first = convs.front();
        const auto values = randomFloats(std::size_t(first.ci) * first.n * first.n, 99);
        input.resize({std::uint64_t(first.ci), std::uint64_t(first.n), std::uint64_t(first.n)});
        std::copy(values.begin(), values.end(), input.data());
        // OpenCV's input has a leading batch dimension of 1; the values are those of input.
        const int shape[] = {1, first.ci, first.n, first.n};
        blob = cv::Mat(4, shape, CV_32F, const_cast<float*>(values.data())).clone();
        for (const Conv& c : convs) flops += c.flops();
    }

    // Two tensors take turns as output: layer 0 writes tensors[0], layer 1 reads it and writes
    // tensors[1], layer 2 writes tensors[0] again. No layer reads the tensor it writes, and input
    // stays intact for the next pass.
    void runOurs() {
        const Tensor* in = &input;
        for (std::size_t i = 0; i < layers.size(); ++i) {
            layers[i]->forward(*in, tensors[i % 2], &workspace);
            in = &tensors[i % 2];
        }
        benchmark::DoNotOptimize(tensors[0].data());
    }

    // Setting the input is part of each pass, so its cost is in OpenCV's time.
    void runOpenCv() {
        net.setInput(blob);
        cv::Mat out = net.forward();
        benchmark::DoNotOptimize(out.data);
    }

    std::vector<Conv> convs;
    std::vector<std::unique_ptr<Module>> layers;
    cv::dnn::Net net;
    Tensor input, tensors[2];
    Workspace workspace;
    cv::Mat blob;
    double flops = 0;
};

// The flops are those of one iteration; the counter multiplies them by the iterations and divides
// by the time. 57.8 million in 1 ms show as 57.8.
void report(benchmark::State& state, double flops) {
    state.counters["GFLOP/s"] = benchmark::Counter(flops * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

// Both engines are built whichever one is timed, but before the loop, so construction is not
// measured.
void runChain(benchmark::State& state, const std::vector<Conv>& convs, bool ours) {
    cv::setNumThreads(1);
    Chain chain(convs);
    for (auto _ : state) ours ? chain.runOurs() : chain.runOpenCv();
    report(state, chain.flops);
}

// Each entry is {ci, co, n, k, stride}, and its index is the benchmark's argument: reordering the
// list changes what shape:3 means.
const Conv kShapes[] = {
    {16, 16, 112, 3, 1}, {32, 32, 56, 3, 1}, {64, 64, 56, 3, 1}, {64, 64, 28, 3, 1}, {128, 128, 28, 3, 1},
    {32, 64, 56, 1, 1},  {128, 128, 28, 1, 1}, {64, 64, 56, 3, 2},
};

void Ours(benchmark::State& state) { runChain(state, {kShapes[state.range(0)]}, true); }
void OpenCV(benchmark::State& state) { runChain(state, {kShapes[state.range(0)]}, false); }

// Registers one run per entry of kShapes, so a shape added there is measured on both sides without
// further changes.
void shapeArgs(benchmark::internal::Benchmark* b) {
    for (int i = 0; i < int(std::size(kShapes)); ++i) b->Arg(i);
    b->ArgName("shape")->Unit(benchmark::kMillisecond);
}

// Ten layers: 3 x 3, 1 x 1 and strided convolutions from 56 x 56 down to 14 x 14.
const std::vector<Conv> kNetwork = {
    {16, 32, 56, 3, 1},   {32, 32, 56, 3, 1},   {32, 64, 56, 1, 1},   {64, 64, 56, 3, 2},  {64, 64, 28, 3, 1},
    {64, 128, 28, 1, 1},  {128, 128, 28, 3, 1}, {128, 128, 28, 3, 2}, {128, 128, 14, 3, 1}, {128, 64, 14, 1, 1},
};

void OursNetwork(benchmark::State& state) { runChain(state, kNetwork, true); }
void OpenCVNetwork(benchmark::State& state) { runChain(state, kNetwork, false); }

#pragma GCC push_options
#pragma GCC target("avx2,fma")
// Twelve independent 8-lane fma chains: the core's fma throughput.
__attribute__((noinline)) void fmaChains(std::int64_t rounds, float* sink) {
    // Each step waits for the previous value of its own accumulator, so one chain would measure
    // latency. Twelve give the core other work meanwhile, and with the two constants they take 14
    // of the 16 vector registers, so nothing spills to memory.
    __m256 acc[12];
    for (int i = 0; i < 12; ++i) acc[i] = _mm256_set1_ps(float(i));
    // x = 0.999 x + 0.001 settles towards 1 from any start, so the values neither overflow nor
    // shrink into slow denormals.
    const __m256 a = _mm256_set1_ps(0.999f), b = _mm256_set1_ps(0.001f);
    for (std::int64_t r = 0; r < rounds; ++r)
        for (auto& x : acc) x = _mm256_fmadd_ps(a, x, b);
    // Handing one lane of each chain out keeps the compiler from dropping the loop as unused.
    for (int i = 0; i < 12; ++i) sink[i] = _mm256_cvtss_f32(acc[i]);
}
#pragma GCC pop_options

void FmaPeak(benchmark::State& state) {
    // fmaChains is compiled for AVX2 and FMA whatever the build's flags, so the test has to come
    // before the call: a CPU without FMA would stop on an illegal instruction.
    if (!__builtin_cpu_supports("fma")) {
        state.SkipWithError("no FMA");
        return;
    }
    constexpr std::int64_t kRounds = 1 << 20;
    float sink[12];
    for (auto _ : state) {
        fmaChains(kRounds, sink);
        benchmark::DoNotOptimize(sink);
    }
    // 12 chains of 8 lanes with 2 operations each, so 192 per round and 201,326,592 per iteration.
    // A multiply-add counts as two here as in Conv::flops, which makes the figures comparable.
    report(state, double(kRounds) * 12 * 16);
}

}  // namespace

BENCHMARK(FmaPeak);
BENCHMARK(Ours)->Apply(shapeArgs);
BENCHMARK(OpenCV)->Apply(shapeArgs);
BENCHMARK(OursNetwork)->Unit(benchmark::kMillisecond);
BENCHMARK(OpenCVNetwork)->Unit(benchmark::kMillisecond);
