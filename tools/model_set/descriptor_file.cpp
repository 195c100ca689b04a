/*
 * Builds the face descriptor as a flat list of layers from named weight tensors, then writes that
 * list as TensorFlow Lite or as ONNX. readDescriptorWeights unpacks the tensors; Builder strings
 * them into residual blocks and folds scaling and input normalisation into the convolutions.
 * tfliteOf and addOnnxLayers walk the same list, so a new layer kind has to be handled in both.
 * The template backbone ends at the spatial mean and resamples its crop first, while the template
 * heads carry the descriptor's last layer multiplied by a further linear map. Projections come
 * from fixed seeds, so that they repeat from run to run.
 */
#include "model_set/descriptor_file.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <stdexcept>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <onnx/onnx_pb.h>

#include "cnn/labels.h"
#include "cnn/tflite/interpreter/builtin_codes.h"
#include "model_set/onnx_edit.h"
#include "model_set/onnx_layers.h"
#include "model_set/value_shape.h"
#include "network_writer/network_writer.h"
#include "network_writer/tflite_model_writer.h"
#include "network_writer/tflite_ops.h"

namespace qel::tools::model_set {
namespace {

constexpr int kCrop = 200;      // the part's input side
constexpr int kDescriptorSide = 150;      // the descriptor's input side
constexpr int kFeatures = 128;  // its output
// In R, G, B order and in units of 0 to 255; conv() indexes them by input channel.
constexpr double kMeanRgb[3] = {122.782, 117.001, 104.298};

void requireDescriptor(bool condition, const std::string& what) {
    if (!condition) throw std::runtime_error("face descriptor: " + what);
}

// One layer, NHWC; value 0 is the input, layer i makes value i + 1.
struct DescriptorLayer {
    // The default matters: build() and descriptorFrontPartFileBytes() create their resize layer
    // without setting the kind.
    enum Kind { kResize, kConv, kMaxPool, kAvgPool, kPad, kAdd, kRelu, kMean, kFc } kind = kResize;
    // Numbers of earlier values; kAdd has two, the other kinds one.
    std::vector<int> inputs;
    int kernel = 1, stride = 1;
    // These describe convolutions: zero padding that keeps the size at stride 1, and a ReLU fused
    // onto the result. Pools leave both false.
    bool same = false, relu = false;
    int ci = 0, co = 0;
    std::vector<float> filter;  // OHWI (kConv), OI (kFc)
    std::vector<float> bias;
    int pad_rows = 0, pad_cols = 0, pad_channels = 0;  // appended after the values (kPad)
};

// Shapes has one entry more than layers, since value 0 is the input: layer i writes the value
// whose shape is shapes[i + 1]. Layers stand in execution order, so inputs refer to lower numbers.
struct DescriptorNetwork {
    std::vector<DescriptorLayer> layers;
    std::vector<ValueShape> shapes;  // of every value
};

// What the first convolution reads: the part's gray crop as g / 255 (one plane), or raw R, G, B
// values 0 to 255 (three planes; the descriptor's own normalisation, (v - mean) / 256, folded).
enum class DescriptorInput { kGrayUnit, kRgbRaw };

class Builder {
public:
    // Gray input starts at side 200 with one plane, raw colour at side 150 with three.
    Builder(const DescriptorWeights& weights, DescriptorInput input) : w_(weights), input_(input) {
        const int planes = input == DescriptorInput::kGrayUnit ? 1 : 3;
        net_.shapes.push_back({input == DescriptorInput::kGrayUnit ? kCrop : kDescriptorSide,
                               input == DescriptorInput::kGrayUnit ? kCrop : kDescriptorSide, planes});
    }

    // Adds the layers in execution order, x being the number of the latest value. The strings are
    // the prefixes of tensor names, so they must match the manifest.
    DescriptorNetwork build() {
        DescriptorLayer resize;
        resize.inputs = {0};
        // Added for colour input too, where both sides are 150, so that value 1 is the first
        // convolution's input in either mode. addOnnxLayers() relies on this and skips layer 0.
        int x = add(resize, {kDescriptorSide, kDescriptorSide, net_.shapes[0].c});
        x = conv(x, "conv32_down", 2, false, true, true);
        x = pool(DescriptorLayer::kMaxPool, x, 3, 2);
        for (const char* block : {"conv32_1", "conv32_2", "conv32_3"}) x = residual(x, block);
        x = residualDown(x, "conv64_down");
        for (const char* block : {"conv64_1", "conv64_2", "conv64_3"}) x = residual(x, block);
        x = residualDown(x, "conv128_down");
        for (const char* block : {"conv128_1", "conv128_2"}) x = residual(x, block);
        x = residualDown(x, "conv256_down");
        for (const char* block : {"conv256_1", "conv256_2"}) x = residual(x, block);
        x = residualDown(x, "conv256_down_out");
        const ValueShape s = net_.shapes[static_cast<std::size_t>(x)];
        // Strides, paddings and kernels all feed into this shape, so a change in any block that
        // alters the size shows up here.
        requireDescriptor(s.h == 2 && s.w == 2 && s.c == 256, "the last block is not 2 x 2 x 256");
        DescriptorLayer mean;
        mean.kind = DescriptorLayer::kMean;
        mean.inputs = {x};
        x = add(mean, {1, 1, s.c});
        const DescriptorTensor& fc = tensor("fc", {s.c, kFeatures});
        DescriptorLayer dense;
        dense.kind = DescriptorLayer::kFc;
        dense.inputs = {x};
        dense.ci = s.c;
        dense.co = kFeatures;
        dense.filter.resize(fc.values.size());
        // The tensor is stored by input, the layer wants it by output: the weight from input 3 to
        // output 5 moves from 3 * 128 + 5 = 389 to 5 * 256 + 3 = 1283.
        for (int i = 0; i < s.c; ++i)
            for (int o = 0; o < kFeatures; ++o)
                dense.filter[static_cast<std::size_t>(o * s.c + i)] = fc.values[static_cast<std::size_t>(i * kFeatures + o)];
        add(dense, {1, 1, kFeatures});
        // One first convolution, ten plain blocks and four down blocks of two each: 1 + 20 + 8 =
        // 29.
        requireDescriptor(count_ == 29, "the graph does not hold 29 convolutions");
        return net_;
    }

private:
    // Layer and shape are appended together, which keeps the two lists in step. The result is the
    // new value's number, to be passed as x to the next call.
    int add(DescriptorLayer layer, ValueShape shape) {
        net_.layers.push_back(std::move(layer));
        net_.shapes.push_back(shape);
        return static_cast<int>(net_.shapes.size()) - 1;
    }

    // The shape must match exactly, which makes the index arithmetic of the callers valid. The
    // reference points into the caller's weights.
    const DescriptorTensor& tensor(const std::string& name, const std::vector<int>& shape) const {
        const auto found = w_.find(name);
        requireDescriptor(found != w_.end(), "no tensor " + name);
        requireDescriptor(found->second.shape == shape, name + " has another shape");
        return found->second;
    }

    // Convolution, bias, then the scale layer (x * weights + biases) folded into it. The first
    // one takes the normalisation: reading gray, its weights summed over R, G, B and the channel
    // means in its bias; reading raw R, G, B, its weights divided by 256 and the means in its bias.
    int conv(int x, const std::string& prefix, int stride, bool same, bool relu, bool first = false) {
        // Both flags are false beyond the first convolution, which is the one layer that sees
        // pixels.
        const bool gray_input = first && input_ == DescriptorInput::kGrayUnit;
        const bool raw_input = first && input_ == DescriptorInput::kRgbRaw;
        const ValueShape s = net_.shapes[static_cast<std::size_t>(x)];
        // Looked up directly, not through tensor(), because kernel and channel counts are taken
        // from its shape: rows, columns, inputs, outputs.
        const auto filters = w_.find(prefix + "/conv/filters");
        requireDescriptor(filters != w_.end() && filters->second.shape.size() == 4, "no filters " + prefix);
        const int k = filters->second.shape[0], ci = filters->second.shape[2], co = filters->second.shape[3];
        // The gray case expects three input channels in the filter although the value has one
        // plane, as the three are summed below.
        requireDescriptor(filters->second.shape[1] == k && ci == (gray_input ? 3 : s.c), prefix + " does not fit its input");
        const std::vector<float>& f = filters->second.values;
        const std::vector<float>& bias = tensor(prefix + "/conv/bias", {co}).values;
        const std::vector<float>& scale = tensor(prefix + "/scale/weights", {co}).values;
        const std::vector<float>& shift = tensor(prefix + "/scale/biases", {co}).values;
        DescriptorLayer layer;
        layer.kind = DescriptorLayer::kConv;
        layer.inputs = {x};
        layer.kernel = k;
        layer.stride = stride;
        layer.same = same;
        layer.relu = relu;
        layer.ci = gray_input ? 1 : ci;
        layer.co = co;
        layer.filter.resize(static_cast<std::size_t>(co) * k * k * layer.ci);
        layer.bias.resize(static_cast<std::size_t>(co));
        for (int o = 0; o < co; ++o) {
            // Scaling after the bias gives (conv + bias) * scale + shift, so the constant part is
            // bias * scale + shift: 2, 3 and 1 give 7. The weights take the factor scale below.
            double folded_bias = static_cast<double>(bias[o]) * scale[o] + shift[o];
            for (int y = 0; y < k; ++y)
                for (int xx = 0; xx < k; ++xx) {
                    double gray = 0;
                    for (int c = 0; c < ci; ++c) {
                        // Source order is row, column, input, output; the layer's own order puts
                        // the output first. Products are formed in double and rounded once when
                        // stored.
                        double weight = static_cast<double>(f[static_cast<std::size_t>(((y * k + xx) * ci + c) * co + o)]) * scale[o];
                        if (raw_input) {
                            weight /= 256.0;
                            // Expanding w * (v - mean) / 256 leaves a constant per weight, which
                            // goes to the bias. This holds at the borders as well because the
                            // first convolution has no padding: each weight meets a real pixel.
                            folded_bias -= weight * kMeanRgb[c];
                        }
                        if (!gray_input) {
                            layer.filter[static_cast<std::size_t>(((o * k + y) * k + xx) * ci + c)] = static_cast<float>(weight);
                            continue;
                        }
                        // A gray pixel stands for equal R, G and B, so one weight replaces three:
                        // 0.1, 0.2 and 0.3 become 0.6. The means are divided by 255 to match input
                        // in units of g / 255.
                        gray += weight;
                        folded_bias -= weight * kMeanRgb[c] / 255.0;
                    }
                    if (gray_input) layer.filter[static_cast<std::size_t>((o * k + y) * k + xx)] = static_cast<float>(gray);
                }
            // Stored after the kernel loops, since they keep subtracting from the folded bias.
            layer.bias[static_cast<std::size_t>(o)] = static_cast<float>(folded_bias);
        }
        ++count_;
        return add(layer, {windowOutSide(s.h, k, stride, same), windowOutSide(s.w, k, stride, same), co});
    }

    // Pools without padding, so windows that would reach past the edge are left out. Channels are
    // kept.
    int pool(DescriptorLayer::Kind kind, int x, int kernel, int stride) {
        const ValueShape s = net_.shapes[static_cast<std::size_t>(x)];
        DescriptorLayer layer;
        layer.kind = kind;
        layer.inputs = {x};
        layer.kernel = kernel;
        layer.stride = stride;
        return add(layer, {windowOutSide(s.h, kernel, stride, false), windowOutSide(s.w, kernel, stride, false), s.c});
    }

    // Also serves kRelu with a single input. The result takes the shape of the first input; for
    // kAdd the caller must make both shapes equal beforehand.
    int binary(DescriptorLayer::Kind kind, std::vector<int> inputs) {
        DescriptorLayer layer;
        layer.kind = kind;
        layer.inputs = std::move(inputs);
        return add(layer, net_.shapes[static_cast<std::size_t>(layer.inputs[0])]);
    }

    // Zeros go after the existing rows, columns and channels, so existing values keep their
    // positions.
    int pad(int x, int rows, int cols, int channels) {
        const ValueShape s = net_.shapes[static_cast<std::size_t>(x)];
        DescriptorLayer layer;
        layer.kind = DescriptorLayer::kPad;
        layer.inputs = {x};
        layer.pad_rows = rows;
        layer.pad_cols = cols;
        layer.pad_channels = channels;
        return add(layer, {s.h + rows, s.w + cols, s.c + channels});
    }

    int residual(int x, const std::string& block) {
        int out = conv(x, block + "/conv1", 1, true, true);
        // No ReLU here: it follows the sum, so that the branch can also lower the shortcut's
        // values. Stride 1 with same padding keeps the size, which the addition needs.
        out = conv(out, block + "/conv2", 1, true, false);
        return binary(DescriptorLayer::kRelu, {binary(DescriptorLayer::kAdd, {out, x})});
    }

    // The shortcut is the 2 x 2 average pool of the input, with zero channels appended; a
    // branch one row and column short of it gets a zero row and column appended.
    int residualDown(int x, const std::string& block) {
        int out = conv(x, block + "/conv1", 2, false, true);
        out = conv(out, block + "/conv2", 1, true, false);
        // Halves the sides as the branch's first convolution does, but with a 2 x 2 window. With a
        // 3 x 3 kernel in the branch, side 8 gives 3 there and 4 here, while side 17 gives 8 in
        // both.
        int pooled = pool(DescriptorLayer::kAvgPool, x, 2, 2);
        const ValueShape so = net_.shapes[static_cast<std::size_t>(out)], sp = net_.shapes[static_cast<std::size_t>(pooled)];
        requireDescriptor(sp.h - so.h == sp.w - so.w && (sp.h == so.h || sp.h == so.h + 1) && sp.c <= so.c,
                block + " has a branch that cannot be padded to its shortcut");
        // The two paddings go to opposite sides of the sum: rows and columns to the branch,
        // channels to the shortcut. The check above keeps the channel difference from being
        // negative.
        if (sp.h != so.h) out = pad(out, 1, 1, 0);
        if (sp.c != so.c) pooled = pad(pooled, 0, 0, so.c - sp.c);
        return binary(DescriptorLayer::kRelu, {binary(DescriptorLayer::kAdd, {pooled, out})});
    }

    // Held by reference; the weights must outlive the builder. The network it returns holds its
    // own copies.
    const DescriptorWeights& w_;
    const DescriptorInput input_;
    DescriptorNetwork net_;
    int count_ = 0;
};

// Wraps one record in a sequential container of the same input and output shape.
std::string networkBytes(const std::vector<std::int32_t>& input, const std::vector<std::int32_t>& output,
                         const network_writer::ModuleRecord& child) {
    return network_writer::networkBytes({cnn::labels::sequential, input, output, {}, {}, {child}, {}});
}

// The weights hold one row of inputs for each output, and the bias is zero. Their number must be
// outputs * inputs; it is not checked here.
network_writer::ModuleRecord linear(int inputs, int outputs, std::vector<float> weights) {
    return {cnn::labels::linear, {inputs, 1, 1}, {outputs, 1, 1}, {inputs, outputs},
            {{{outputs, inputs}, std::move(weights)}, {{outputs}, std::vector<float>(static_cast<std::size_t>(outputs), 0.0f)}},
            {}, {}};
}

}  // namespace

// The manifest gives names, shapes and types; the weight file is the values packed back to back in
// the same order. A key missing from the manifest makes the JSON library throw its own exception,
// not the one of requireDescriptor().
DescriptorWeights readDescriptorWeights(const std::string& manifest, const std::vector<char>& weights) {
    const nlohmann::json groups = nlohmann::json::parse(manifest);
    requireDescriptor(groups.is_array() && groups.size() == 1 && groups[0].at("paths").size() == 1,
            "the manifest does not name one weight file");
    DescriptorWeights out;
    // The tensors carry no position of their own, so this must advance by exactly the bytes of
    // each: one per value if quantised, otherwise four.
    std::size_t offset = 0;
    for (const auto& entry : groups[0].at("weights")) {
        DescriptorTensor t;
        // Starting at 1 makes an empty shape count as a single value.
        std::size_t count = 1;
        requireDescriptor(entry.at("shape").size() <= 4, "a tensor of more than 4 dimensions");
        for (const auto& d : entry.at("shape")) {
            t.shape.push_back(d.get<int>());
            // With at most four dimensions of up to 4096 the product stays within 2 to the 48th,
            // so a 64-bit count cannot overflow.
            requireDescriptor(t.shape.back() > 0 && t.shape.back() <= 4096, "a tensor dimension out of range");
            count *= static_cast<std::size_t>(t.shape.back());
        }
        // A value takes at least one byte, so a larger count cannot be right. Testing this before
        // the resize avoids a huge allocation for a wrong shape.
        requireDescriptor(count <= weights.size(), "the weight file is short");
        requireDescriptor(entry.at("dtype") == "float32", "a weight that is not float32");
        t.values.resize(count);
        if (entry.contains("quantization")) {
            const auto& q = entry.at("quantization");
            requireDescriptor(q.at("dtype") == "uint8", "a quantisation other than uint8");
            // In double, then rounded once, as the package's own loader does.
            const double scale = q.at("scale").get<double>(), min = q.at("min").get<double>();
            requireDescriptor(offset + count <= weights.size(), "the weight file is short");
            // The cast to unsigned char comes first because char may be signed, and a byte of 200
            // would then read as -56. With scale 0.01 and minimum -1, byte 128 gives 0.28.
            for (std::size_t i = 0; i < count; ++i)
                t.values[i] = static_cast<float>(static_cast<unsigned char>(weights[offset + i]) * scale + min);
            offset += count;
        } else {
            requireDescriptor(offset + 4 * count <= weights.size(), "the weight file is short");
            // Copied bytewise because the offset need not be a multiple of four after quantised
            // tensors. The bytes are taken in the host's order.
            std::memcpy(t.values.data(), weights.data() + offset, 4 * count);
            offset += 4 * count;
        }
        // emplace leaves an existing entry alone and reports false, so a repeated name is refused
        // instead of silently losing one tensor.
        requireDescriptor(out.emplace(entry.at("name").get<std::string>(), std::move(t)).second, "a tensor named twice");
    }
    // Leftover bytes would mean that manifest and file do not belong together.
    requireDescriptor(offset == weights.size(), "the weight file holds more than the manifest names");
    return out;
}

namespace {

// The input is fixed to one plane of side 200, so only networks built for gray input fit.
std::vector<char> tfliteOf(const DescriptorNetwork& net) {
    namespace format = qel::tflite::format;
    using namespace qel::tflite::writer;
    ModelWriter w;
    // Indexed by value number like shapes, holding the writer's tensor index; an entry is appended
    // per layer, so earlier values stay reachable for the additions.
    std::vector<int> tensors{w.floatTensor("input", {1, kCrop, kCrop, 1})};
    for (std::size_t i = 0; i < net.layers.size(); ++i) {
        const DescriptorLayer& l = net.layers[i];
        const ValueShape s = net.shapes[i + 1];
        const std::string name = "v" + std::to_string(i + 1);
        // The mean and the last layer drop the two spatial axes and are written as [1, channels].
        const bool flat = l.kind == DescriptorLayer::kMean || l.kind == DescriptorLayer::kFc;
        const int out = w.floatTensor(name, flat ? std::vector<int>{1, s.c} : std::vector<int>{1, s.h, s.w, s.c});
        const int in = tensors[static_cast<std::size_t>(l.inputs[0])];
        switch (l.kind) {
        case DescriptorLayer::kResize:
            // The two flags are align_corners, off, and half_pixel_centers, on: with 200 to 150,
            // output pixel 0 reads position 0.5 * 200 / 150 - 0.5, about 0.17.
            w.op(qel::tflite::kResizeBilinear, {in, w.intConstant(name + "_size", {2}, {s.h, s.w})}, {out},
                 format::BuiltinOptions::ResizeBilinearOptions,
                 format::CreateResizeBilinearOptions(w.fbb(), false, true).Union());
            break;
        case DescriptorLayer::kConv: {
            // TensorFlow Lite takes filters as output, row, column, input, which is how the layer
            // stores them.
            const int filter = w.floatConstant(name + "_filter", {l.co, l.kernel, l.kernel, l.ci}, l.filter);
            conv2D(w, in, filter, w.floatConstant(name + "_bias", {l.co}, l.bias), out, l.same, l.stride, l.relu);
            break;
        }
        case DescriptorLayer::kMaxPool:
        case DescriptorLayer::kAvgPool:
            pool2D(w, l.kind == DescriptorLayer::kMaxPool ? qel::tflite::kMaxPool2D : qel::tflite::kAveragePool2D, in, out, l.same,
                   l.stride, l.kernel);
            break;
        case DescriptorLayer::kPad:
            // One pair of before and after per axis in the order batch, rows, columns, channels;
            // the before halves stay zero.
            w.op(qel::tflite::kPad,
                 {in, w.intConstant(name + "_paddings", {4, 2}, {0, 0, 0, l.pad_rows, 0, l.pad_cols, 0, l.pad_channels})},
                 {out});
            break;
        case DescriptorLayer::kAdd:
            w.op(qel::tflite::kAdd, {in, tensors[static_cast<std::size_t>(l.inputs[1])]}, {out});
            break;
        case DescriptorLayer::kRelu:
            w.op(qel::tflite::kRelu, {in}, {out});
            break;
        case DescriptorLayer::kMean:
            spatialMean(w, name + "_axes", in, out);
            break;
        case DescriptorLayer::kFc:
            // Passes no bias, as the descriptor's last layer has none.
            fullyConnected(w, in, w.floatConstant(name + "_weights", {l.co, l.ci}, l.filter), out);
            break;
        }
        tensors.push_back(out);
    }
    return w.finish({tensors.front()}, {tensors.back()});
}

}  // namespace

std::vector<char> descriptorTflite(const DescriptorWeights& weights) {
    return tfliteOf(Builder(weights, DescriptorInput::kGrayUnit).build());
}

// Holds nothing but the reduction from side 200 to side 150. The network is put together by hand,
// with two shapes for its one layer, since no weights are involved.
std::string descriptorFrontPartFileBytes() {
    DescriptorNetwork front;
    front.shapes = {{kCrop, kCrop, 1}, {kDescriptorSide, kDescriptorSide, 1}};
    front.layers.push_back(DescriptorLayer{});
    front.layers.back().inputs = {0};
    const std::vector<std::int32_t> input = {1, kCrop, kCrop}, output = {1, kDescriptorSide, kDescriptorSide};
    return networkBytes(input, output, {cnn::labels::adapter_tflite, input, output, {}, {}, {}, tfliteOf(front)});
}

// The model is wrapped as given: it must itself take a gray crop of side 200 and return 128
// values, as the result of descriptorTflite() does.
std::string descriptorPartFileBytes(const std::vector<char>& tflite_model) {
    const std::vector<std::int32_t> input = {1, kCrop, kCrop}, output = {kFeatures, 1, 1};
    return networkBytes(input, output, {cnn::labels::adapter_tflite, input, output, {}, {}, {}, tflite_model});
}

namespace {

// The network's layers 1 to end - 1 as ONNX nodes, value i named "v" i (NCHW).
void addOnnxLayers(onnx::GraphProto& g, const DescriptorNetwork& net, std::size_t end) {
    // Layer 0, the resize, is left out, so the caller must provide a value named "v1", either as
    // graph input or from its own nodes. The last value written is "v" followed by end.
    for (std::size_t i = 1; i < end; ++i) {
        const DescriptorLayer& l = net.layers[i];
        const std::string name = "v" + std::to_string(i + 1), in = "v" + std::to_string(l.inputs[0]);
        auto window = [&](onnx::NodeProto& node) {
            const std::int64_t p = l.same ? l.kernel / 2 : 0;  // odd kernels, stride 1
            setWindow(node, {p, p, p, p}, l.stride, l.kernel);
        };
        switch (l.kind) {
        case DescriptorLayer::kResize:
            break;
        case DescriptorLayer::kConv: {
            // ONNX wants output, input, row, column, so the input channel moves from last to
            // second place. For a single input channel the order stays the same.
            std::vector<float> oihw(l.filter.size());
            const int k = l.kernel;
            for (int o = 0; o < l.co; ++o)
                for (int y = 0; y < k; ++y)
                    for (int x = 0; x < k; ++x)
                        for (int c = 0; c < l.ci; ++c)
                            oihw[static_cast<std::size_t>(((o * l.ci + c) * k + y) * k + x)] =
                                l.filter[static_cast<std::size_t>(((o * k + y) * k + x) * l.ci + c)];
            addFloatInitializer(g, name + "_filter", {l.co, l.ci, k, k}, oihw);
            addFloatInitializer(g, name + "_bias", {l.co}, l.bias);
            // With a fused ReLU the Conv writes to an intermediate name, because later layers look
            // for the plain value name and must get the rectified result.
            window(addNode(g, "Conv", {in, name + "_filter", name + "_bias"}, l.relu ? name + "_conv" : name));
            if (l.relu) addNode(g, "Relu", {name + "_conv"}, name);
            break;
        }
        case DescriptorLayer::kMaxPool:
            window(addNode(g, "MaxPool", {in}, name));
            break;
        case DescriptorLayer::kAvgPool:
            window(addNode(g, "AveragePool", {in}, name));
            break;
        case DescriptorLayer::kPad:
            // ONNX lists the beginnings of all axes first, then the ends, in the order batch,
            // channels, rows, columns. The TensorFlow Lite form pairs them per axis instead.
            addIntInitializer(g, name + "_pads", {0, 0, 0, 0, 0, l.pad_channels, l.pad_rows, l.pad_cols});
            addNode(g, "Pad", {in, name + "_pads"}, name);
            break;
        case DescriptorLayer::kAdd:
            addNode(g, "Add", {in, "v" + std::to_string(l.inputs[1])}, name);
            break;
        case DescriptorLayer::kRelu:
            addNode(g, "Relu", {in}, name);
            break;
        case DescriptorLayer::kMean:
            addSpatialMean(g, in, name);
            break;
        case DescriptorLayer::kFc: {
            addFloatInitializer(g, name + "_weights", {l.co, l.ci}, l.filter);
            addFloatInitializer(g, name + "_bias", {l.co}, std::vector<float>(static_cast<std::size_t>(l.co), 0.0f));
            onnx::NodeProto& gemm = addNode(g, "Gemm", {in, name + "_weights", name + "_bias"}, name);
            // The weights are stored as outputs by inputs, while Gemm multiplies a row of inputs
            // from the left, so it has to transpose them.
            addAttribute(gemm, "transB", onnx::AttributeProto::INT)->set_i(1);
            break;
        }
        }
    }
}

onnx::ModelProto onnxModel(const char* name) {
    onnx::ModelProto model;
    model.set_ir_version(6);
    // From opset 11 on, Pad takes its amounts as an input and not as an attribute, which is how
    // the nodes here are written.
    model.add_opset_import()->set_version(11);
    model.mutable_graph()->set_name(name);
    return model;
}

}  // namespace

// Takes a gray crop already reduced to side 150, in units of g / 255. Unlike the TensorFlow Lite
// form it contains no resize, so the caller has to do it.
std::string descriptorOnnx(const DescriptorWeights& weights) {
    const DescriptorNetwork net = Builder(weights, DescriptorInput::kGrayUnit).build();
    onnx::ModelProto model = onnxModel("face_descriptor");
    onnx::GraphProto& g = *model.mutable_graph();
    setShape(*g.add_input(), {1, 1, kDescriptorSide, kDescriptorSide});
    g.mutable_input(0)->set_name("v1");  // after the resize
    addOnnxLayers(g, net, net.layers.size());
    onnx::ValueInfoProto& output = *g.add_output();
    // Layer i writes value i + 1, so the last value's number equals the number of layers.
    output.set_name("v" + std::to_string(net.layers.size()));
    setShape(output, {1, kFeatures});
    return deterministicBytes(model);
}

// Passes the 128 values through unchanged and follows them with 896 zeros. Distances and dot
// products between outputs equal those between inputs.
std::string paddingHeadFileBytes() {
    const int n = 1024;
    std::vector<float> weights(static_cast<std::size_t>(n) * kFeatures, 0.0f);
    // The matrix has one row of 128 per output, so entry (i, i) lies at i * 128 + i; rows from 128
    // on stay zero.
    for (int i = 0; i < kFeatures; ++i) weights[static_cast<std::size_t>(i * kFeatures + i)] = 1.0f;
    return networkBytes({kFeatures, 1, 1}, {n, 1, 1}, linear(kFeatures, n, weights));
}

// Projects the 128 values onto 32 orthonormal directions and doubles the result, so a distance
// between outputs is at most twice that between inputs.
std::string preselectionHeadFileBytes() {
    std::vector<float> weights;
    for (const auto& row : seededOrthonormalVectors(0x5eed0032u, 32, kFeatures))
        for (const double v : row) weights.push_back(static_cast<float>(2.0 * v));
    return networkBytes({kFeatures, 1, 1}, {32, 1, 1}, linear(kFeatures, 32, weights));
}

// Count must not exceed length: further vectors would depend on the earlier ones and leave nothing
// to normalise. The generator's sequence is fixed by the C++ standard, and the scaling to numbers
// between -1 and 1 is written out because the library's distributions may differ between
// implementations.
std::vector<std::vector<double>> seededOrthonormalVectors(std::uint32_t seed, int count, int length) {
    std::mt19937 random(seed);
    const auto n = static_cast<std::size_t>(count), size = static_cast<std::size_t>(length);
    std::vector<std::vector<double>> vectors(n, std::vector<double>(size));
    // Vectors are filled one after another before any is changed, so the draws follow a fixed
    // order. Adding 0.5 keeps the ends out: a draw of 0 lands just above -1.
    for (auto& vector : vectors)
        for (double& v : vector) v = (static_cast<double>(random()) + 0.5) / 4294967296.0 * 2.0 - 1.0;
    for (std::size_t i = 0; i < n; ++i) {
        // Gram-Schmidt: removes the part along each earlier vector, which already has length 1, so
        // the dot product alone is the amount to subtract. Taking it from the partly reduced
        // vector keeps rounding errors smaller than using the original one.
        for (std::size_t j = 0; j < i; ++j) {
            double dot = 0;
            for (std::size_t k = 0; k < size; ++k) dot += vectors[i][k] * vectors[j][k];
            for (std::size_t k = 0; k < size; ++k) vectors[i][k] -= dot * vectors[j][k];
        }
        double norm = 0;
        for (const double v : vectors[i]) norm += v * v;
        // Must follow the subtractions, which shorten the vector.
        norm = std::sqrt(norm);
        for (double& v : vectors[i]) v /= norm;
    }
    return vectors;
}

}  // namespace qel::tools::model_set

namespace qel::tools::model_set {
namespace {

constexpr int kBackboneValues = 256;  // the descriptor's spatial mean

// The descriptor's training chip (150 px, padding 0.25 around the 68-point mean face): where the
// eye centres (means of the six eye-contour points), the nose tip and the mouth corners of the
// mean face fall, in chip pixels.
std::array<cv::Point2d, 5> chipPoints() {
    const double mean_face[5][2] = {{0.2254918, 0.2159903}, {0.7547613, 0.2159903}, {0.490127, 0.515625},
                                    {0.254149, 0.780233},   {0.726104, 0.780233}};
    const double padding = 0.25;
    std::array<cv::Point2d, 5> points;
    // The padding widens the face's unit square to 1.5 on each axis, so the first x is 150 * (0.25
    // + 0.2254918) / 1.5, about 47.55.
    for (int i = 0; i < 5; ++i)
        points[static_cast<std::size_t>(i)] = {kDescriptorSide * (padding + mean_face[i][0]) / (1 + 2 * padding),
                                               kDescriptorSide * (padding + mean_face[i][1]) / (1 + 2 * padding)};
    return points;
}

// The same five points in the extractor's aligned crop of side 150 (the alignment's five-point
// template, made for a side of 112).
std::array<cv::Point2d, 5> cropPoints() {
    const double layout[5][2] = {{38.2946, 51.6963}, {73.5318, 51.5014}, {56.0252, 71.7366},
                                 {41.5493, 92.3655}, {70.7299, 92.2041}};
    std::array<cv::Point2d, 5> points;
    // Scales from side 112 to side 150: the first x goes from 38.29 to about 51.29. The order of
    // the points must be that of chipPoints(), as the two lists are matched by index.
    for (int i = 0; i < 5; ++i)
        points[static_cast<std::size_t>(i)] = {layout[i][0] * kDescriptorSide / 112.0, layout[i][1] * kDescriptorSide / 112.0};
    return points;
}

// The matrix products' depth: the crop's side padded with zeros to a multiple of 4, the depth
// the engine's vector kernel of fully connected products takes.
constexpr int kPaddedSide = (kDescriptorSide + 3) / 4 * 4;

// Bilinear resampling along one axis as a matrix [source][chip] (kPaddedSide rows, the padding
// ones zero): chip pixel u reads the crop at scale * u + shift (pixel centres at whole numbers),
// sources beyond the crop's edge clamped to it.
std::vector<float> resampling(double scale, double shift) {
    const int n = kDescriptorSide;
    // Starts at zero, and the loop writes to rows below 150 only, so the two padding rows
    // contribute nothing.
    std::vector<float> m(static_cast<std::size_t>(kPaddedSide) * n, 0.0f);
    for (int u = 0; u < n; ++u) {
        const double x = scale * u + shift;
        // Position 10.3 splits into source 10 with weight 0.7 and source 11 with weight 0.3.
        const double x0 = std::floor(x), f = x - x0;
        const auto at = [&](double source, double weight) {
            const int s = static_cast<int>(std::clamp(source, 0.0, n - 1.0));
            // Adds instead of assigning because both sources can be clamped to the same row: at
            // position -0.4 the weights 0.4 and 0.6 both go to row 0 and must sum to 1.
            m[static_cast<std::size_t>(s) * n + static_cast<std::size_t>(u)] += static_cast<float>(weight);
        };
        at(x0, 1 - f);
        at(x0 + 1, f);
    }
    return m;
}

// Swaps rows and columns, leaving batch and channels in place.
onnx::NodeProto& addTranspose(onnx::GraphProto& g, const std::string& in, const std::string& out) {
    onnx::NodeProto& node = addNode(g, "Transpose", {in}, out);
    setInts(node, "perm", {0, 1, 3, 2});
    return node;
}

}  // namespace

// Finds the scale and shift that carry the chip's points onto the crop's with the least squared
// error, with no rotation. The direction is chip to crop, as resampling asks where a chip pixel is
// read.
ChipMap descriptorChipMap() {
    const std::array<cv::Point2d, 5> chip = chipPoints(), crop = cropPoints();
    cv::Point2d chip_mean, crop_mean;
    for (std::size_t i = 0; i < 5; ++i) {
        chip_mean += chip[i] / 5.0;
        crop_mean += crop[i] / 5.0;
    }
    double dot = 0, norm = 0;
    for (std::size_t i = 0; i < 5; ++i) {
        dot += (chip[i] - chip_mean).dot(crop[i] - crop_mean);
        norm += (chip[i] - chip_mean).dot(chip[i] - chip_mean);
    }
    // Comes to about 0.92, with shifts of about 6.9 and 27.1 pixels. Chip row 149 then falls at
    // about 164, below the crop's last row, and repeats that row through the clamping.
    const double scale = dot / norm;
    return {scale, crop_mean.x - scale * chip_mean.x, crop_mean.y - scale * chip_mean.y};
}

// Takes the aligned crop as raw R, G, B planes and gives the 256 averages before the descriptor's
// last layer. Resampling to the chip is part of the graph, so callers pass the crop as it is.
std::string templateBackboneOnnx(const DescriptorWeights& weights) {
    const DescriptorNetwork net = Builder(weights, DescriptorInput::kRgbRaw).build();
    // Finds the layer where the backbone ends; the search needs no bound because build() puts in
    // one mean layer.
    std::size_t mean = 0;
    while (net.layers[mean].kind != DescriptorLayer::kMean) ++mean;
    onnx::ModelProto model = onnxModel("template_backbone");
    onnx::GraphProto& g = *model.mutable_graph();
    setShape(*g.add_input(), {1, 3, kDescriptorSide, kDescriptorSide});
    g.mutable_input(0)->set_name("crop");
    // Columns, then rows (the rows' product after a transpose, MatMul taking constants on the right).
    const ChipMap map = descriptorChipMap();
    addFloatInitializer(g, "chip_columns", {kPaddedSide, kDescriptorSide}, resampling(map.scale, map.shift_x));
    addFloatInitializer(g, "chip_rows", {kPaddedSide, kDescriptorSide}, resampling(map.scale, map.shift_y));
    // Two zeros at the end of the last axis, bringing 150 to 152, the row count of both matrices.
    // The same pads serve both passes, since the transpose brings the rows to the last axis.
    addIntInitializer(g, "chip_pads", {0, 0, 0, 0, 0, 0, 0, kPaddedSide - kDescriptorSide});
    addNode(g, "Pad", {"crop", "chip_pads"}, "crop_padded");
    // [1, 3, 150, 152] times [152, 150]: each output column is a weighted sum of at most two crop
    // columns.
    addNode(g, "MatMul", {"crop_padded", "chip_columns"}, "chip_by_columns");
    addTranspose(g, "chip_by_columns", "chip_turned");
    addNode(g, "Pad", {"chip_turned", "chip_pads"}, "chip_turned_padded");
    addNode(g, "MatMul", {"chip_turned_padded", "chip_rows"}, "chip_by_rows");
    // Turns the picture upright again under the name "v1", which the first convolution reads.
    addTranspose(g, "chip_by_rows", "v1");
    // The end is exclusive, so the mean is the last layer written and the dense layer stays out.
    addOnnxLayers(g, net, mean + 1);
    onnx::ValueInfoProto& output = *g.add_output();
    output.set_name("v" + std::to_string(mean + 1));
    setShape(output, {1, kBackboneValues});
    return deterministicBytes(model);
}

// The descriptor's last layer computed outside any network, in double, for values that a backbone
// run returned. The tensor is indexed as stored, input first, unlike the transposed copy in
// build().
std::vector<double> descriptorValues(const DescriptorWeights& weights, const std::vector<float>& backbone) {
    const auto fc = weights.find("fc");
    requireDescriptor(fc != weights.end() && fc->second.shape == std::vector<int>({kBackboneValues, kFeatures}) &&
                          backbone.size() == static_cast<std::size_t>(kBackboneValues),
                      "the descriptor's last layer does not take 256 values");
    std::vector<double> out(kFeatures, 0.0);
    for (int i = 0; i < kBackboneValues; ++i)
        for (int o = 0; o < kFeatures; ++o)
            out[static_cast<std::size_t>(o)] += static_cast<double>(backbone[static_cast<std::size_t>(i)]) *
                                                fc->second.values[static_cast<std::size_t>(i * kFeatures + o)];
    return out;
}

namespace {

// `map` (rows of 128 values) applied to the descriptor's 128 values of a backbone output minus
// `mean`, as one Gemm on the descriptor's last layer.
std::string templateHeadOnnx(const DescriptorWeights& weights, const std::vector<double>& mean,
                             const std::vector<std::vector<double>>& map) {
    // With x the backbone output, map * (fc * x - mean) equals (map * fc) * x - map * mean, so one
    // matrix and one bias do the work of three steps.
    const auto fc = weights.find("fc");
    requireDescriptor(fc != weights.end() && fc->second.shape == std::vector<int>({kBackboneValues, kFeatures}),
                      "the descriptor's last layer does not take 256 values");
    requireDescriptor(mean.size() == static_cast<std::size_t>(kFeatures), "a head needs 128 means");
    const auto outputs = static_cast<std::int64_t>(map.size());
    std::vector<float> w, bias;
    for (const std::vector<double>& row : map) {
        requireDescriptor(row.size() == static_cast<std::size_t>(kFeatures), "a map row is not 128 values");
        double b = 0;
        // A map row with a single 1 in place 0 and a mean of 0.1 there gives a bias of -0.1, and
        // its weights are the last layer's for output 0.
        for (int o = 0; o < kFeatures; ++o) b -= row[static_cast<std::size_t>(o)] * mean[static_cast<std::size_t>(o)];
        bias.push_back(static_cast<float>(b));
        for (int i = 0; i < kBackboneValues; ++i) {
            double v = 0;
            for (int o = 0; o < kFeatures; ++o)
                v += row[static_cast<std::size_t>(o)] * fc->second.values[static_cast<std::size_t>(i * kFeatures + o)];
            // Appended input by input within a row, which gives the outputs x 256 layout declared
            // for the initializer.
            w.push_back(static_cast<float>(v));
        }
    }
    onnx::ModelProto model = onnxModel("template_head");
    onnx::GraphProto& g = *model.mutable_graph();
    setShape(*g.add_input(), {1, kBackboneValues, 1, 1});
    g.mutable_input(0)->set_name("backbone");
    addFloatInitializer(g, "head_weights", {outputs, kBackboneValues}, w);
    addFloatInitializer(g, "head_bias", {outputs}, bias);
    // Gemm takes two-dimensional input, so the two trailing axes of size 1 have to go.
    addNode(g, "Flatten", {"backbone"}, "backbone_values");
    onnx::NodeProto& gemm = addNode(g, "Gemm", {"backbone_values", "head_weights", "head_bias"}, "head");
    addAttribute(gemm, "transB", onnx::AttributeProto::INT)->set_i(1);
    onnx::ValueInfoProto& output = *g.add_output();
    output.set_name("head");
    setShape(output, {1, outputs});
    return deterministicBytes(model);
}

}  // namespace

std::string templateFeaturesHeadOnnx(const DescriptorWeights& weights, const std::vector<double>& mean) {
    // Columns orthonormal: the 128 values spread over 512 with their distances kept.
    std::vector<std::vector<double>> map(512, std::vector<double>(kFeatures));
    // Generated as 128 vectors of length 512 and then turned, since vectors of length 128 could
    // not number 512 and stay orthogonal.
    const std::vector<std::vector<double>> columns = seededOrthonormalVectors(0x5eed0200u, kFeatures, 512);
    for (std::size_t r = 0; r < map.size(); ++r)
        for (std::size_t c = 0; c < columns.size(); ++c) map[r][c] = columns[c][r];
    return templateHeadOnnx(weights, mean, map);
}

// The 64 orthonormal rows project the centred values onto a subspace: distances can shrink but not
// grow, in contrast to the larger head.
std::string templateSmallFeaturesHeadOnnx(const DescriptorWeights& weights, const std::vector<double>& mean) {
    return templateHeadOnnx(weights, mean, seededOrthonormalVectors(0x5eed0064u, 64, kFeatures));
}

}  // namespace qel::tools::model_set
