/*
 * Rewrites two ONNX classifiers so that cropping, scaling and the choice of one result happen
 * inside the graph, then wraps such a graph as an enciphered network record. Each edit parses the
 * model, checks its input shape, folds what it can into the first convolution's weights, puts new
 * nodes in front, adds a closing step, prunes to the new result and redeclares input and output.
 * The new front nodes end by writing the old input's name, so the convolution reading it needs no
 * rewiring. The block variants differ in what they accept at the front.
 */
#include "model_set/attribute_files.h"

#include <sstream>
#include <stdexcept>

#include "cnn/labels.h"
#include "model_set/onnx_edit.h"
#include "network_writer/network_writer.h"

namespace qel::tools::model_set {
namespace {

// Returns quietly on a match. A wrong name and a wrong shape end in the same throw, and a symbolic
// dimension reads as 0, so it does not match a fixed size.
void requireInput(const onnx::GraphProto& graph, const std::string& name, const std::vector<std::int64_t>& dims,
                  const char* what) {
    for (const auto& input : graph.input()) {
        if (input.name() != name) continue;
        const auto& shape = input.type().tensor_type().shape().dim();
        std::vector<std::int64_t> found;
        for (const auto& d : shape) found.push_back(d.dim_value());
        if (found == dims) return;
    }
    throw std::runtime_error(std::string("the ") + what + " graph has no input '" + name + "' of the expected shape");
}

// Weights [O, C, kh, kw] of the convolution reading `input`.
struct ConvWeights {
    // Both pointers refer into the caller's graph, so they are valid no longer than it is.
    onnx::NodeProto* node;
    onnx::TensorProto* weight;
    std::vector<std::int64_t> dims;
    // A row-major copy: weight (o, c, k) is at (o * C + c) * kh * kw + k. Changes reach the graph
    // when written back with setFloatTensor.
    std::vector<float> values;
};

ConvWeights firstConvolution(onnx::GraphProto& graph, const std::string& input, std::int64_t channels, const char* what) {
    onnx::NodeProto& conv = onlyConsumer(graph, input);
    // The last test rejects a convolution that takes the value as its weight or bias instead of
    // its data.
    if (conv.op_type() != "Conv" || conv.input_size() < 2 || conv.input(0) != input)
        throw std::runtime_error(std::string("the ") + what + " graph does not start with a convolution");
    onnx::TensorProto& weight = initializer(graph, conv.input(1));
    std::vector<std::int64_t> dims(weight.dims().begin(), weight.dims().end());
    if (dims.size() != 4 || dims[1] != channels)
        throw std::runtime_error(std::string("the ") + what + " graph's first convolution has other input channels");
    return {&conv, &weight, dims, floatValues(weight)};
}

}  // namespace

namespace {

// The front nodes must be added and moved before the closing ones are appended, because
// moveToFront takes a count of nodes, not their names.
std::string maskGraph(const std::vector<char>& bytes, bool block) {
    onnx::ModelProto model = parseOnnxModel(bytes, "masked-face");
    onnx::GraphProto& graph = *model.mutable_graph();
    requireInput(graph, "input", {1, 3, 480, 640}, "masked-face");
    if (!producerOf(graph, "scores")) throw std::runtime_error("the masked-face graph has no value 'scores'");

    // Blue-green-red in (not the block's planes): the first convolution reads its input channels
    // in reverse.
    ConvWeights conv = firstConvolution(graph, "input", 3, "masked-face");
    // The block's planes already come in the order the weights expect, so its weights stay as they
    // are.
    if (!block) {
        const std::size_t plane = static_cast<std::size_t>(conv.dims[2] * conv.dims[3]);
        std::vector<float> reversed(conv.values.size());
        // Whole kh x kw planes move within each output filter: channel 0 goes to 2, 2 to 0, and 1
        // stays. Copying into a second buffer keeps a plane from being overwritten before it is
        // read.
        for (std::int64_t o = 0; o < conv.dims[0]; ++o)
            for (std::int64_t c = 0; c < 3; ++c)
                std::copy_n(conv.values.begin() + static_cast<std::ptrdiff_t>((o * 3 + c) * plane), plane,
                            reversed.begin() + static_cast<std::ptrdiff_t>((o * 3 + (2 - c)) * plane));
        setFloatTensor(*conv.weight, conv.dims, reversed);
    }

    const char* const pixels = block ? "crop_pixels" : "crop_bgr";
    // Maps t in [-1, 1] to pixel values: -1 gives 0, 0 gives 127.5 and 1 gives 255, so both
    // variants share the scaling below.
    if (block) {
        addFloatInitializer(graph, "block_one", {}, {1.0f});
        addFloatInitializer(graph, "block_half_range", {}, {127.5f});
        addNode(graph, "Add", {"crop_rgb", "block_one"}, "crop_shifted");
        addNode(graph, "Mul", {"crop_shifted", "block_half_range"}, pixels);
    }
    addFloatInitializer(graph, "pixel_mean", {}, {127.0f});
    addFloatInitializer(graph, "pixel_scale", {}, {128.0f});
    addNode(graph, "Sub", {pixels, "pixel_mean"}, "crop_centred");
    addNode(graph, "Div", {"crop_centred", "pixel_scale"}, "crop_scaled");
    onnx::NodeProto& pad = addNode(graph, "Pad", {"crop_scaled"}, "input");
    // Begin pads for N, C, H, W, then end pads: 24 + 112 + 24 = 160 on each side. Padding follows
    // the scaling, so a border zero stands for pixel value 127.
    setInts(pad, "pads", {0, 0, 24, 24, 0, 0, 24, 24});
    // Counts the nodes added so far: Sub, Div and Pad, plus Add and Mul for the block. ONNX wants
    // nodes in topological order, so a new node above needs a new count here.
    moveToFront(graph, block ? 5 : 3);

    // Keeps column 2 of the last axis. Starts, ends and axes are attributes here, the form Slice
    // has before opset 10; the eye graph below passes them as inputs.
    onnx::NodeProto& column = addNode(graph, "Slice", {"scores"}, "masked_scores");
    setInts(column, "starts", {2});
    setInts(column, "ends", {3});
    setInts(column, "axes", {2});
    // The maximum runs over axis 1, the priors. ReduceMax keeps reduced axes by default, which
    // gives the declared {1, 1, 1}.
    onnx::NodeProto& best = addNode(graph, "ReduceMax", {"masked_scores"}, "masked_face");
    setInts(best, "axes", {1});
    pruneTo(graph, "masked_face");
    setInputAndOutput(graph, block ? "crop_rgb" : "crop_bgr", {1, 3, 112, 112}, "masked_face", {1, 1, 1});
    return deterministicBytes(model);
}

}  // namespace

std::string maskNetworkModel(const std::vector<char>& bytes) { return maskGraph(bytes, false); }

std::string maskBlockNetworkModel(const std::vector<char>& bytes) { return maskGraph(bytes, true); }

std::string eyesNetworkModel(const std::vector<char>& bytes) {
    onnx::ModelProto model = parseOnnxModel(bytes, "eye");
    onnx::GraphProto& graph = *model.mutable_graph();
    if (graph.input_size() < 1) throw std::runtime_error("the eye graph has no input");
    // Copied because the graph's input is redeclared below, while the Resize still has to write
    // this name.
    const std::string input = graph.input(0).name();
    requireInput(graph, input, {1, 3, 32, 32}, "eye");

    // conv(w, (25 z - 7) / 255 on every channel) = conv(25 / 255 * sum_c w, z) + b - 7 / 255 * sum w.
    ConvWeights conv = firstConvolution(graph, input, 3, "eye");
    if (conv.node->input_size() < 3) throw std::runtime_error("the eye graph's first convolution has no bias");
    // With padding, border positions would see part of the kernel, and one bias per filter could
    // not carry the constant -7 / 255 for them.
    for (const auto& attribute : conv.node->attribute())
        if (attribute.name() == "pads")
            for (const std::int64_t p : attribute.ints())
                if (p != 0) throw std::runtime_error("the eye graph's first convolution is padded");
    onnx::TensorProto& bias = initializer(graph, conv.node->input(2));
    std::vector<float> bias_values = floatValues(bias);
    const std::size_t plane = static_cast<std::size_t>(conv.dims[2] * conv.dims[3]);
    std::vector<float> folded(static_cast<std::size_t>(conv.dims[0]) * plane, 0.0f);
    for (std::int64_t o = 0; o < conv.dims[0]; ++o) {
        double total = 0;
        // If the three channel weights at one position are 1, 2 and 3, their sum is 6: the gray
        // weight becomes 6 * 25 / 255 = 0.588 and the bias drops by 6 * 7 / 255 = 0.165.
        for (std::size_t k = 0; k < plane; ++k) {
            double sum = 0;
            for (std::int64_t c = 0; c < 3; ++c) sum += conv.values[static_cast<std::size_t>(o * 3 + c) * plane + k];
            folded[static_cast<std::size_t>(o) * plane + k] = static_cast<float>(sum * 25.0 / 255.0);
            total += sum;
        }
        bias_values[static_cast<std::size_t>(o)] = static_cast<float>(bias_values[static_cast<std::size_t>(o)] - total * 7.0 / 255.0);
    }
    // The channel dimension falls from 3 to 1, so weights and shape have to change together.
    setFloatTensor(*conv.weight, {conv.dims[0], 1, conv.dims[2], conv.dims[3]}, folded);
    setFloatTensor(bias, {conv.dims[0]}, bias_values);

    // The central 40 x 40 of the 64 x 64 crop, linearly to 32 x 32.
    addIntInitializer(graph, "centre_starts", {12, 12});
    addIntInitializer(graph, "centre_ends", {52, 52});
    addIntInitializer(graph, "centre_axes", {2, 3});
    // Resize takes its inputs by position: the empty region and scales hold their places so that
    // the sizes come fourth.
    addFloatInitializer(graph, "resize_roi", {0}, {});
    addFloatInitializer(graph, "resize_scales", {0}, {});
    addIntInitializer(graph, "resize_sizes", {1, 1, 32, 32});
    addNode(graph, "Slice", {"eye_crop", "centre_starts", "centre_ends", "centre_axes"}, "eye_centre");
    onnx::NodeProto& resize = addNode(graph, "Resize", {"eye_centre", "resize_roi", "resize_scales", "resize_sizes"}, input);
    addAttribute(resize, "mode", onnx::AttributeProto::STRING)->set_s("linear");
    addAttribute(resize, "coordinate_transformation_mode", onnx::AttributeProto::STRING)->set_s("half_pixel");
    moveToFront(graph, 2);

    // (closed, open) logits after the last pooling: closed - open, then the sigmoid.
    const onnx::NodeProto& exp = [&]() -> const onnx::NodeProto& {
        for (const auto& node : graph.node())
            if (node.op_type() == "Exp") return node;
        throw std::runtime_error("the eye graph has no closing softmax");
    }();
    // The input of the softmax's exponential is the pair of raw logits; the nodes after it are
    // bypassed.
    const std::string logits = exp.input(0);
    // One output channel over two input channels. The softmax share of closed, e^c / (e^c + e^o),
    // equals sigmoid(c - o): logits 2 and 0 give sigmoid(2) = 0.88.
    addFloatInitializer(graph, "closed_minus_open", {1, 2, 1, 1}, {1.0f, -1.0f});
    // The kernel's shape stated, as readers that do not infer it from the weights need.
    setInts(addNode(graph, "Conv", {logits, "closed_minus_open"}, "closed_logit"), "kernel_shape", {1, 1});
    addNode(graph, "Sigmoid", {"closed_logit"}, "closed_probability");
    pruneTo(graph, "closed_probability");
    setInputAndOutput(graph, "eye_crop", {1, 1, 64, 64}, "closed_probability", {1, 1, 1, 1});
    // Resize with a sizes input and a coordinate mode exists from opset 11 on, and Slice with
    // inputs from 10. Other operator domains keep their versions.
    for (auto& opset : *model.mutable_opset_import())
        if (opset.domain().empty() || opset.domain() == "ai.onnx") opset.set_version(11);
    return deterministicBytes(model);
}

// Builds on the finished eye graph, so the folding and the closing step are shared. With a single
// channel, moving its axis leaves the order of values unchanged and a Reshape is enough.
std::string eyesBlockNetworkModel(const std::vector<char>& bytes) {
    const std::string eyes = eyesNetworkModel(bytes);
    onnx::ModelProto model = parseOnnxModel({eyes.begin(), eyes.end()}, "eye");
    onnx::GraphProto& graph = *model.mutable_graph();
    addIntInitializer(graph, "planar_shape", {1, 1, 64, 64});
    addNode(graph, "Reshape", {"eye_patch", "planar_shape"}, "eye_crop");
    moveToFront(graph, 1);
    auto& inputs = *graph.mutable_input();
    // A name may not be both a graph input and a node's output, so the old input goes. The loop
    // stops at once because the deletion shifts the indices.
    for (int i = 0; i < inputs.size(); ++i)
        if (inputs.Get(i).name() == "eye_crop") {
            inputs.DeleteSubrange(i, 1);  // now made by the reshape
            break;
        }
    setInputAndOutput(graph, "eye_patch", {1, 64, 64, 1}, "closed_probability", {1, 1, 1, 1});
    return deterministicBytes(model);
}

std::string onnxNetworkFileBytes(const std::string& model, const std::vector<std::int32_t>& input,
                                 const std::vector<std::int32_t>& output, const std::vector<unsigned char>& key) {
    // An empty key is refused before anything is written.
    if (key.empty()) throw std::invalid_argument("model files are enciphered");
    std::ostringstream out;
    network_writer::RecordWriter writer(out, key);
    writer.network({cnn::labels::adapter_onnx, input, output, {}, {}, {}, {model.begin(), model.end()}});
    return out.str();
}

}  // namespace qel::tools::model_set
