/*
 * Translates the operators of a .tflite model into ONNX nodes appended to a graph. Writer verifies
 * the model, binds its one input to a value already in the graph and walks the operators in file
 * order, recording in values_ which ONNX value stands for which tensor. Rank-4 values are carried
 * channels-first while other ranks keep their layout, so constants, paddings and reshapes are
 * rearranged to match; the dims passed around stay in the .tflite order. Callers can join pieces
 * through the append functions, or let tfliteOnnx build a complete model from one network, with
 * its input channels-last and its outputs joined in one matrix.
 */
#include "model_set/tflite_to_onnx.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <stdexcept>

#include "cnn/tflite/interpreter/builtin_codes.h"
#include "cnn/tflite/interpreter/kernels/options.h"
#include "cnn/tflite/interpreter/model_checks.h"
#include "model_format_generated.h"
#include "model_set/onnx_edit.h"

namespace qel::tools::model_set {

namespace {

namespace format = tflite::format;
namespace kernels = tflite::kernels;

// The operators written, with the inputs each needs.
const std::map<int, std::size_t> kInputsNeeded = {
    {tflite::kConv2D, 2}, {tflite::kDepthwiseConv2D, 2}, {tflite::kAdd, 2},     {tflite::kPrelu, 2},
    {tflite::kMaxPool2D, 1}, {tflite::kPad, 2},         {tflite::kReshape, 1}, {tflite::kResizeBilinear, 1}};

// Entry i names the source axis that becomes axis i, as in the perm of an ONNX Transpose. The
// first turns [1, 64, 128, 3] into [1, 3, 64, 128] and the second undoes it.
const std::vector<std::int64_t> kToChannelsFirst = {0, 3, 1, 2}, kToChannelsLast = {0, 2, 3, 1};

// Every entry of perm must be an axis of dims, as nothing is checked here; with the two orders
// above that means rank 4.
std::vector<std::int64_t> permuted(const std::vector<std::int64_t>& dims, const std::vector<std::int64_t>& perm) {
    std::vector<std::int64_t> result;
    for (const std::int64_t axis : perm) result.push_back(dims[static_cast<std::size_t>(axis)]);
    return result;
}

// Channels-last values [N, H, W, C] in channels-first order.
std::vector<float> channelsFirst(const std::vector<float>& values, const std::vector<std::int64_t>& dims) {
    // Needs exactly four dims whose product is the number of values. For [1, 1, 2, 3] the values
    // r0 g0 b0 r1 g1 b1 become r0 r1 g0 g1 b0 b1.
    const std::size_t n = std::size_t(dims[0]), h = std::size_t(dims[1]), w = std::size_t(dims[2]), c = std::size_t(dims[3]);
    std::vector<float> result(values.size());
    for (std::size_t b = 0; b < n; ++b)
        for (std::size_t y = 0; y < h; ++y)
            for (std::size_t x = 0; x < w; ++x)
                for (std::size_t k = 0; k < c; ++k)
                    result[((b * c + k) * h + y) * w + x] = values[((b * h + y) * w + x) * c + k];
    return result;
}

// Appends `output`, `value` with its axes in the order `perm`.
void addPermutation(onnx::GraphProto& graph, const std::string& value, const std::vector<std::int64_t>& perm,
                  const std::string& output) {
    setInts(addNode(graph, "Transpose", {value}, output), "perm", perm);
}

// The rows or columns a window adds before and after: none for VALID; for SAME as many as
// make ceil(in / stride) windows, the odd one after, as the .tflite kernels place them.
std::pair<std::int64_t, std::int64_t> windowPads(std::int64_t in, std::int64_t kernel, std::int64_t stride,
                                                 std::int64_t dilation, format::Padding padding) {
    // Checked first because the stride is a divisor below.
    if (kernel < 1 || stride < 1 || dilation < 1) throw std::runtime_error("a window of the .tflite model is not valid");
    if (padding == format::Padding::VALID) return {0, 0};
    const std::int64_t out = (in + stride - 1) / stride, span = (kernel - 1) * dilation + 1;
    // For 256 rows, kernel 3 and stride 2 there are 128 windows, and 127 * 2 + 3 - 256 = 1 row is
    // missing, giving pads of 0 and 1. A kernel smaller than its stride can make the sum negative,
    // hence the floor of 0.
    const std::int64_t total = std::max<std::int64_t>((out - 1) * stride + span - in, 0);
    return {total / 2, total - total / 2};
}

// A convolution's window; the interpreter's defaults when the operator carries no options.
template <class Options>
kernels::WindowOptions windowOf(const Options* o) {
    kernels::WindowOptions window;
    if (!o) return window;
    window.padding = o->padding();
    window.stride_h = o->stride_h(), window.stride_w = o->stride_w();
    window.dilation_h = o->dilation_h_factor(), window.dilation_w = o->dilation_w_factor();
    window.activation = o->fused_activation_function();
    return window;
}

// Serves one model and one call of write. The model is read in place: model_ and subgraph_ point
// into the bytes given to the constructor, so these must outlive the writer, and the graph is held
// by reference. When several models go into one graph, their prefixes must differ to keep the
// value names apart.
class Writer {
public:
    Writer(onnx::GraphProto& graph, const std::vector<char>& bytes, std::string prefix)
        : graph_(graph), prefix_(std::move(prefix)) {
        // FlatBuffers accessors follow offsets without checking bounds, so the buffer has to be
        // verified before anything is read through GetModel.
        flatbuffers::Verifier verifier(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        if (!format::VerifyModelBuffer(verifier)) throw std::runtime_error("not a .tflite model");
        model_ = format::GetModel(bytes.data());
        tflite::checkModel(*model_, tflite::BuiltinOpResolver());
        // Only the first subgraph is translated.
        subgraph_ = model_->subgraphs()->Get(0);
        if (subgraph_->inputs()->size() != 1) throw std::runtime_error("the .tflite model has other than one input");
    }

    std::vector<std::int64_t> inputDims() const { return dims(subgraph_->inputs()->Get(0)); }

    std::vector<TfliteValue> write(const TfliteValue& input) {
        const int tensor = subgraph_->inputs()->Get(0);
        // The dims are compared in the .tflite order, even though a rank-4 input value is itself
        // channels-first.
        if (input.dims != dims(tensor)) throw std::runtime_error("the graph's value does not have the model's input dimensions");
        values_[tensor] = input.name;
        // Relies on the file listing each operator after those that produce its inputs; otherwise
        // value() throws.
        for (const format::Operator* op : *subgraph_->operators()) writeOperator(*op);
        std::vector<TfliteValue> outputs;
        // The dims returned are channels-last for a rank-4 output whose value is channels-first.
        // appendJoinedValues counts on this pairing.
        for (const int output : *subgraph_->outputs()) outputs.push_back({value(output), dims(output)});
        return outputs;
    }

private:
    const format::Tensor& tensor(int index) const { return *subgraph_->tensors()->Get(flatbuffers::uoffset_t(index)); }

    std::vector<std::int64_t> dims(int index) const {
        const auto* shape = tensor(index).shape();
        // A tensor without a shape is treated as a scalar, with no dims.
        return shape ? std::vector<std::int64_t>(shape->begin(), shape->end()) : std::vector<std::int64_t>();
    }

    std::string nameOf(int index) const {
        const auto* name = tensor(index).name();
        // The index keeps names distinct when tensors share a name or have none: with prefix "a_",
        // tensor 7 called "conv" becomes "a_7_conv".
        return prefix_ + std::to_string(index) + (name ? "_" + name->str() : std::string());
    }

    // Copies a constant tensor's buffer into values of T. A computed tensor has no constant data,
    // and a weight stored in another type, such as INT8, is refused rather than reinterpreted.
    template <class T>
    std::vector<T> constant(int index, format::TensorType type) const {
        const auto* data = tflite::constantData(*model_, tensor(index));
        if (!data || tensor(index).type() != type)
            throw std::runtime_error("tensor " + nameOf(index) + " is not a constant of the type the operator takes");
        std::vector<T> values(data->size() / sizeof(T));
        // Copied bytewise, since the buffer inside the file need not be aligned for T.
        std::memcpy(values.data(), data->data(), values.size() * sizeof(T));
        return values;
    }
    std::vector<float> floats(int index) const { return constant<float>(index, format::TensorType::FLOAT32); }
    std::vector<std::int32_t> ints(int index) const { return constant<std::int32_t>(index, format::TensorType::INT32); }

    // The graph's value of a computed tensor.
    const std::string& value(int index) const {
        // A constant also ends in this error unless operand has stored it before, so operators
        // that call value() directly need a computed input.
        const auto found = values_.find(index);
        if (found == values_.end()) throw std::runtime_error("tensor " + nameOf(index) + " is read before it is written");
        return found->second;
    }

    // The tensor as an operand of an element-wise operator whose other operand is `partner`:
    // a constant is stored in the partner's layout (raised to rank 4 against a channels-first
    // value).
    std::string operand(int index, int partner) {
        // A computed tensor already has a name in the graph and its layout is settled.
        if (values_.count(index)) return values_[index];
        std::vector<float> data = floats(index);
        std::vector<std::int64_t> shape = dims(index);
        if (dims(partner).size() == 4 && shape.size() <= 4) {
            // Ones go in front because .tflite broadcasting aligns the last axes. A slope of [1,
            // 1, 32] becomes [1, 1, 1, 32] and then [1, 32, 1, 1]; left as it was, ONNX would
            // match the 32 against the width.
            shape.insert(shape.begin(), 4 - shape.size(), 1);
            data = channelsFirst(data, shape);
            shape = permuted(shape, kToChannelsFirst);
        }
        addFloatInitializer(graph_, nameOf(index), shape, data);
        return values_[index] = nameOf(index);
    }

    // The node of an operator writing `output`, followed by its fused activation.
    onnx::NodeProto& node(const char* op, std::vector<std::string> inputs, int output,
                          format::ActivationFunctionType activation = format::ActivationFunctionType::NONE) {
        // The final value always carries the tensor's own name, with or without an activation, so
        // later readers need not know about the extra node.
        const std::string name = nameOf(output);
        values_[output] = name;
        if (activation == format::ActivationFunctionType::NONE) return addNode(graph_, op, std::move(inputs), name);
        // With an activation the operator writes an intermediate value, and the activation node
        // writes the tensor's name.
        const std::string linear = name + "_linear";
        onnx::NodeProto& written = addNode(graph_, op, std::move(inputs), linear);
        if (activation == format::ActivationFunctionType::RELU) {
            addNode(graph_, "Relu", {linear}, name);
        } else if (activation == format::ActivationFunctionType::RELU6) {
            // Clip takes its bounds as scalar inputs in this opset, hence two initializers with an
            // empty shape.
            addFloatInitializer(graph_, name + "_low", {}, {0.f});
            addFloatInitializer(graph_, name + "_high", {}, {6.f});
            addNode(graph_, "Clip", {linear, name + "_low", name + "_high"}, name);
        } else {
            throw std::runtime_error("the ONNX writer has no form of the fused activation of " + name);
        }
        // The operator's node is returned and not the activation's, because callers go on to set
        // pads, strides and the like on it.
        return written;
    }

    void writeOperator(const format::Operator& op) {
        const int code = tflite::operatorInfo(*model_, op.opcode_index()).builtin_code;
        const auto known = kInputsNeeded.find(code);
        // An unlisted operator needs 0 inputs here, so that it normally reaches the default case
        // below, whose error names it as unsupported.
        const std::size_t needed = known == kInputsNeeded.end() ? 0 : known->second;
        const auto* inputs = op.inputs();
        // The count is tested before any_of, which would otherwise run past the end of a short
        // list. A negative index marks an omitted input.
        if (!inputs || inputs->size() < needed ||
            std::any_of(inputs->begin(), inputs->begin() + needed, [](int i) { return i < 0; }) || op.outputs()->size() != 1)
            throw std::runtime_error("a " + tflite::builtinName(code) + " of the .tflite model lacks an input or has other than one output");
        const auto& in = *inputs;
        const int out = op.outputs()->Get(0);
        switch (code) {
        case tflite::kConv2D:
            convolution(op, windowOf(kernels::builtinOptions<format::Conv2DOptions>(op, format::BuiltinOptions::Conv2DOptions)),
                        false);
            break;
        case tflite::kDepthwiseConv2D:
            convolution(op,
                        windowOf(kernels::builtinOptions<format::DepthwiseConv2DOptions>(
                            op, format::BuiltinOptions::DepthwiseConv2DOptions)),
                        true);
            break;
        case tflite::kAdd: {
            const auto* o = kernels::builtinOptions<format::AddOptions>(op, format::BuiltinOptions::AddOptions);
            // Each side is given the other as its partner, so a constant may stand on either side
            // and is stored in the layout of the computed one.
            node("Add", {operand(in[0], in[1]), operand(in[1], in[0])}, out,
                 o ? o->fused_activation_function() : format::ActivationFunctionType::NONE);
            break;
        }
        case tflite::kPrelu:
            // Only the slope may be a constant; the first input must have been computed.
            node("PRelu", {value(in[0]), operand(in[1], in[0])}, out);
            break;
        case tflite::kMaxPool2D: {
            const auto* options = kernels::builtinOptions<format::Pool2DOptions>(op, format::BuiltinOptions::Pool2DOptions);
            // Unlike a convolution, whose kernel size comes from its filter, a pooling has its
            // window size in the options alone, so there is no default to fall back on.
            if (!options) throw std::runtime_error("the pooling of " + nameOf(out) + " has no options");
            const auto& o = *options;
            const std::vector<std::int64_t> d = dims(in[0]);
            const auto rows = windowPads(d[1], o.filter_height(), o.stride_h(), 1, o.padding());
            const auto cols = windowPads(d[2], o.filter_width(), o.stride_w(), 1, o.padding());
            onnx::NodeProto& pool = node("MaxPool", {value(in[0])}, out, o.fused_activation_function());
            // ONNX lists all begins before all ends: top, left, bottom, right.
            setInts(pool, "pads", {rows.first, cols.first, rows.second, cols.second});
            setInts(pool, "strides", {o.stride_h(), o.stride_w()});
            setInts(pool, "kernel_shape", {o.filter_height(), o.filter_width()});
            break;
        }
        case tflite::kPad: {
            // Rows of (before, after) per .tflite axis -> ONNX begins then ends in its axis order.
            const std::vector<std::int32_t> table = ints(in[1]);
            const std::size_t rank = dims(in[0]).size();
            if (table.size() != 2 * rank) throw std::runtime_error("the paddings of " + nameOf(out) + " do not match its rank");
            std::vector<std::int64_t> axes(rank);
            for (std::size_t a = 0; a < rank; ++a) axes[a] = std::int64_t(a);
            // ONNX axis a takes its paddings from .tflite axis axes[a]. The table {0,0, 0,0,
            // 32,32, 0,0} pads the columns, which are axis 3 in ONNX, and gives {0,0,0,32,
            // 0,0,0,32}.
            if (rank == 4) axes = kToChannelsFirst;
            std::vector<std::int64_t> pads(2 * rank);
            for (std::size_t a = 0; a < rank; ++a) {
                pads[a] = table[2 * std::size_t(axes[a])];
                pads[rank + a] = table[2 * std::size_t(axes[a]) + 1];
            }
            addIntInitializer(graph_, nameOf(out) + "_pads", pads);
            // With neither a mode nor a value given, ONNX pads with the constant 0.
            node("Pad", {value(in[0]), nameOf(out) + "_pads"}, out);
            break;
        }
        case tflite::kReshape: {
            std::string source = value(in[0]);
            // A reshape keeps the order of the elements, and the model's order is channels-last.
            // In [1, 8, 8, 2] -> [1, 128], entry 1 is channel 1 of the first pixel; without the
            // transpose it would be channel 0 of the second.
            if (dims(in[0]).size() == 4) {
                addPermutation(graph_, source, kToChannelsLast, nameOf(out) + "_source");
                source = nameOf(out) + "_source";
            }
            // The target is the output tensor's recorded shape; a shape given as a second input or
            // in the options is not read.
            const std::vector<std::int64_t> shape = dims(out);
            addIntInitializer(graph_, nameOf(out) + "_shape", shape);
            if (shape.size() != 4) {
                node("Reshape", {source, nameOf(out) + "_shape"}, out);
                break;
            }
            // The rank-4 result is still channels-last here, so a second transpose restores the
            // layout later operators expect, and that one writes the tensor's name.
            const std::string reshaped = nameOf(out) + "_channels_last";
            addNode(graph_, "Reshape", {source, nameOf(out) + "_shape"}, reshaped);
            setInts(node("Transpose", {reshaped}, out), "perm", kToChannelsFirst);
            break;
        }
        case tflite::kResizeBilinear: {
            const auto* o =
                kernels::builtinOptions<format::ResizeBilinearOptions>(op, format::BuiltinOptions::ResizeBilinearOptions);
            // The sizes cover all four axes, batch and channels included, so they are permuted
            // like the value.
            addIntInitializer(graph_, nameOf(out) + "_sizes", permuted(dims(out), kToChannelsFirst));
            onnx::NodeProto& resize = node("Resize", {value(in[0]), "", "", nameOf(out) + "_sizes"}, out);
            addAttribute(resize, "mode", onnx::AttributeProto::STRING)->set_s("linear");
            // Chooses how output positions map to input positions. align_corners is tested before
            // half_pixel_centers, and missing options mean asymmetric, the same as both flags
            // being false.
            addAttribute(resize, "coordinate_transformation_mode", onnx::AttributeProto::STRING)
                ->set_s(!o ? "asymmetric" : o->align_corners() ? "align_corners" : o->half_pixel_centers() ? "half_pixel" : "asymmetric");
            break;
        }
        default:
            throw std::runtime_error("the ONNX writer has no form of the .tflite operator " + tflite::builtinName(code));
        }
    }

    // CONV_2D (filter [O, kH, kW, I]) or DEPTHWISE_CONV_2D (filter [1, kH, kW, O], one group per
    // input channel) as a Conv of filter [O, I / group, kH, kW].
    void convolution(const format::Operator& op, const kernels::WindowOptions& window, bool depthwise) {
        const auto& in = *op.inputs();
        const int out = op.outputs()->Get(0);
        const std::vector<std::int64_t> x = dims(in[0]), f = dims(in[1]);
        // A depthwise filter must have a first axis of 1, because the loop below relies on it to
        // run with one output.
        if (x.size() != 4 || f.size() != 4 || (depthwise && f[0] != 1))
            throw std::runtime_error("the convolution of " + nameOf(out) + " is not 2-D");
        const std::vector<std::int64_t> filter_dims = depthwise ? std::vector<std::int64_t>{f[3], 1, f[1], f[2]}
                                                                : std::vector<std::int64_t>{f[0], f[3], f[1], f[2]};
        // [O, kH, kW, I] -> [O, I, kH, kW]; a depthwise [1, kH, kW, O] is [O, 1, kH, kW] as
        // [kH, kW, O] -> [O, kH, kW] (the same loop with O = 1, I = O).
        const std::vector<float> values = floats(in[1]);
        std::vector<float> filter(values.size());
        // The tap axis is moved behind the channel axis. For a depthwise [1, 3, 3, 32], tap t of
        // channel i moves from t * 32 + i to i * 9 + t.
        const std::size_t outs = std::size_t(f[0]), taps = std::size_t(f[1] * f[2]), ins = std::size_t(f[3]);
        for (std::size_t o = 0; o < outs; ++o)
            for (std::size_t t = 0; t < taps; ++t)
                for (std::size_t i = 0; i < ins; ++i) filter[(o * ins + i) * taps + t] = values[(o * taps + t) * ins + i];
        addFloatInitializer(graph_, nameOf(in[1]), filter_dims, filter);
        std::vector<std::string> inputs = {value(in[0]), nameOf(in[1])};
        // The bias is optional and may be left out or given as a negative index. It has one value
        // per output channel, which is filter_dims[0] in both cases.
        if (in.size() > 2 && in[2] >= 0) {
            addFloatInitializer(graph_, nameOf(in[2]), {filter_dims[0]}, floats(in[2]));
            inputs.push_back(nameOf(in[2]));
        }
        // x and f are in the .tflite order, so axis 1 is rows and axis 2 columns, for the input
        // and for the filter.
        const auto rows = windowPads(x[1], f[1], window.stride_h, window.dilation_h, window.padding);
        const auto cols = windowPads(x[2], f[2], window.stride_w, window.dilation_w, window.padding);
        onnx::NodeProto& conv = node("Conv", inputs, out, window.activation);
        setInts(conv, "pads", {rows.first, cols.first, rows.second, cols.second});
        setInts(conv, "strides", {window.stride_h, window.stride_w});
        setInts(conv, "dilations", {window.dilation_h, window.dilation_w});
        setInts(conv, "kernel_shape", {f[1], f[2]});
        // The group count is the number of input channels, not of filters: a [1, 3, 3, 64] filter
        // over 32 channels gives 32 groups of two filters each. A plain convolution keeps the ONNX
        // default of 1.
        if (depthwise) addAttribute(conv, "group", onnx::AttributeProto::INT)->set_i(x[3]);
    }

    onnx::GraphProto& graph_;
    std::string prefix_;
    const format::Model* model_ = nullptr;
    const format::SubGraph* subgraph_ = nullptr;
    // Tensor index to the name of its ONNX value. A tensor can be read once it has an entry: the
    // input from write, an output from node, a constant from operand.
    std::map<int, std::string> values_;
};

}  // namespace

onnx::ModelProto tfliteOnnxModel(const std::string& name) {
    onnx::ModelProto model;
    model.set_ir_version(7);
    // The nodes above pass Clip's bounds and Pad's paddings as inputs, which older opsets took as
    // attributes, so the version and those nodes belong together.
    model.add_opset_import()->set_version(13);
    model.mutable_graph()->set_name(name);
    return model;
}

// Prepares a channels-last rank-4 value for appendTfliteOperators, which expects such an input
// channels-first.
void appendChannelsFirst(onnx::GraphProto& graph, const std::string& input, const std::string& output) {
    addPermutation(graph, input, kToChannelsFirst, output);
}

std::vector<TfliteValue> appendTfliteOperators(onnx::GraphProto& graph, const std::vector<char>& tflite_model,
                                               const TfliteValue& input, const std::string& prefix) {
    // The writer lasts for this call only; the names and dims returned are all a caller needs to
    // attach further nodes.
    return Writer(graph, tflite_model, prefix).write(input);
}

void appendJoinedValues(onnx::GraphProto& graph, const std::vector<TfliteValue>& values, const std::string& output) {
    std::vector<std::string> rows;
    for (const TfliteValue& v : values) {
        std::string source = v.name;
        // Rank-4 values go back to channels-last first, so that the joined numbers stand in the
        // order the .tflite model gives them.
        if (v.dims.size() == 4) {
            source += "_channels_last";
            addPermutation(graph, v.name, kToChannelsLast, source);
        }
        // A single value needs no Concat, so its Flatten writes the output directly.
        rows.push_back(values.size() == 1 ? output : v.name + "_row");
        addNode(graph, "Flatten", {source}, rows.back());
    }
    // Flatten keeps the batch axis and merges the rest, so the rows join along axis 1: [1, 195]
    // and [1, 1] give [1, 196].
    if (values.size() > 1) addAttribute(addNode(graph, "Concat", rows, output), "axis", onnx::AttributeProto::INT)->set_i(1);
}

std::string tfliteOnnx(const std::vector<char>& tflite_model, const std::string& name) {
    onnx::ModelProto model = tfliteOnnxModel(name);
    onnx::GraphProto& graph = *model.mutable_graph();
    // With an empty prefix each tensor name begins with its index, so it cannot clash with
    // "input", "input_channels_first" or "values".
    Writer writer(graph, tflite_model, "");
    const std::vector<std::int64_t> input_dims = writer.inputDims();
    setShape(*graph.add_input(), input_dims);
    graph.mutable_input(0)->set_name("input");
    std::string first = "input";
    // An input of another rank is handed to the writer as it is.
    if (input_dims.size() == 4) {
        first = "input_channels_first";
        appendChannelsFirst(graph, "input", first);
    }
    const std::vector<TfliteValue> outputs = writer.write({first, input_dims});
    appendJoinedValues(graph, outputs, "values");
    std::int64_t count = 0;
    for (const TfliteValue& v : outputs) {
        std::int64_t entry = 1;
        // Starts at axis 1 to leave out the batch: [1, 64, 64, 39] adds 159744 to the width of the
        // joined output.
        for (std::size_t a = 1; a < v.dims.size(); ++a) entry *= v.dims[a];
        count += entry;
    }
    onnx::ValueInfoProto& output = *graph.add_output();
    output.set_name("values");
    setShape(output, {input_dims.empty() ? 1 : input_dims[0], count});
    return deterministicBytes(model);
}

}  // namespace qel::tools::model_set
