/*
 * Turns a tfjs emotion graph into ONNX bytes, and wraps such bytes in the analyser's file.
 * readNetwork checks the graph's nodes in order and reduces them to a list of layers over numbered
 * values; onnxGraph then walks that list once, naming value n "vn" and moving the filters from
 * TensorFlow's layout to ONNX's. Both public graphs share this path and differ only at the two
 * ends: the gray conversion ahead of v0, and the matrix that picks or reorders the logits. An
 * operator or attribute outside the handled set throws std::runtime_error, so a changed source
 * graph stops the conversion.
 */
#include "model_set/emotion_file.h"

#include <map>
#include <sstream>
#include <stdexcept>

#include <onnx/onnx_pb.h>

#include "cnn/labels.h"
#include "model_set/onnx_edit.h"
#include "model_set/onnx_layers.h"
#include "model_set/value_shape.h"
#include "network_writer/network_writer.h"

namespace qel::tools::model_set {
namespace {

constexpr int kEmotionSide = 64;
constexpr int kLogits = 7;
// Logits kept, in the analyser's output order: happy, neutral, angry, surprise.
constexpr int kKept[] = {3, 6, 0, 5};
// The length of kKept: selection() reads that many entries, so the two change together.
constexpr int kOutputs = 4;

// One layer of the network, NHWC, values numbered in the order they are made (0: the input).
struct EmotionLayer {
    enum Kind { kScale, kConv, kDepthwise, kMaxPool, kAdd, kRelu, kMean, kSelect } kind = kScale;
    // Value numbers, not layer numbers: kAdd has two, every other kind one. onnxGraph takes the
    // window's input size from the first.
    std::vector<int> inputs;
    int kernel = 1, stride = 1;
    // relu marks an activation fused into a kConv; a Relu node of its own becomes a kRelu layer
    // instead.
    bool same = false, relu = false;
    std::vector<int> filter_shape;  // HWIO, depthwise HWC1
    // The bias stays empty for a depthwise layer, and its Conv node is then written with two
    // inputs.
    std::vector<float> filter, bias;
};

EmotionLayer layerOf(EmotionLayer::Kind kind, std::vector<int> inputs) {
    EmotionLayer layer;
    layer.kind = kind;
    layer.inputs = std::move(inputs);
    return layer;
}

// shapes is one entry longer than layers, since value 0, the graph's input, has a shape but no
// layer that makes it.
struct EmotionNetwork {
    std::vector<EmotionLayer> layers;  // layer i makes value i + 1
    std::vector<ValueShape> shapes;  // of every value
};

// TensorFlow's SAME padding: the total split with the smaller half first.
std::pair<int, int> samePads(int in, int kernel, int stride) {
    // For 64 in, kernel 3 and stride 2 there are 32 outputs: 31 * 2 + 3 - 64 = 1, split as 0 ahead
    // and 1 behind. With a stride above the kernel the sum can fall below zero (kernel 1, stride
    // 2: -1), hence the max with 0.
    const int total = std::max((windowOutSide(in, kernel, stride, true) - 1) * stride + kernel - in, 0);
    return {total / 2, total - total / 2};
}

void requireEmotionGraph(bool condition, const std::string& what) {
    if (!condition) throw std::runtime_error("emotion graph: " + what);
}

bool samePadding(const TfjsNode& node) {
    const auto found = node.strings.find("padding");
    requireEmotionGraph(found != node.strings.end() && (found->second == "SAME" || found->second == "VALID"),
            node.name + " has no SAME or VALID padding");
    return found->second == "SAME";
}

// Reads any NHWC list of the form [1, n, n, 1] and returns n; MaxPool's "ksize" goes through here
// as well as the strides.
int squareStride(const TfjsNode& node, const char* key) {
    const auto found = node.int_lists.find(key);
    requireEmotionGraph(found != node.int_lists.end() && found->second.size() == 4 && found->second[0] == 1 &&
                found->second[3] == 1 && found->second[1] == found->second[2],
            node.name + " has no square " + key);
    return static_cast<int>(found->second[1]);
}

// Both attributes may be absent, which counts as NHWC and undilated; a dilation other than 1 would
// need another output size and padding than the ones worked out here.
void requirePlain(const TfjsNode& node) {
    const auto format = node.strings.find("data_format");
    requireEmotionGraph(format == node.strings.end() || format->second == "NHWC", node.name + " is not NHWC");
    const auto dilations = node.int_lists.find("dilations");
    if (dilations != node.int_lists.end())
        for (const auto d : dilations->second) requireEmotionGraph(d == 1, node.name + " is dilated");
}

// Relies on the nodes standing in the order they are computed: each one looks up its inputs among
// the values made so far and adds one layer and one value. Weights are fetched by name from the
// graph and never become values.
EmotionNetwork readNetwork(const TfjsGraph& graph) {
    EmotionNetwork net;
    std::map<std::string, int> values;
    net.shapes.push_back({kEmotionSide, kEmotionSide, 1});
    // The only place layers and shapes grow after value 0, always together: this keeps the rule
    // that layer i makes value i + 1. The name is how later nodes find the value.
    auto add = [&](EmotionLayer layer, ValueShape shape, const std::string& name) {
        net.layers.push_back(std::move(layer));
        net.shapes.push_back(shape);
        values[name] = static_cast<int>(net.shapes.size()) - 1;
    };
    auto value = [&](const std::string& name) {
        const auto found = values.find(name);
        requireEmotionGraph(found != values.end(), "no value '" + name + "' ahead of its use");
        return found->second;
    };
    std::string logits;
    for (const TfjsNode& node : graph.nodes) {
        // Neither kind is given a value, so a node whose first input is an Identity stops in
        // value() below.
        if (node.op == "Const" || node.op == "Identity") continue;
        if (node.op == "Placeholder") {
            // Also refuses a Placeholder that comes after any other value. The layer made for it
            // scales value 0, so the graph's nodes start from value 1.
            requireEmotionGraph(values.empty(), "more than one input");
            add(layerOf(EmotionLayer::kScale, {0}), net.shapes[0], node.name);
            continue;
        }
        requireEmotionGraph(!node.inputs.empty(), node.name + " has no input");
        const int in = value(node.inputs[0]);
        const ValueShape s = net.shapes[static_cast<std::size_t>(in)];
        if (node.op == "_FusedConv2D" || node.op == "DepthwiseConv2dNative") {
            requirePlain(node);
            const bool depthwise = node.op == "DepthwiseConv2dNative";
            EmotionLayer layer = layerOf(depthwise ? EmotionLayer::kDepthwise : EmotionLayer::kConv, {in});
            const TfjsWeight& f = graph.weight(node.inputs.at(1));
            // The third filter dimension must be the input's channel count, which for a plain
            // convolution also rules out grouping.
            requireEmotionGraph(f.shape.size() == 4 && f.shape[0] == f.shape[1] && f.shape[2] == s.c && !f.floats.empty(),
                    node.name + " has a filter that does not fit its input");
            // With a multiplier of 1 the output has as many channels as the input, which the
            // output shape and the group count in onnxGraph build on.
            requireEmotionGraph(!depthwise || f.shape[3] == 1, node.name + " has a depth multiplier");
            layer.filter_shape = f.shape;
            layer.filter = f.floats;
            layer.kernel = f.shape[0];
            layer.stride = squareStride(node, "strides");
            layer.same = samePadding(node);
            const int out_c = depthwise ? s.c : f.shape[3];
            if (!depthwise) {
                const auto fused = node.string_lists.find("fused_ops");
                // Accepts exactly [BiasAdd] or [BiasAdd, Relu], in that order, with the bias as
                // third input; any other activation would otherwise be lost without notice.
                requireEmotionGraph(fused != node.string_lists.end() && !fused->second.empty() && fused->second[0] == "BiasAdd" &&
                            fused->second.size() <= 2 && (fused->second.size() == 1 || fused->second[1] == "Relu") &&
                            node.inputs.size() == 3,
                        node.name + " fuses other than a bias and a Relu");
                layer.relu = fused->second.size() == 2;
                const TfjsWeight& b = graph.weight(node.inputs[2]);
                requireEmotionGraph(b.floats.size() == static_cast<std::size_t>(out_c), node.name + " has a bias of another size");
                layer.bias = b.floats;
            } else {
                requireEmotionGraph(node.inputs.size() == 2, node.name + " has a bias");
            }
            add(layer,
                {windowOutSide(s.h, layer.kernel, layer.stride, layer.same), windowOutSide(s.w, layer.kernel, layer.stride, layer.same),
                 out_c},
                node.name);
        } else if (node.op == "MaxPool") {
            requirePlain(node);
            EmotionLayer layer = layerOf(EmotionLayer::kMaxPool, {in});
            layer.kernel = squareStride(node, "ksize");
            layer.stride = squareStride(node, "strides");
            layer.same = samePadding(node);
            add(layer,
                {windowOutSide(s.h, layer.kernel, layer.stride, layer.same), windowOutSide(s.w, layer.kernel, layer.stride, layer.same),
                 s.c},
                node.name);
        } else if (node.op == "AddV2") {
            requireEmotionGraph(node.inputs.size() == 2, node.name + " does not add two values");
            const int other = value(node.inputs[1]);
            const ValueShape t = net.shapes[static_cast<std::size_t>(other)];
            // Broadcasting is not taken up: the sum is given the first input's shape.
            requireEmotionGraph(s.h == t.h && s.w == t.w && s.c == t.c, node.name + " adds values of two shapes");
            add(layerOf(EmotionLayer::kAdd, {in, other}), s, node.name);
        } else if (node.op == "Relu") {
            add(layerOf(EmotionLayer::kRelu, {in}), s, node.name);
        } else if (node.op == "Mean") {
            const TfjsWeight& axes = graph.weight(node.inputs.at(1));
            const auto keep = node.flags.find("keep_dims");
            requireEmotionGraph(axes.ints == std::vector<std::int32_t>{1, 2} && (keep == node.flags.end() || !keep->second),
                    node.name + " is not a global average over rows and columns");
            requireEmotionGraph(s.c == kLogits, node.name + " does not give seven logits");
            add(layerOf(EmotionLayer::kMean, {in}), {1, 1, s.c}, node.name);
            // Remembered by name, for the softmax check and for the selection that is added last.
            logits = node.name;
        } else if (node.op == "Softmax") {
            // Adds no layer, so the probabilities are dropped here and the selection reads the
            // logits themselves.
            requireEmotionGraph(!logits.empty() && node.inputs[0] == logits, "the softmax does not follow the logits");
        } else {
            throw std::runtime_error("emotion graph: operator " + node.op + " is not converted");
        }
    }
    requireEmotionGraph(!logits.empty(), "no logits");
    // Always the last layer, so its value is the graph's output. The shape noted is the
    // four-output one for both graphs; onnxGraph declares the output's size from its own count, 7
    // for the block.
    add(layerOf(EmotionLayer::kSelect, {value(logits)}), {1, 1, kOutputs}, "selected");
    return net;
}

// A 4 x 7 matrix, row by row, with a single 1 in each row. Row 0 has it in column 3, so output 0
// is logit 3, happy.
std::vector<float> selection() {
    std::vector<float> weights(kOutputs * kLogits, 0.0f);
    for (int o = 0; o < kOutputs; ++o) weights[static_cast<std::size_t>(o * kLogits + kKept[o])] = 1.0f;
    return weights;
}

// The block's order of the package's logits: its entries 0, 1, 2, 3, 6, 4, 5.
constexpr int kBlockOrder[kLogits] = {0, 1, 2, 3, 6, 4, 5};

// With `block` set the input is three planes and all seven logits come out reordered; otherwise
// the input is the gray crop and four logits come out.
std::string onnxGraph(const TfjsGraph& graph, bool block) {
    const EmotionNetwork net = readNetwork(graph);
    const int outputs = block ? kLogits : kOutputs;
    onnx::ModelProto model;
    model.set_ir_version(6);
    model.add_opset_import()->set_version(11);
    onnx::GraphProto& g = *model.mutable_graph();
    g.set_name("emotion");
    setShape(*g.add_input(), {1, block ? 3 : 1, kEmotionSide, kEmotionSide});
    // In the block's graph the name v0 is left for the gray convolution's output, so the layer
    // loop is the same for both graphs.
    g.mutable_input(0)->set_name(block ? "planes" : "v0");
    // Stores a float initializer and hands its name back, so that it can be written straight into
    // a node's input list.
    auto constant = [&](const std::string& name, std::vector<std::int64_t> dims, const std::vector<float>& values) {
        onnx::TensorProto& t = *g.add_initializer();
        t.set_name(name);
        t.set_data_type(onnx::TensorProto::FLOAT);
        for (const auto d : dims) t.add_dims(d);
        setFloatValues(t, values);
        return name;
    };
    if (block) {
        const float weights[3] = {0.2989f, 0.587f, 0.114f};
        std::vector<float> scaled;
        // 127.5 (t + 1) weighted by w is 127.5 w t + 127.5 w: the same three numbers serve as
        // weights and, summed, as the bias. The weights add up to 0.9999, so white (t = 1 in all
        // planes) gives about 254.97.
        for (const float w : weights) scaled.push_back(127.5f * w);
        onnx::NodeProto& gray = addNode(
            g, "Conv", {"planes", constant("gray_weights", {1, 3, 1, 1}, scaled), constant("gray_bias", {1}, {scaled[0] + scaled[1] + scaled[2]})},
            "v0");
        setInts(gray, "kernel_shape", {1, 1});
    }
    for (std::size_t i = 0; i < net.layers.size(); ++i) {
        const EmotionLayer& l = net.layers[i];
        const ValueShape in_shape = net.shapes[static_cast<std::size_t>(l.inputs[0])];
        const std::string name = "v" + std::to_string(i + 1), in = "v" + std::to_string(l.inputs[0]);
        auto pads = [&](onnx::NodeProto& node) {
            const auto rows = l.same ? samePads(in_shape.h, l.kernel, l.stride) : std::pair<int, int>{0, 0};
            const auto cols = l.same ? samePads(in_shape.w, l.kernel, l.stride) : std::pair<int, int>{0, 0};
            // ONNX wants both leading pads before the trailing ones: top, left, bottom, right.
            setWindow(node, {rows.first, cols.first, rows.second, cols.second}, l.stride, l.kernel);
        };
        switch (l.kind) {
        case EmotionLayer::kScale:
            // g / 127.5 - 1 equals (g / 255 - 0.5) * 2: 0 becomes -1 and 255 becomes 1. The empty
            // dims make both constants scalars, which broadcast over the crop.
            addNode(g, "Mul", {in, constant(name + "_factor", {}, {1.0f / 127.5f})}, name + "_scaled");
            addNode(g, "Add", {name + "_scaled", constant(name + "_offset", {}, {-1.0f})}, name);
            break;
        case EmotionLayer::kConv:
        case EmotionLayer::kDepthwise: {
            const bool depthwise = l.kind == EmotionLayer::kDepthwise;
            // A depthwise filter is treated as ci = 1 and co = the channel count. Its HWC1 order
            // then has the same index as HWIO with one input channel, so the loop below serves
            // both kinds.
            const int k = l.kernel, ci = depthwise ? 1 : l.filter_shape[2], co = depthwise ? in_shape.c : l.filter_shape[3];
            std::vector<float> oihw(l.filter.size());
            for (int y = 0; y < k; ++y)
                for (int x = 0; x < k; ++x)
                    for (int c = 0; c < ci; ++c)
                        for (int o = 0; o < co; ++o)
                            oihw[static_cast<std::size_t>(((o * ci + c) * k + y) * k + x)] =
                                l.filter[static_cast<std::size_t>(((y * k + x) * ci + c) * co + o)];
            std::vector<std::string> inputs{in, constant(name + "_filter", {co, ci, k, k}, oihw)};
            if (!l.bias.empty()) inputs.push_back(constant(name + "_bias", {co}, l.bias));
            // With a fused Relu the convolution takes a side name and the Relu takes the layer's
            // own, so later layers read the activated value.
            onnx::NodeProto& conv = addNode(g, "Conv", inputs, l.relu ? name + "_conv" : name);
            pads(conv);
            addAttribute(conv, "group", onnx::AttributeProto::INT)->set_i(depthwise ? co : 1);
            if (l.relu) addNode(g, "Relu", {name + "_conv"}, name);
            break;
        }
        case EmotionLayer::kMaxPool:
            pads(addNode(g, "MaxPool", {in}, name));
            break;
        case EmotionLayer::kAdd:
            addNode(g, "Add", {in, "v" + std::to_string(l.inputs[1])}, name);
            break;
        case EmotionLayer::kRelu:
            addNode(g, "Relu", {in}, name);
            break;
        case EmotionLayer::kMean:
            addSpatialMean(g, in, name);
            break;
        case EmotionLayer::kSelect: {
            std::vector<float> order(kLogits * kLogits, 0.0f);
            // Output 4 takes logit 6 (neutral), output 5 logit 4 (sad) and output 6 logit 5
            // (surprise); the first four stay in place.
            for (int o = 0; o < kLogits; ++o) order[static_cast<std::size_t>(o * kLogits + kBlockOrder[o])] = 1.0f;
            onnx::NodeProto& gemm =
                addNode(g, "Gemm", {in, constant(name + "_weights", {outputs, kLogits}, block ? order : selection()),
                                    constant(name + "_bias", {outputs}, std::vector<float>(std::size_t(outputs), 0.0f))},
                        name);
            // The matrix is stored as outputs x 7, so it must be transposed to multiply the 1 x 7
            // row of logits.
            addAttribute(gemm, "transB", onnx::AttributeProto::INT)->set_i(1);
            break;
        }
        }
    }
    onnx::ValueInfoProto& output = *g.add_output();
    output.set_name("v" + std::to_string(net.layers.size()));
    setShape(output, {1, outputs});
    return deterministicBytes(model);
}

}  // namespace

std::string emotionOnnx(const TfjsGraph& graph) { return onnxGraph(graph, false); }

std::string emotionBlockOnnx(const TfjsGraph& graph) { return onnxGraph(graph, true); }

const EmotionGeometry& emotionGeometry() {
    // Filled by position: side, left_x, right_x, eye_y. The two points lie 25 pixels apart,
    // centred on x = 32, at height 24.
    static const EmotionGeometry geometry{kEmotionSide, 19.5f, 44.5f, 24.0f};
    return geometry;
}

// Expects the bytes of emotionOnnx: the record declares a one-channel input and four outputs,
// which the block's graph does not have.
std::string emotionAnalyserFileBytes(const std::string& onnx_graph) {
    const EmotionGeometry& g = emotionGeometry();
    std::ostringstream out;
    network_writer::RecordWriter writer(out);
    // The cast keeps the bit pattern of a constant too large for a signed 32-bit integer.
    writer.int32(static_cast<std::int32_t>(0xac9413a9));
    writer.int32(g.side);
    writer.int32(g.side);
    // Two points, each x before y, the left one first.
    for (const float v : {g.left_x, g.eye_y, g.right_x, g.eye_y}) writer.float32(v);
    writer.int32(static_cast<std::int32_t>(0xc40ea2f2));
    writer.network({cnn::labels::adapter_onnx, {1, g.side, g.side}, {kOutputs, 1, 1}, {}, {}, {},
                    {onnx_graph.begin(), onnx_graph.end()}});
    writer.int32(0x6ac4c250);
    return out.str();
}

}  // namespace qel::tools::model_set
