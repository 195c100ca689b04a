/*
 * Cuts one branch out of a combined age and gender ONNX graph, rewrites both of its ends for a
 * particular consumer, and packs the result into model file bytes. The graph functions edit the
 * parsed model in place: the branch is pruned first, then its last convolution is changed, then
 * the input is put back and adapted. Scaling, channel changes and class order are folded into
 * existing weights where possible; nodes are added only for the resize, the standardised input and
 * the sigmoid. Nodes are found by the names of the values they write or read, so the trunk's input
 * name has to survive each edit. The file writers take the finished graph as bytes and do not
 * check that it suits the record they put it in.
 */
#include "model_set/analyser_files.h"

#include <algorithm>
#include <sstream>
#include <stdexcept>

#include "cnn/labels.h"
#include "model_set/onnx_edit.h"
#include "network_writer/network_writer.h"

namespace qel::tools::model_set {
namespace {

// The first convolution reads this name throughout. Nodes put in front of the trunk write to it,
// so the convolution needs no rewiring.
const char* const kAnalyserInput = "data";
const char* const kAgeOutput = "age_conv3_out";
const char* const kGenderOutput = "prob_out";
const char* const kResizedInput = "input";
constexpr std::int64_t kAnalyserSide = 62, kSecondSide = 112;

// The returned reference points into the graph, so changes made through it change the graph
// itself.
onnx::NodeProto& requireProducer(onnx::GraphProto& graph, const std::string& value) {
    onnx::NodeProto* node = producerOf(graph, value);
    if (!node) throw std::runtime_error("the age-gender graph has no node writing '" + value + "'");
    return *node;
}

// The convolution that ends the branch of `output` and the bias added after it: the branch is
// Conv, Add of a constant, then Identity nodes.
struct LastConvolution {
    // Both tensors belong to the graph; writing through these pointers edits it in place.
    onnx::TensorProto* weights;
    onnx::TensorProto* bias;
};

// Walks backwards from `value`: past the Identity nodes to the Add, then through the Add's first
// operand to the Conv. The constant must be the second operand, and the Conv may have no bias
// input of its own, since callers change weights and bias as a pair and a third term would be
// missed.
LastConvolution lastConvolution(onnx::GraphProto& graph, std::string value) {
    onnx::NodeProto* node = &requireProducer(graph, value);
    while (node->op_type() == "Identity") node = &requireProducer(graph, node->input(0));
    if (node->op_type() != "Add" || node->input_size() != 2 || !hasInitializer(graph, node->input(1)))
        throw std::runtime_error("the age-gender branch does not end in the addition of a constant");
    onnx::TensorProto* bias = &initializer(graph, node->input(1));
    onnx::NodeProto& conv = requireProducer(graph, node->input(0));
    if (conv.op_type() != "Conv" || conv.input_size() != 2)
        throw std::runtime_error("the age-gender branch does not end in a convolution without bias");
    return {&initializer(graph, conv.input(1)), bias};
}

void scale(onnx::TensorProto& tensor, float factor) {
    std::vector<float> values = floatValues(tensor);
    for (float& v : values) v *= factor;
    setFloatValues(tensor, values);
}

// Swaps the two halves (the two output rows) of a tensor.
void swapRows(onnx::TensorProto& tensor) {
    // Weights are stored output channel first, so the first half of the values is everything that
    // feeds output 0. A bias {b0, b1} becomes {b1, b0}.
    std::vector<float> values = floatValues(tensor);
    if (values.size() % 2 != 0) throw std::runtime_error("the gender branch has no two rows");
    std::swap_ranges(values.begin(), values.begin() + values.size() / 2, values.begin() + values.size() / 2);
    setFloatValues(tensor, values);
}

// The first convolution's weights: times `factor`, summed over the input channels when `gray`.
void editFirstConvolution(onnx::GraphProto& graph, float factor, bool gray) {
    // Multiplying the weights by a factor equals multiplying the input by it, and leaves later
    // biases right. Summing over the channels gives the response to a gray image repeated in all
    // three, as w0 g + w1 g + w2 g = (w0 + w1 + w2) g.
    onnx::NodeProto* first = nullptr;
    for (auto& node : *graph.mutable_node())
        if (node.op_type() == "Conv" && node.input(0) == kAnalyserInput) first = &node;
    if (!first) throw std::runtime_error("the age-gender graph has no convolution on its input");
    onnx::TensorProto& weights = initializer(graph, first->input(1));
    if (weights.dims_size() != 4 || weights.dims(1) != 3)
        throw std::runtime_error("the first convolution does not read three channels");
    std::vector<float> values = floatValues(weights);
    if (!gray) {
        for (float& v : values) v *= factor;
    } else {
        // Values run by output, input channel, then kernel position. With a 3 x 3 kernel plane is
        // 9, and for o = 1, k = 2 the result at 11 is the sum of the values at 29, 38 and 47.
        const std::size_t plane = static_cast<std::size_t>(weights.dims(2) * weights.dims(3));
        std::vector<float> summed(values.size() / 3);
        for (std::size_t o = 0; o < summed.size() / plane; ++o)
            for (std::size_t k = 0; k < plane; ++k)
                summed[o * plane + k] =
                    (values[(o * 3) * plane + k] + values[(o * 3 + 1) * plane + k] + values[(o * 3 + 2) * plane + k]) *
                    factor;
        values = summed;
        // The declared shape has to shrink with the data, from three input channels to one.
        weights.set_dims(1, 1);
    }
    setFloatValues(weights, values);
}

// Searches by the current name: once an input has been renamed, callers must pass the new one.
onnx::ValueInfoProto& input(onnx::GraphProto& graph, const char* name = kAnalyserInput) {
    for (auto& value : *graph.mutable_input())
        if (value.name() == name) return value;
    throw std::runtime_error(std::string("the age-gender graph has no input '") + name + "'");
}

// The first convolution's colour channels in reverse order: RGB in where BGR was.
void reverseFirstConvolutionChannels(onnx::GraphProto& graph) {
    for (auto& node : *graph.mutable_node()) {
        if (node.op_type() != "Conv" || node.input(0) != kAnalyserInput) continue;
        onnx::TensorProto& weights = initializer(graph, node.input(1));
        if (weights.dims_size() != 4 || weights.dims(1) != 3)
            throw std::runtime_error("the first convolution does not read three channels");
        std::vector<float> values = floatValues(weights);
        const std::size_t plane = static_cast<std::size_t>(weights.dims(2) * weights.dims(3));
        // Swapping the first and third planes of each output reverses the order; the middle plane
        // stays. With a 3 x 3 kernel, values 0 to 8 trade places with 18 to 26 for output 0.
        for (std::size_t o = 0; o < values.size() / (3 * plane); ++o)
            std::swap_ranges(values.begin() + std::ptrdiff_t(o * 3 * plane), values.begin() + std::ptrdiff_t((o * 3 + 1) * plane),
                             values.begin() + std::ptrdiff_t((o * 3 + 2) * plane));
        setFloatValues(weights, values);
        return;
    }
    throw std::runtime_error("the age-gender graph has no convolution on its input");
}

// "input" t becomes the trunk's "data" v = 127.5 t + 127.5, in front of every node.
void addStandardisedInput(onnx::GraphProto& graph) {
    // This maps -1 to 0, 0 to 127.5 and 1 to 255.
    addFloatInitializer(graph, "block_front_scale", {1}, {127.5f});
    addFloatInitializer(graph, "block_front_shift", {1}, {127.5f});
    addNode(graph, "Mul", {kResizedInput, "block_front_scale"}, "block_front_scaled");
    addNode(graph, "Add", {"block_front_scaled", "block_front_shift"}, kAnalyserInput);
    // ONNX wants nodes in topological order, so both new nodes must come before the convolution
    // that reads their result.
    moveToFront(graph, 2);
    // The Add now writes the old input name, and a value name may be defined only once in a graph,
    // so the graph input takes the other name.
    input(graph).set_name(kResizedInput);
}

// The two rows of the gender branch's last convolution made one, row 0 minus row 1, and a
// sigmoid after it: the softmax's first probability.
void femaleProbability(onnx::GraphProto& graph, const std::string& logits, const std::string& output) {
    // For logits a and b, exp(a) / (exp(a) + exp(b)) equals sigmoid(a - b); logits 2 and 1 give
    // sigmoid(1), about 0.731. The convolution and its bias are linear, so subtracting row 1 from
    // row 0 in both tensors yields a - b directly.
    const LastConvolution last = lastConvolution(graph, logits);
    for (onnx::TensorProto* tensor : {last.weights, last.bias}) {
        const std::vector<float> values = floatValues(*tensor);
        if (values.size() % 2 != 0) throw std::runtime_error("the gender branch has no two rows");
        const std::size_t half = values.size() / 2;
        std::vector<float> difference(half);
        for (std::size_t k = 0; k < half; ++k) difference[k] = values[k] - values[half + k];
        std::vector<std::int64_t> dims(tensor->dims().begin(), tensor->dims().end());
        for (std::int64_t& d : dims)
            if (d == 2) {
                // The row axis is searched for because it may sit at different places in the
                // weights and the bias. Stopping at the first 2 keeps a later one, such as a
                // kernel extent, unchanged.
                d = 1;
                break;
            }
        setFloatTensor(*tensor, dims, difference);
    }
    // The logits value keeps its name but now carries one channel, the difference.
    addNode(graph, "Sigmoid", {logits}, output);
}

// Replaces whatever outputs were declared, leaving this one as the graph's only output.
void setOutput(onnx::GraphProto& graph, const std::string& name, std::int64_t channels) {
    graph.clear_output();
    onnx::ValueInfoProto& output = *graph.add_output();
    output.set_name(name);
    setShape(output, {1, channels, 1, 1});
}


// A 112 x 112 input resized (linear, pixel centres aligned) to the trunk's 62 x 62.
void addResizedInput(onnx::ModelProto& model) {
    onnx::GraphProto& graph = *model.mutable_graph();
    // Resize takes explicit sizes and a coordinate mode from opset 11 on. The default operator
    // domain may be written empty or as "ai.onnx"; other domains keep their versions.
    for (auto& opset : *model.mutable_opset_import())
        if (opset.domain().empty() || opset.domain() == "ai.onnx") opset.set_version(11);
    onnx::TensorProto& sizes = *graph.add_initializer();
    sizes.set_name("resize_sizes");
    sizes.set_data_type(onnx::TensorProto::INT64);
    sizes.add_dims(4);
    for (const std::int64_t d : {std::int64_t{1}, std::int64_t{3}, kAnalyserSide, kAnalyserSide}) sizes.add_int64_data(d);
    // Resize reads its inputs by position: data, roi, scales, sizes. The empty roi and scales
    // tensors hold their places, and scales must be empty for sizes to be used.
    onnx::TensorProto& roi = *graph.add_initializer();
    roi.set_name("resize_roi");
    roi.set_data_type(onnx::TensorProto::FLOAT);
    roi.add_dims(0);
    onnx::TensorProto& scales = *graph.add_initializer();
    scales.set_name("resize_scales");
    scales.set_data_type(onnx::TensorProto::FLOAT);
    scales.add_dims(0);
    onnx::NodeProto resize;
    resize.set_op_type("Resize");
    resize.set_name("input_resize");
    for (const char* in : {kResizedInput, "resize_roi", "resize_scales", "resize_sizes"}) resize.add_input(in);
    resize.add_output(kAnalyserInput);
    addAttribute(resize, "mode", onnx::AttributeProto::STRING)->set_s("linear");
    // Output pixel x samples input position (x + 0.5) * 112 / 62 - 0.5, so pixel 0 reads at about
    // 0.40 and pixel 61 at about 110.60.
    addAttribute(resize, "coordinate_transformation_mode", onnx::AttributeProto::STRING)->set_s("half_pixel");
    graph.mutable_node()->Add(std::move(resize));
    // Rotating through reverse iterators brings the last node to the front and keeps the others in
    // order: A B C R becomes R A B C. The resize must precede the convolution that reads its
    // output.
    std::rotate(graph.mutable_node()->rbegin(), graph.mutable_node()->rbegin() + 1, graph.mutable_node()->rend());
    onnx::ValueInfoProto& resized = input(graph);
    resized.set_name(kResizedInput);
    setShape(resized, {1, 3, kSecondSide, kSecondSide});
}

// The fields are written in sequence, so their order is part of the format. The gender file
// differs in its markers, its extra threshold and its two output channels.
std::string analyserFileBytes(const std::string& graph, bool gender) {
    const AnalyserGeometry& g = ageGenderGeometry();
    std::ostringstream out;
    network_writer::RecordWriter writer(out);
    writer.int32(gender ? 0x7ce4e3be : 0x61f35a86);
    if (gender) writer.float32(kGenderThreshold);
    writer.int32(g.width);
    writer.int32(g.height);
    for (const float v : {g.left_x, g.left_y, g.right_x, g.right_y}) writer.float32(v);
    writer.int32(gender ? 0x64fa4789 : static_cast<std::int32_t>(0xe7b7bb91));
    // The declared input has one channel, so the graph must be one whose first convolution was
    // reduced to gray.
    writer.network({cnn::labels::adapter_onnx, {1, g.height, g.width}, {gender ? 2 : 1, 1, 1}, {}, {}, {},
                    {graph.begin(), graph.end()}});
    writer.int32(gender ? static_cast<std::int32_t>(0xb3fa2e44) : 0x4b70625b);
    return out.str();
}

}  // namespace

std::string ageGenderGraph(const std::vector<char>& bytes, AgeGenderGraph which) {
    onnx::ModelProto model = parseOnnxModel(bytes, "the age-gender graph");
    onnx::GraphProto& graph = *model.mutable_graph();
    // Taken as a copy, since the original entry does not outlive the pruning.
    const onnx::ValueInfoProto data = input(graph);  // pruning keeps only the initializers' inputs
    if (which == AgeGenderGraph::kGenderBlock) {
        onnx::NodeProto* node = &requireProducer(graph, kGenderOutput);
        while (node->op_type() == "Identity") node = &requireProducer(graph, node->input(0));
        if (node->op_type() != "Softmax") throw std::runtime_error("the gender branch does not end in a softmax");
        // Copied out of the node because pruning to the logits drops the softmax that holds the
        // string.
        const std::string logits = node->input(0);
        pruneTo(graph, logits);
        femaleProbability(graph, logits, "female");
        setOutput(graph, "female", 1);
    } else if (which == AgeGenderGraph::kGender) {
        onnx::NodeProto* node = &requireProducer(graph, kGenderOutput);
        while (node->op_type() == "Identity") node = &requireProducer(graph, node->input(0));
        if (node->op_type() != "Softmax") throw std::runtime_error("the gender branch does not end in a softmax");
        const std::string logits = node->input(0);
        pruneTo(graph, logits);
        const LastConvolution last = lastConvolution(graph, logits);
        // Weights and bias must be swapped together, or each class would get the other's bias. The
        // output stays raw logits, in the order row 1, row 0.
        swapRows(*last.weights);
        swapRows(*last.bias);
        setOutput(graph, logits, 2);
    } else {
        pruneTo(graph, kAgeOutput);
        const LastConvolution last = lastConvolution(graph, kAgeOutput);
        // Scaling both terms scales the whole output: a branch value of 0.32 comes out as 32.
        scale(*last.weights, 100);
        scale(*last.bias, 100);
        setOutput(graph, kAgeOutput, 1);
    }
    graph.mutable_input()->Add()->CopyFrom(data);
    // Moves the restored input from the end to the front, ahead of the inputs that name
    // initializers.
    std::rotate(graph.mutable_input()->rbegin(), graph.mutable_input()->rbegin() + 1, graph.mutable_input()->rend());
    if (which == AgeGenderGraph::kAgeSecond) {
        editFirstConvolution(graph, 255, false);
        addResizedInput(model);
    } else if (which == AgeGenderGraph::kAgeBlock || which == AgeGenderGraph::kGenderBlock) {
        reverseFirstConvolutionChannels(graph);
        addStandardisedInput(graph);
        // The input was renamed just above, so it has to be looked up under its new name.
        setShape(input(graph, kResizedInput), {1, 3, kAnalyserSide, kAnalyserSide});
    } else {
        editFirstConvolution(graph, 255, true);
        // The single channel here must agree with the weights summed just before.
        setShape(input(graph), {1, 1, kAnalyserSide, kAnalyserSide});
    }
    return deterministicBytes(model);
}

const AnalyserGeometry& ageGenderGeometry() {
    // The two eye points lie level at y = 27.9, 21 pixels apart, and centred on x = 31, the middle
    // of the 62-pixel width.
    static const AnalyserGeometry geometry{62, 62, 20.5f, 27.9f, 41.5f, 27.9f};
    return geometry;
}

std::string ageAnalyserFileBytes(const std::string& graph) { return analyserFileBytes(graph, false); }

std::string genderAnalyserFileBytes(const std::string& graph) { return analyserFileBytes(graph, true); }

std::string estimationBlockFileBytes(const std::string& graph, std::int32_t side, const std::vector<unsigned char>& key) {
    // An empty key is refused before anything is written.
    if (key.empty()) throw std::invalid_argument("model files are enciphered");
    std::ostringstream out;
    // `side` must equal the side of the graph's own input, and the graph must give a single value;
    // neither is checked here.
    network_writer::writeNetwork(out, {cnn::labels::adapter_onnx, {3, side, side}, {1, 1, 1}, {}, {}, {},
                                       {graph.begin(), graph.end()}},
                                 key);
    return out.str();
}

std::string ageModelSecondFileBytes(const std::string& graph, const std::vector<unsigned char>& key) {
    // The graph must be the one with the resize in front, which takes 112 x 112 input.
    return estimationBlockFileBytes(graph, kSecondSide, key);
}

}  // namespace qel::tools::model_set
