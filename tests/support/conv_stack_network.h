/*
 * Builds a TFLite model in memory from a few sizes and wraps it as a network record.
 * convStackModel follows the current tensor, map size and depth from layer to layer, so the
 * constants of each layer fit the output of the one before. writeConvStackNetwork puts the
 * finished model bytes in an adapter module, the single child of a sequential module with the same
 * input and output shapes.
 */
#pragma once
// A network of a real model's size for benchmarks (writer-made, seeded weights): 3 x 3
// convolutions with RELU, stride 2 while the map is wider than 8 pixels, channels doubling from
// `first_width` up to `max_width`; the mean over the map; a fully connected layer to `outputs`
// values. As a network record: {channels, rows, cols} in (interleaved) -> {outputs, 1, 1}.
#include <ostream>
#include <random>
#include <vector>

#include "cnn/labels.h"
#include "cnn/tflite/interpreter/builtin_codes.h"
#include "network_writer/network_writer.h"
#include "support/tflite_model_writer.h"

namespace test_support {

// The first three fields have no defaults, so callers must set them.
struct ConvStack {
    int rows, cols, channels;
    int convolutions = 10;
    int first_width = 16, max_width = 64;
    int outputs = 1;
    unsigned seed = 1;
};

inline std::vector<char> convStackModel(const ConvStack& s) {
    using qel::tflite::format::BuiltinOptions;
    using qel::tflite::format::Padding;
    std::mt19937 rng(s.seed);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    // Every call draws on from the same generator, so the order of the calls is part of what a
    // seed means: moving or adding one changes all weights drawn after it.
    const auto weights = [&](std::size_t count, float scale) {
        std::vector<float> v(count);
        for (float& x : v) x = normal(rng) * scale;
        return v;
    };
    qel::tflite::testing::ModelWriter w;
    const int input = w.floatTensor("input", {1, s.rows, s.cols, s.channels});
    int value = input, rows = s.rows, cols = s.cols, depth = s.channels, width = s.first_width;
    for (int i = 0; i < s.convolutions; ++i) {
        // The shorter side decides, for both directions: 112 x 112 goes 56, 28, 14, 7 and then
        // stays at 7 with stride 1.
        const int stride = std::min(rows, cols) > 8 ? 2 : 1;
        // SAME padding gives the size divided by the stride, rounded up: 15 at stride 2 becomes 8.
        rows = (rows + stride - 1) / stride;
        cols = (cols + stride - 1) / stride;
        const std::string n = "conv" + std::to_string(i);
        // The scale shrinks with the number of inputs summed, 9 x depth, to keep activations from
        // growing: at depth 16, 144 weights of deviation 1/48 sum to a deviation of 12/48 = 0.25
        // for inputs of 1.
        const int filter = w.floatConstant(n + "_w", {width, 3, 3, depth},
                                           weights(std::size_t(width) * 9 * depth, 1.0f / float(3 * depth)));
        const int bias = w.floatConstant(n + "_b", {width}, weights(std::size_t(width), 0.01f));
        const int out = w.floatTensor(n, {1, rows, cols, width});
        w.op(qel::tflite::kConv2D, {value, filter, bias}, {out}, BuiltinOptions::Conv2DOptions,
             qel::tflite::format::CreateConv2DOptions(w.fbb(), Padding::SAME, stride, stride,
                                                      qel::tflite::format::ActivationFunctionType::RELU)
                 .Union());
        value = out;
        // The next filter's input depth is this layer's width, so it is taken before the width
        // doubles.
        depth = width;
        width = std::min(width * 2, s.max_width);
    }
    // Axes 1 and 2 are the rows and columns of {1, rows, cols, depth}. Without kept dimensions the
    // mean is {1, depth}, as the fully connected layer's weights expect.
    const int axes = w.intConstant("axes", {2}, {1, 2});
    const int mean = w.floatTensor("mean", {1, depth});
    w.op(qel::tflite::kMean, {value, axes}, {mean}, BuiltinOptions::ReducerOptions,
         qel::tflite::format::CreateReducerOptions(w.fbb(), false).Union());
    const int head_w = w.floatConstant("head_w", {s.outputs, depth}, weights(std::size_t(s.outputs) * depth, 0.1f));
    const int head_b = w.floatConstant("head_b", {s.outputs}, weights(std::size_t(s.outputs), 0.1f));
    const int out = w.floatTensor("output", {1, s.outputs});
    w.op(qel::tflite::kFullyConnected, {mean, head_w, head_b}, {out}, BuiltinOptions::FullyConnectedOptions,
         qel::tflite::format::CreateFullyConnectedOptions(w.fbb()).Union());
    return w.finish({input}, {out});
}

// The network as a plain network file.
inline void writeConvStackNetwork(std::ostream& out, const ConvStack& s) {
    namespace labels = qel::cnn::labels;
    using qel::tools::network_writer::ModuleRecord;
    // Records put channels first, while the model's own input tensor has them last.
    const std::vector<std::int32_t> input = {s.channels, s.rows, s.cols}, output = {s.outputs, 1, 1};
    const ModuleRecord adapter{labels::adapter_tflite, input, output, {}, {}, {}, convStackModel(s)};
    qel::tools::network_writer::writeNetwork(out, ModuleRecord{labels::sequential, input, output, {}, {}, {adapter}, {}});
}

}  // namespace test_support
