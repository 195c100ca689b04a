// The interpreter's window convolution and depthwise kernels on each path the processor runs
// (range(1): 0 scalar, 1 AVX2/FMA, 2 AVX-512), on shapes of the ULD, mesh, small liveness and emotion networks
// (range(0), kShapes). Run pinned to one core: taskset -c 2 bench_cnn --benchmark_filter=WindowConv
#include "cnn/cpu_features.h"
#include "cnn/layers/kernels/window_conv_kernels.h"

#include <benchmark/benchmark.h>

#include <iterator>
#include <string>
#include <vector>

namespace {

using qel::cnn::kernels::PackedConvFilter;
using qel::cnn::kernels::WindowConvGeometry;

// Times the convolution and depthwise kernels on made-up data, for one shape and one instruction
// set per run. range(0) picks a row of kShapes, which geometry turns into the sizes, strides and
// padding that the kernels and the buffers share, and range(1) picks the path. Each benchmark has
// to ask pathRuns before it calls a kernel, and stop if the answer is false. Buffers and packed
// filters are made before the loop, so only the kernel calls are timed.
struct Shape {
    const char* name;
    int size, in_c, out_c, filter, stride;
    bool square = false;  // else 4:3
};

// WindowDepthwise is registered with the row numbers 0, 2 and 9, so inserting or reordering rows
// changes what it measures; new rows belong at the end. WindowConv takes in the whole table by its
// size.
const Shape kShapes[] = {
    {"3x3 16->32 /2 at 160x120", 160, 16, 32, 3, 2},
    {"1x1 64->64 at 40x30", 40, 64, 64, 1, 1},
    {"3x3 32->32 at 80x60", 80, 32, 32, 3, 1},
    {"1x1 128->128 at 20x15", 20, 128, 128, 1, 1},
    // the small liveness networks' layers
    {"3x3 1->16 /2 at 112x112", 112, 1, 16, 3, 2, true},
    {"3x3 3->16 /2 at 112x112", 112, 3, 16, 3, 2, true},
    {"3x3 16->32 /2 at 56x56", 56, 16, 32, 3, 2, true},
    {"3x3 64->64 at 7x7", 7, 64, 64, 3, 1, true},
    // the ULD-320 networks' two heaviest layers
    {"3x3 3->16 /2 at 320x240", 320, 3, 16, 3, 2},
    {"1x1 16->32 at 160x120", 160, 16, 32, 1, 1},
    // the masked-face network's branch layers at the 320 engine's size
    {"1x1 32->32 at 80x60", 80, 32, 32, 1, 1},
    {"3x3 16->16 at 40x30", 40, 16, 16, 3, 1},
    {"1x1 64->8 at 40x30", 40, 64, 8, 1, 1},
    // the emotion network's last convolution: few output channels over long windows
    {"3x3 256->7 at 8x8", 8, 256, 7, 3, 1, true},
};

// A depthwise layer has as many input as output channels, so in_c is then taken from out_c and the
// shape's own in_c is ignored.
WindowConvGeometry geometry(const Shape& s, bool depthwise) {
    WindowConvGeometry g;
    g.in_w = s.size;
    g.in_h = s.square ? s.size : s.size * 3 / 4;
    g.in_c = depthwise ? s.out_c : s.in_c;
    g.out_c = s.out_c;
    g.filter_h = g.filter_w = s.filter;
    g.stride_h = g.stride_w = s.stride;
    // Half the filter on each side, 1 for 3x3 and 0 for 1x1, which keeps the image size at stride
    // 1.
    g.pad_top = g.pad_left = s.filter / 2;
    // Integer division drops a last partial step. A 160x120 input with a 3x3 filter at stride 2
    // gives (120 + 2 - 3) / 2 + 1 = 60 rows and (160 + 2 - 3) / 2 + 1 = 80 columns.
    g.out_h = (g.in_h + 2 * g.pad_top - s.filter) / s.stride + 1;
    g.out_w = (g.in_w + 2 * g.pad_left - s.filter) / s.stride + 1;
    g.clamp_min = 0.0f;
    return g;
}

// A repeating ramp from -1 to 1, the same in each run: index 0 gives -1, 48 gives 0, 96 gives 1,
// and 97 starts again at -1.
std::vector<float> values(std::size_t n) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i % 97) / 48.0f - 1.0f;
    return v;
}

// Calling a kernel whose instructions the processor lacks would end the whole program, so such a
// run is reported as skipped instead. The scalar path, 0, needs no check.
bool pathRuns(benchmark::State& state, int path) {
    if ((path == 1 && !qel::cnn::hasAvx2Fma()) || (path == 2 && !qel::cnn::hasAvx512())) {
        state.SkipWithError("the processor does not run this path");
        return false;
    }
    return true;
}

// Indexed by range(1), so the order must match the path numbers tested in pathRuns and in the
// loops.
const char* const kPaths[] = {"scalar", "AVX2", "AVX-512"};

void WindowConv(benchmark::State& state) {
    const Shape& s = kShapes[state.range(0)];
    const int path = static_cast<int>(state.range(1));
    if (!pathRuns(state, path)) return;
    const WindowConvGeometry g = geometry(s, false);
    const auto input = values(static_cast<std::size_t>(g.in_h) * g.in_w * g.in_c);
    const auto filter = values(static_cast<std::size_t>(g.out_c) * g.filter_h * g.filter_w * g.in_c);
    const auto bias = values(static_cast<std::size_t>(g.out_c));
    std::vector<float> output(static_cast<std::size_t>(g.out_h) * g.out_w * g.out_c);
    // The packing width depends on the path, so a filter packed for one vector path is not meant
    // for the other. The scalar path gets a packed filter too, but its kernel reads the plain one.
    const int width = path == 2 ? qel::cnn::kernels::avx512FilterWidth(g) : qel::cnn::kernels::avx2FilterWidth(g.out_c);
    const PackedConvFilter packed(g, filter.data(), bias.data(), width);
    // Each call computes all the rows, from 0 to this count, in one go.
    const std::size_t rows = qel::cnn::kernels::outputRows(g);
    for (auto _ : state) {
        if (path == 2)
            qel::cnn::kernels::avx512::convolve(g, input.data(), packed, output.data(), 0, rows);
        else if (path == 1)
            qel::cnn::kernels::avx2::convolve(g, input.data(), packed, output.data(), 0, rows);
        else
            qel::cnn::kernels::scalar::convolve(g, input.data(), filter.data(), bias.data(), output.data(), 0, rows);
        benchmark::DoNotOptimize(output.data());
    }
    // One multiplication and one addition per filter weight for each output value. The first shape
    // has 80 * 60 * 32 = 153600 outputs with 3 * 3 * 16 = 144 weights each, about 44 million
    // operations per call.
    const double flops = 2.0 * static_cast<double>(output.size()) * g.filter_h * g.filter_w * g.in_c;
    state.counters["GFLOP/s"] = benchmark::Counter(flops * static_cast<double>(state.iterations()) / 1e9,
                                                   benchmark::Counter::kIsRate);
    state.SetLabel(std::string(s.name) + ", " + kPaths[path]);
}

void WindowDepthwise(benchmark::State& state) {
    const Shape& s = kShapes[state.range(0)];
    const int path = static_cast<int>(state.range(1));
    if (!pathRuns(state, path)) return;
    Shape shape = s;
    // The depthwise runs are all 3x3, whatever the row says: row 9 is a 1x1 convolution and lends
    // only its size, stride and channels. The change is made on a copy, as the table is constant.
    shape.filter = 3;
    const WindowConvGeometry g = geometry(shape, true);
    const auto input = values(static_cast<std::size_t>(g.in_h) * g.in_w * g.in_c);
    // Nine weights per channel, since each output channel sees only its own input channel.
    const auto filter = values(static_cast<std::size_t>(9) * g.out_c);
    const auto bias = values(static_cast<std::size_t>(g.out_c));
    std::vector<float> output(static_cast<std::size_t>(g.out_h) * g.out_w * g.out_c);
    const std::size_t rows = qel::cnn::kernels::outputRows(g);
    for (auto _ : state) {
        if (path == 2)
            qel::cnn::kernels::avx512::depthwise(g, input.data(), filter.data(), bias.data(), output.data(), 0, rows);
        else if (path == 1)
            qel::cnn::kernels::avx2::depthwise(g, input.data(), filter.data(), bias.data(), output.data(), 0, rows);
        else
            qel::cnn::kernels::scalar::depthwise(g, 1, input.data(), filter.data(), bias.data(), output.data(), 0, rows);
        benchmark::DoNotOptimize(output.data());
    }
    // The label is put together from the geometry because the row's name describes the full
    // convolution, with other channels and perhaps another filter.
    state.SetLabel(std::string("3x3 depthwise, ") + std::to_string(g.out_c) + " channels /" + std::to_string(s.stride) +
                   " at " + std::to_string(g.in_w) + "x" + std::to_string(g.in_h) + ", " + kPaths[path]);
}

}  // namespace

BENCHMARK(WindowConv)->ArgsProduct({benchmark::CreateDenseRange(0, static_cast<int>(std::size(kShapes)) - 1, 1), {0, 1, 2}})->Unit(benchmark::kMicrosecond);
// Rows 0, 2 and 9 all give 32 channels: 160x120 at stride 2, 80x60 at stride 1 and 160x120 at
// stride 1.
BENCHMARK(WindowDepthwise)->ArgsProduct({{0, 2, 9}, {0, 1, 2}})->Unit(benchmark::kMicrosecond);
