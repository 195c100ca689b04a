// The ONNX operators of the kernel plan, each made into the interpreter's kernels. Forms the
// kernels do not compute as ONNX defines them are left out (notPlanned) rather than approximated.
#include "cnn/tflite/interpreter/builtin_codes.h"
#include "cnn/tflite/interpreter/kernels/kernels.h"
#include "onnx_runtime/graph_rules.h"
#include "onnx_runtime/plan_builder.h"
#include "utils/never_destroyed.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <map>
#include <cmath>
#include <functional>
#include <limits>
#include <numeric>
#include <optional>

namespace ort_runtime::plan {

namespace {

namespace kernels = qel::tflite::kernels;
using qel::cnn::kernels::BinaryOp;

// The open end of a clamp: Relu is the range from 0 to infinity, and a Clip without bounds runs
// from minus to plus infinity.
constexpr float kInfinity = std::numeric_limits<float>::infinity();
// Used to look up axes, not to permute data: ONNX axis 1 (channels) is stored axis 3, and ONNX
// axes 2 and 3 (height, width) are stored axes 1 and 2.
constexpr int kLogicalToStored[] = {0, 3, 1, 2};  // ONNX axis of a 4-D value -> channels-last axis

// The fallback is the value that applies when the attribute is absent. It can depend on the
// operator and the opset, which is why the caller supplies it.
std::int64_t intAttribute(const Builder& b, const char* name, std::int64_t fallback) {
    const auto* a = findAttribute(b.node(), name);
    return a ? a->i() : fallback;
}

float floatAttribute(const Builder& b, const char* name, float fallback) {
    const auto* a = findAttribute(b.node(), name);
    return a ? a->f() : fallback;
}

std::string textAttribute(const Builder& b, const char* name, const std::string& fallback) {
    const auto* a = findAttribute(b.node(), name);
    return a ? a->s() : fallback;
}

// An absent attribute and an empty list look alike to the caller; both mean "not given" in the
// translations below.
std::vector<std::int64_t> intsAttribute(const Builder& b, const char* name) {
    const auto* a = findAttribute(b.node(), name);
    return a ? std::vector<std::int64_t>(a->ints().begin(), a->ints().end()) : std::vector<std::int64_t>();
}

// ONNX integers are 64-bit and kernel options are int, so an oversized value stops the plan
// instead of wrapping.
int narrow(const Builder& b, std::int64_t v) {
    if (v < INT_MIN || v > INT_MAX) b.notPlanned("with a value out of range");
    return static_cast<int>(v);
}

// Negative axes count from the end: -1 with rank 4 gives 3. The result is an ONNX axis, which
// still has to go through kLogicalToStored when the tensor is channels-last. With rank 0 every
// axis is refused.
int axisIn(const Builder& b, std::int64_t axis, std::size_t rank) {
    const std::int64_t r = static_cast<std::int64_t>(rank);
    const std::int64_t a = axis < 0 ? axis + r : axis;
    if (a < 0 || a >= r) b.notPlanned("with axis " + std::to_string(axis) + " outside rank " + std::to_string(rank));
    return static_cast<int>(a);
}

// Multiplies the dimensions in [begin, end). An empty range gives 1, which flatten relies on at
// either end of the shape and reshape relies on for scalars.
std::size_t product(const std::vector<int>& dims, std::size_t begin, std::size_t end) {
    std::size_t p = 1;
    for (std::size_t i = begin; i < end; ++i) p *= static_cast<std::size_t>(dims[i]);
    return p;
}

void defineFrom(Builder& b, int tensor, bool channels_last) { b.define(0, {tensor, channels_last}); }

// --- element-wise -----------------------------------------------------------------------

void unary(Builder& b, std::unique_ptr<kernels::Kernel> kernel, int code = -1) {
    const Value x = b.input(0);
    if (b.tensor(x).type != TensorType::kFloat32) b.notPlanned("on a tensor that is not float");
    // The function acts on each value alone, so the storage order does not matter: the input's
    // layout is passed on and no conversion is needed.
    defineFrom(b, b.emit(std::move(kernel), {x.tensor}, TensorType::kFloat32, code), x.channels_last);
}

// A constant operand padded to rank 4 for a channels-last partner.
Value constantFor4D(Builder& b, const Value& c) {
    // Broadcasting lines shapes up from the right, so the ones go in front. A PRelu slope of [8,
    // 1, 1] becomes [1, 8, 1, 1] and is then transposed to [1, 1, 1, 8], which lines up with the
    // channels in stored order. Both operations are folded, since the input is constant.
    std::vector<int> dims = b.shape(c);
    if (dims.size() > 4) b.notPlanned("with an operand of rank above 4");
    dims.insert(dims.begin(), 4 - dims.size(), 1);
    const int reshaped = b.emit(kernels::makeReshape(dims), {c.tensor}, b.tensor(c).type, -1, "/rank4");
    return b.channelsLast({reshaped, false});
}

// Both operands in one layout: channels-last when the result is 4-D and one operand is so,
// the others converted (constants at build time); else both in ONNX order.
std::pair<Value, Value> alignOperands(Builder& b, Value x, Value y) {
    // Broadcasting can give a result of higher rank than one of the operands, so the larger rank
    // decides whether channels-last is possible.
    const std::size_t rank = std::max(b.shape(x).size(), b.shape(y).size());
    if (rank == 4 && (x.channels_last || y.channels_last)) {
        auto convert = [&](const Value& v) -> std::optional<Value> {
            if (v.channels_last) return v;
            if (b.isConstant(v)) return constantFor4D(b, v);
            // A 4-D operand computed at run time costs one transpose. One of lower rank is not
            // padded here, so convert returns nothing and the pair falls back to ONNX order.
            if (b.shape(v).size() == 4) return b.channelsLast(v);
            return std::nullopt;
        };
        const auto cx = convert(x), cy = convert(y);
        if (cx && cy) return {*cx, *cy};
    }
    // In ONNX order operands of different ranks can be broadcast as they are.
    return {b.plain(x), b.plain(y)};
}

void binary(Builder& b, BinaryOp op, Value x, Value y, int code = -1) {
    if (b.tensor(x).type != TensorType::kFloat32 || b.tensor(y).type != TensorType::kFloat32)
        b.notPlanned("on tensors that are not float");
    // After alignment both sides share one layout, so the flag of the left one describes the
    // result as well.
    const auto [l, r] = alignOperands(b, x, y);
    defineFrom(b, b.emit(kernels::makeBinary(op), {l.tensor, r.tensor}, TensorType::kFloat32, code), l.channels_last);
}

void binary(Builder& b, BinaryOp op, int code = -1) { binary(b, op, b.input(0), b.input(1), code); }

// Before opset 11 the bounds are attributes; from 11 on they are optional inputs, which must be
// constant because the clamp kernel takes them when it is built. A missing bound leaves that side
// open.
void clip(Builder& b) {
    float lo = -kInfinity, hi = kInfinity;
    if (b.opset() < 11) {
        lo = floatAttribute(b, "min", lo);
        hi = floatAttribute(b, "max", hi);
    } else {
        auto bound = [&](int i, float fallback) {
            if (!b.hasInput(i)) return fallback;
            const std::vector<float> v = b.constantFloats(b.input(i));
            if (v.size() != 1) b.notPlanned("with a bound that is not one value");
            return v[0];
        };
        lo = bound(1, lo);
        hi = bound(2, hi);
    }
    // Comparisons with NaN are false, so a NaN bound would not describe a range.
    if (std::isnan(lo) || std::isnan(hi)) b.notPlanned("with a NaN bound");
    unary(b, kernels::makeClamp(lo, hi), qel::tflite::kRelu);
}

void leakyRelu(Builder& b) {
    const float alpha = floatAttribute(b, "alpha", 0.01f);
    // The slope is a rank-0 constant that goes through the same select operation as PRelu. If the
    // input is channels-last, alignOperands brings the slope to [1, 1, 1, 1].
    const int slope = b.addFloats({}, {alpha}, b.node().output(0) + "/alpha");
    binary(b, BinaryOp::kPreluSelect, b.input(0), {slope, false});
}

// --- windows ----------------------------------------------------------------------------

// Window options from the 2-D attributes; notPlanned for forms the kernels do not compute.
kernels::WindowOptions windowOptions(Builder& b, const std::vector<int>& kernel, bool pooling) {
    kernels::WindowOptions o;
    const std::string pad = textAttribute(b, "auto_pad", "NOTSET");
    const auto strides = intsAttribute(b, "strides");
    const auto dilations = intsAttribute(b, "dilations");
    const auto pads = intsAttribute(b, "pads");
    // Rank is judged from the lists: a 2-D window has two strides, two dilations and four pads.
    // Empty lists are allowed and leave the defaults of WindowOptions. The check must come before
    // the indexing below.
    if (kernel.size() != 2 || (!strides.empty() && strides.size() != 2) || (!dilations.empty() && dilations.size() != 2) ||
        (!pads.empty() && pads.size() != 4))
        b.notPlanned("with a window that is not 2-D");
    if (!strides.empty()) o.stride_h = narrow(b, strides[0]), o.stride_w = narrow(b, strides[1]);
    if (!dilations.empty()) o.dilation_h = narrow(b, dilations[0]), o.dilation_w = narrow(b, dilations[1]);
    // The pooling path passes no dilation on to a kernel, so any value other than 1 is refused.
    if (pooling && (o.dilation_h != 1 || o.dilation_w != 1)) b.notPlanned("with dilations");
    if (pad == "SAME_UPPER") {
        o.padding = qel::tflite::format::Padding::SAME;
    } else if (pad == "VALID") {
        o.padding = qel::tflite::format::Padding::VALID;
    } else if (pad == "NOTSET") {
        // Explicit pads are also chosen when the pads list is absent, which leaves the pad fields
        // at their defaults.
        o.explicit_pads = true;
        if (!pads.empty()) {
            // ONNX lists all leading pads before the trailing ones: top, left, bottom, right.
            o.pad_top = narrow(b, pads[0]), o.pad_left = narrow(b, pads[1]);
            o.pad_bottom = narrow(b, pads[2]), o.pad_right = narrow(b, pads[3]);
        }
        // A pad as wide as the window would make windows that see no input.
        if (o.pad_top >= kernel[0] || o.pad_bottom >= kernel[0] || o.pad_left >= kernel[1] || o.pad_right >= kernel[1])
            if (pooling) b.notPlanned("with pads as large as the window");
    } else {
        b.notPlanned("with auto_pad " + pad);
    }
    return o;
}

// For a convolution the fallback is the size of the weights, and the attribute may only repeat it.
// Pooling passes an empty fallback, so a missing kernel_shape comes back empty and windowOptions
// refuses it.
std::vector<int> kernelShape(Builder& b, const std::vector<int>& fallback) {
    const auto k = intsAttribute(b, "kernel_shape");
    if (k.empty()) return fallback;
    std::vector<int> dims;
    for (auto v : k) dims.push_back(narrow(b, v));
    if (!fallback.empty() && dims != fallback) b.notPlanned("with a kernel_shape that differs from its weights");
    return dims;
}

// Translates a 2-D convolution in three stages: check the form, fold a following
// BatchNormalization or constant Add into copies of the weights and bias, then repack the weights
// for the channels-last kernels. Each fold depends on soleReader, because changing the weights
// would alter what a second reader of the unfolded output sees.
void conv(Builder& b) {
    const Value x = b.channelsLast(b.input(0));
    const Value w = b.input(1);
    if (!b.isConstant(w) || b.tensor(w).type != TensorType::kFloat32) b.notPlanned("with weights computed at run time");
    const std::vector<int> wd = b.tensor(w).dims;  // [M, C / group, kH, kW]
    if (wd.size() != 4) b.notPlanned("that is not 2-D");
    const std::vector<int> xd = b.shape(x);
    const int out_c = wd[0], in_c = xd[1], kh = wd[2], kw = wd[3];
    const std::int64_t group = intAttribute(b, "group", 1);
    kernels::WindowOptions options = windowOptions(b, kernelShape(b, {kh, kw}), false);
    // Depthwise means one input channel per group, with a whole number of outputs for each: 8
    // inputs, group 8 and 16 outputs pass. The test on group comes first, so in_c is above 1 when
    // the remainder is taken.
    const bool depthwise = group > 1 && group == in_c && wd[1] == 1 && out_c % in_c == 0;
    if (!(group == 1 && wd[1] == in_c) && !depthwise) b.notPlanned("with groups that are not depthwise");
    std::vector<float> weights = b.constantFloats(w);
    // A convolution without bias gets zeros, so both folds have something to add to and the kernel
    // always receives three inputs.
    std::vector<float> bias(static_cast<std::size_t>(out_c), 0.0f);
    if (b.hasInput(2)) {
        bias = b.constantFloats(b.input(2));
        if (bias.size() != static_cast<std::size_t>(out_c)) b.notPlanned("with a bias that does not match its weights");
    }
    // A BatchNormalization that only this convolution feeds is folded into it.
    const onnx::NodeProto* folded = nullptr;
    if (const onnx::NodeProto* bn = b.soleReader(0); bn && bn->op_type() == "BatchNormalization" &&
                                                     bn->input_size() == 5 && bn->output_size() == 1) {
        std::vector<std::vector<float>> p;
        // Inputs 1 to 4 are scale, B, mean and variance. One that has no value yet, or is not a
        // stored float tensor, is left out, so p ends up shorter than 4 and the fold does not
        // happen.
        for (int i = 1; i < 5; ++i) {
            const Value* v = b.find(bn->input(i));
            if (v && b.isConstant(*v) && b.tensor(*v).type == TensorType::kFloat32) p.push_back(b.constantFloats(*v));
        }
        float epsilon = 1e-5f;
        bool inference_form = true;
        // The attributes are read from bn directly, because the attribute helpers look at the
        // builder's current node, which is still the convolution.
        for (const auto& a : bn->attribute()) {
            if (a.name() == "epsilon") epsilon = a.f();
            if ((a.name() == "spatial" && a.i() != 1) || (a.name() == "training_mode" && a.i() != 0)) inference_form = false;
        }
        if (inference_form && p.size() == 4 &&
            std::all_of(p.begin(), p.end(), [&](const auto& v) { return v.size() == static_cast<std::size_t>(out_c); })) {
            // Weights are stored output channel first, so the values of channel m form one run of
            // this length, starting at m * per.
            const std::size_t per = weights.size() / static_cast<std::size_t>(out_c);
            for (std::size_t m = 0; m < static_cast<std::size_t>(out_c); ++m) {
                // Normalizing gives s * (conv - mean) + B with s = scale / sqrt(variance +
                // epsilon). With s = 3, mean 1, B 3 and bias 5, the weights are tripled and the
                // bias becomes (5 - 1) * 3 + 3 = 15.
                const float scale = p[0][m] / std::sqrt(p[3][m] + epsilon);
                for (std::size_t k = 0; k < per; ++k) weights[m * per + k] *= scale;
                bias[m] = (bias[m] - p[2][m]) * scale + p[1][m];
            }
            // The normalization is not translated again; its output name is bound to this
            // convolution's result at the end of the function.
            b.skipNode(bn);
            folded = bn;
        }
    }
    // An Add of one constant value per output channel that only this convolution feeds goes
    // into its bias (as the public runtimes fold it: the sums may differ in their last bits).
    if (const onnx::NodeProto* add = folded ? nullptr : b.soleReader(0);
        add && add->op_type() == "Add" && add->input_size() == 2 && add->output_size() == 1) {
        // The operands of Add may come in either order; this picks the one that is not the
        // convolution's output. If its constant is produced by a node that has not been translated
        // yet, find returns null and the Add is translated normally later.
        const Value* other = b.find(add->input(add->input(0) == b.node().output(0) ? 1 : 0));
        if (other && add->input(0) != add->input(1) && b.isConstant(*other) &&
            b.tensor(*other).type == TensorType::kFloat32) {
            const std::vector<int>& d = b.tensor(*other).dims;
            const std::vector<float> shift = b.constantFloats(*other);
            // Accepts [C, 1, 1] and [1, C, 1, 1]. The third dimension from the end must be the
            // channel count, and the total must equal it too, which forces the other dimensions to
            // be 1. A constant that varies over height or width does not pass.
            if (d.size() >= 3 && d.size() <= 4 && d[d.size() - 3] == out_c &&
                shift.size() == static_cast<std::size_t>(out_c)) {
                for (std::size_t m = 0; m < shift.size(); ++m) bias[m] += shift[m];
                b.skipNode(add);
                folded = add;
            }
        }
    }
    int filter;
    std::unique_ptr<kernels::Kernel> kernel;
    if (depthwise) {
        // [M][1][kH][kW] -> [1][kH][kW][M]
        std::vector<float> f(weights.size());
        // Output channel becomes the innermost index. With 2 outputs and a 3x3 kernel, channel 1
        // at position 3 moves from 1 * 9 + 3 = 12 to 3 * 2 + 1 = 7.
        for (int m = 0; m < out_c; ++m)
            for (int k = 0; k < kh * kw; ++k) f[static_cast<std::size_t>(k) * out_c + m] = weights[static_cast<std::size_t>(m) * kh * kw + k];
        filter = b.addFloats({1, kh, kw, out_c}, f, b.node().input(1) + "/depthwise");
        kernel = kernels::makeDepthwiseConv2D(options);
    } else {
        // [M][C][kH][kW] -> [M][kH][kW][C]
        std::vector<float> f(weights.size());
        // Input channel becomes the innermost index. With 3 inputs and a 3x3 kernel, output 1,
        // input 2, position 3 moves from (1 * 3 + 2) * 9 + 3 = 48 to (1 * 9 + 3) * 3 + 2 = 38.
        for (int m = 0; m < out_c; ++m)
            for (int c = 0; c < in_c; ++c)
                for (int k = 0; k < kh * kw; ++k)
                    f[(static_cast<std::size_t>(m) * kh * kw + k) * in_c + c] =
                        weights[(static_cast<std::size_t>(m) * in_c + c) * kh * kw + k];
        filter = b.addFloats({out_c, kh, kw, in_c}, f, b.node().input(1) + "/packed");
        kernel = kernels::makeConv2D(options);
    }
    const int bias_tensor = b.addFloats({out_c}, bias, b.node().output(0) + "/bias");
    const int code = depthwise ? qel::tflite::kDepthwiseConv2D : qel::tflite::kConv2D;
    const Value y{b.emit(std::move(kernel), {x.tensor, filter, bias_tensor}, TensorType::kFloat32, code), true};
    // The convolution's own name is bound even after a fold, although its one reader has been
    // skipped by then. The folded node's output name refers to the same tensor, so nodes after it
    // read the combined result.
    b.define(0, y);
    if (folded) b.defineName(folded->output(0), y);
}

// Handles a normalization that no convolution took over. It is rewritten as x * scale + shift with
// constants per channel, so the plan needs a multiplication and an addition but no kernel of its
// own.
void batchNormalization(Builder& b) {
    if (b.node().output_size() != 1 || intAttribute(b, "spatial", 1) != 1 || intAttribute(b, "training_mode", 0) != 0)
        b.notPlanned("in training form");
    const Value x = b.input(0);
    const std::vector<int> dims = b.shape(x);
    if (dims.size() < 2) b.notPlanned("on a tensor without channels");
    const std::size_t channels = static_cast<std::size_t>(dims[1]);
    std::vector<std::vector<float>> p;
    for (int i = 1; i < 5; ++i) p.push_back(b.constantFloats(b.input(i)));
    // All four lists are indexed by channel below, so their lengths are settled first.
    for (const auto& v : p)
        if (v.size() != channels) b.notPlanned("with parameters that do not hold one value per channel");
    const float epsilon = floatAttribute(b, "epsilon", 1e-5f);
    std::vector<float> scale(channels), shift(channels);
    for (std::size_t c = 0; c < channels; ++c) {
        // Expanding (x - mean) * s + B gives x * s + (B - mean * s). With s = 3, mean 1 and B 5
        // the shift is 2, and x = 4 gives 14 either way.
        scale[c] = p[0][c] / std::sqrt(p[3][c] + epsilon);
        shift[c] = p[1][c] - p[2][c] * scale[c];
    }
    // The constants get the input's rank with the channel count at axis 1, for example [1, 8, 1,
    // 1], so they broadcast over channels in ONNX order. alignOperands moves them if the input is
    // channels-last.
    std::vector<int> per_channel(dims.size(), 1);
    per_channel[1] = static_cast<int>(channels);
    const Value s{b.addFloats(per_channel, scale, b.node().output(0) + "/scale"), false};
    const Value t{b.addFloats(per_channel, shift, b.node().output(0) + "/shift"), false};
    const auto [l, r] = alignOperands(b, x, s);
    const int scaled = b.emit(kernels::makeBinary(BinaryOp::kMul), {l.tensor, r.tensor}, TensorType::kFloat32, -1, "/scaled");
    // The layout chosen for the product is passed on, so the shift is aligned to it in turn.
    // binary also binds the node's output.
    binary(b, BinaryOp::kAdd, {scaled, l.channels_last}, t);
}

void pool(Builder& b, bool max, bool global) {
    const Value x = b.channelsLast(b.input(0));
    if (b.node().output_size() > 1) b.notPlanned("with indices");
    // The global form reads none of the window attributes; its output keeps the channels-last
    // layout like the ordinary one.
    if (global) {
        kernels::WindowOptions whole;
        whole.explicit_pads = true;
        defineFrom(b, b.emit(kernels::makePool2D(whole, 0, 0, max), {x.tensor}, TensorType::kFloat32), true);
        return;
    }
    const std::vector<int> k = kernelShape(b, {});
    if (intAttribute(b, "storage_order", 0) != 0) b.notPlanned("with column-major indices");
    kernels::WindowOptions options = windowOptions(b, k, true);
    if (intAttribute(b, "ceil_mode", 0) != 0) {
        // Rounding the window count up adds a last window where it still starts inside the
        // input or its leading pad: the trailing pad is widened to hold it.
        if (!max || !options.explicit_pads) b.notPlanned("with ceil_mode");
        const std::vector<int> in = b.tensor(x).dims;  // [N, H, W, C]
        // Example: size 5, no pads, window 2, stride 2. The span is 3 and the count rounds up to
        // 3; the last window starts at 4, inside the input, so the trailing pad becomes 4 + 2 - 5
        // = 1.
        auto widen = [&](int size, int before, int& after, int window, int stride) {
            const int span = size + before + after - window;
            if (span < 0 || stride < 1) b.notPlanned("with a window larger than its input");
            int count = (span + stride - 1) / stride + 1;
            // A window that would start past the input and its leading pad is dropped. With size
            // 3, window 1 and stride 3 the count rounds up to 2, but the second window would start
            // at 3, so one window remains.
            if ((count - 1) * stride >= size + before) --count;
            // The pad is only ever widened; a larger one given by the model stays.
            after = std::max(after, (count - 1) * stride + window - size - before);
        };
        // k holds height then width, and the stored dimensions are [N, H, W, C], so height is
        // dimension 1 and width is dimension 2.
        widen(in[1], options.pad_top, options.pad_bottom, k[0], options.stride_h);
        widen(in[2], options.pad_left, options.pad_right, k[1], options.stride_w);
    }
    // With auto_pad SAME the amounts aren't known here, so padding is assumed to occur.
    const bool padded = options.explicit_pads
                            ? options.pad_top || options.pad_left || options.pad_bottom || options.pad_right
                            : options.padding == qel::tflite::format::Padding::SAME;
    // Counting padded cells changes an average only when there is padding, so the attribute is
    // accepted for unpadded windows. A maximum has no divisor and is not affected.
    if (!max && padded && intAttribute(b, "count_include_pad", 0) != 0) b.notPlanned("counting padding");
    defineFrom(b, b.emit(kernels::makePool2D(options, k[0], k[1], max), {x.tensor}, TensorType::kFloat32), true);
}

void softmax(Builder& b) {
    const Value x = b.input(0);
    const std::size_t rank = b.shape(x).size();
    // The default axis changed with opset 13: it is the last axis from there on and axis 1 before.
    const int axis = axisIn(b, intAttribute(b, "axis", b.opset() >= 13 ? -1 : 1), rank);
    // Before opset 13 the values from the axis on are taken as one row.
    const bool one_axis = b.opset() >= 13 || axis == static_cast<int>(rank) - 1;
    if (one_axis && x.channels_last) {
        // The layout can stay: a softmax over ONNX axis 1 runs over stored axis 3 and needs no
        // transpose.
        defineFrom(b, b.emit(kernels::makeSoftmax(kLogicalToStored[axis]), {x.tensor}, TensorType::kFloat32), true);
        return;
    }
    const Value p = b.plain(x);
    if (one_axis) {
        defineFrom(b, b.emit(kernels::makeSoftmax(axis), {p.tensor}, TensorType::kFloat32), false);
        return;
    }
    // Example for the old form: [2, 3, 4] with axis 1 is reshaped to [2, 12], each row of 12 is
    // normalized together, and the result goes back to [2, 3, 4]. This needs ONNX order, because
    // the flattened axes must be adjacent in storage.
    const std::vector<int> dims = b.shape(p);
    const std::size_t outer = product(dims, 0, static_cast<std::size_t>(axis)), inner = product(dims, static_cast<std::size_t>(axis), rank);
    if (outer > INT_MAX || inner > INT_MAX) b.notPlanned("on a tensor too large");
    const int rows = b.emit(kernels::makeReshape({static_cast<int>(outer), static_cast<int>(inner)}), {p.tensor},
                            TensorType::kFloat32, -1, "/rows");
    const int soft = b.emit(kernels::makeSoftmax(1), {rows}, TensorType::kFloat32, -1, "/rows_softmax");
    defineFrom(b, b.emit(kernels::makeReshape(dims), {soft}, TensorType::kFloat32), false);
}

void concat(Builder& b) {
    std::vector<Value> parts;
    for (int i = 0; i < b.node().input_size(); ++i) parts.push_back(b.input(i));
    const std::size_t rank = b.shape(parts[0]).size();
    const int axis = axisIn(b, intAttribute(b, "axis", 0), rank);
    // One channels-last part is enough to choose that layout. The other parts are converted,
    // constants at build time, so all parts agree before they are joined.
    const bool channels_last =
        rank == 4 && std::any_of(parts.begin(), parts.end(), [](const Value& v) { return v.channels_last; });
    std::vector<int> tensors;
    for (const Value& v : parts) {
        if (b.shape(v).size() != rank) b.notPlanned("of inputs of different ranks");
        tensors.push_back((channels_last ? b.channelsLast(v) : b.plain(v)).tensor);
    }
    const TensorType type = b.tensor(tensors[0]).type;
    // The axis has to follow the layout: joining along channels is axis 1 in ONNX order and axis 3
    // in the stored one.
    defineFrom(b, b.emit(kernels::makeConcatenation(channels_last ? kLogicalToStored[axis] : axis), tensors, type),
               channels_last);
}

// The input in ONNX order given a new shape.
void reshapeTo(Builder& b, const Value& x, const std::vector<std::int64_t>& dims) {
    std::vector<int> shape;
    for (auto d : dims) {
        if (d < 0 || d > INT_MAX) b.notPlanned("to a shape out of range");
        shape.push_back(static_cast<int>(d));
    }
    // A reshape keeps the sequence of values, and ONNX defines that sequence in its own order, so
    // a channels-last input has to be converted first.
    const Value p = b.plain(x);
    defineFrom(b, b.emit(kernels::makeReshape(shape), {p.tensor}, b.tensor(p).type), false);
}

// Resolves the special entries of the target shape while building: 0 copies the input's dimension
// and -1 takes what is left. For [2, 3, 4] and target {0, -1}, the first entry becomes 2, known is
// 2, and the second becomes 24 / 2 = 12.
void reshape(Builder& b) {
    const Value x = b.input(0);
    const std::vector<int> in = b.shape(x);
    if (b.opset() < 5) b.notPlanned("with the shape as an findAttribute");
    std::vector<std::int64_t> dims = b.constantInts(1);
    const bool allow_zero = intAttribute(b, "allowzero", 0) != 0;
    std::size_t count = product(in, 0, in.size()), known = 1;
    int unknown = -1;
    for (std::size_t i = 0; i < dims.size(); ++i) {
        // The copy happens before the test for -1, so the copied size is counted in known as well.
        // With allowzero set, 0 means an empty dimension instead.
        if (dims[i] == 0 && !allow_zero) {
            if (i >= in.size()) b.notPlanned("copying a dimension the input lacks");
            dims[i] = in[i];
        }
        if (dims[i] == -1) {
            if (unknown >= 0) b.notPlanned("with two unknown dimensions");
            unknown = static_cast<int>(i);
        } else if (dims[i] < 0 || dims[i] > INT_MAX) {
            b.notPlanned("to a shape out of range");
        } else {
            known *= static_cast<std::size_t>(dims[i]);
        }
    }
    if (unknown >= 0) {
        // The test for zero comes first, since it guards the remainder and the division. A
        // remainder means that no whole size fits.
        if (known == 0 || count % known != 0) b.notPlanned("to a shape that does not fit");
        dims[static_cast<std::size_t>(unknown)] = static_cast<std::int64_t>(count / known);
    }
    reshapeTo(b, x, dims);
}

// Splits the shape at the axis into two factors: [2, 3, 4] with axis 1 gives [2, 12]. Unlike
// axisIn, an axis equal to the rank is allowed and gives [24, 1]. A scalar becomes [1, 1].
void flatten(Builder& b) {
    const Value x = b.input(0);
    const std::vector<int> in = b.shape(x);
    const int axis = in.empty() ? 0 : static_cast<int>(intAttribute(b, "axis", 1) < 0 ? intAttribute(b, "axis", 1) + static_cast<std::int64_t>(in.size()) : intAttribute(b, "axis", 1));
    if (axis < 0 || axis > static_cast<int>(in.size())) b.notPlanned("with an axis outside the rank");
    reshapeTo(b, x, {static_cast<std::int64_t>(product(in, 0, static_cast<std::size_t>(axis))),
                     static_cast<std::int64_t>(product(in, static_cast<std::size_t>(axis), in.size()))});
}

// Some operators moved their axes from an attribute to an optional input at a certain opset, which
// the caller passes. An empty result means that no axes were given, and its meaning is left to the
// caller.
std::vector<std::int64_t> axesOf(Builder& b, int input, const char* attribute_name, int opset_with_input) {
    if (b.opset() >= opset_with_input) return b.hasInput(input) ? b.constantInts(input) : std::vector<std::int64_t>();
    return intsAttribute(b, attribute_name);
}

void squeeze(Builder& b, bool un) {
    const Value x = b.input(0);
    const std::vector<int> in = b.shape(x);
    const std::vector<std::int64_t> axes = axesOf(b, 1, "axes", 13);
    std::vector<std::int64_t> out;
    if (un) {
        // Axes of Unsqueeze refer to the output, so they are resolved against the enlarged rank.
        // An input of [3, 4] with axes {0, 3} gives rank 4 and the shape [1, 3, 4, 1].
        const std::size_t rank = in.size() + axes.size();
        std::vector<bool> inserted(rank, false);
        for (auto a : axes) {
            const int r = axisIn(b, a, rank);
            // A repeated axis would leave fewer inserted places than the rank allows for, and the
            // loop below would read past the end of the input's shape.
            if (inserted[static_cast<std::size_t>(r)]) b.notPlanned("with a repeated axis");
            inserted[static_cast<std::size_t>(r)] = true;
        }
        for (std::size_t i = 0, k = 0; i < rank; ++i) out.push_back(inserted[i] ? 1 : in[k++]);
    } else {
        // Without axes every dimension is marked, and the loop at the end then drops just those
        // equal to 1: [1, 3, 1] becomes [3]. With axes given, each one named must be 1.
        std::vector<bool> removed(in.size(), axes.empty());
        for (auto a : axes) {
            const int r = axisIn(b, a, in.size());
            if (in[static_cast<std::size_t>(r)] != 1) b.notPlanned("of a dimension that is not 1");
            removed[static_cast<std::size_t>(r)] = true;
        }
        for (std::size_t i = 0; i < in.size(); ++i)
            if (!removed[i] || in[i] != 1) out.push_back(in[i]);
    }
    reshapeTo(b, x, out);
}

void transpose(Builder& b) {
    const Value x = b.input(0);
    const std::size_t rank = b.shape(x).size();
    std::vector<int> perm;
    for (auto p : intsAttribute(b, "perm")) perm.push_back(narrow(b, p));
    // ONNX reverses the axes when no permutation is given.
    if (perm.empty())
        for (std::size_t i = rank; i-- > 0;) perm.push_back(static_cast<int>(i));
    if (perm.size() != rank) b.notPlanned("with a permutation of another rank");
    // The range is settled before the entries are used as indices into kLogicalToStored.
    for (int p : perm)
        if (p < 0 || p >= static_cast<int>(rank)) b.notPlanned("with a permutation out of range");
    const TensorType type = b.tensor(x).type;
    if (x.channels_last) {
        // The permutation of the stored order; when it keeps the order the values are copied.
        std::vector<int> stored;
        for (int p : perm) stored.push_back(kLogicalToStored[p]);
        const bool same = stored == std::vector<int>{0, 1, 2, 3};
        defineFrom(b, b.emit(same ? kernels::makeReshape(b.tensor(x).dims) : kernels::makeTranspose(stored), {x.tensor}, type),
                   false);
        return;
    }
    // Typical of a graph whose input is [N, H, W, C] and which starts by transposing it. The
    // tensor is shared under a second view, so both the input and the result refer to one index
    // with different layout flags.
    if (rank == 4 && perm == std::vector<int>{0, 3, 1, 2} && type == TensorType::kFloat32 && !b.isConstant(x)) {
        // Channels-last data seen as [N, C, H, W]: the same tensor, no step.
        defineFrom(b, x.tensor, true);
        return;
    }
    defineFrom(b, b.emit(kernels::makeTranspose(perm), {x.tensor}, type), false);
}

// Rows of A times constant weights [units][depth] plus a bias.
void fullyConnected(Builder& b, const Value& a, std::vector<float> weights, std::vector<float> bias, int units, int depth,
                    bool keep_dims) {
    const int w = b.addFloats({units, depth}, weights, b.node().output(0) + "/weights");
    const int bias_tensor = b.addFloats({units}, bias, b.node().output(0) + "/bias");
    // Multiplies each row of the input by each row of the weights, giving one output per unit.
    // With keep_dims false the caller expects a 2-D result; matMul passes true so that inputs of
    // higher rank keep their leading dimensions.
    defineFrom(b, b.emit(kernels::makeFullyConnected(keep_dims), {a.tensor, w, bias_tensor}, TensorType::kFloat32,
                         qel::tflite::kFullyConnected),
               false);
}

// Row-major transpose: in a 2x3 matrix the value at row 0, column 2 moves from index 2 to index 2
// * 2 + 0 = 4.
std::vector<float> transposed(const std::vector<float>& m, int rows, int cols) {
    std::vector<float> t(m.size());
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) t[static_cast<std::size_t>(c) * rows + r] = m[static_cast<std::size_t>(r) * cols + c];
    return t;
}

// Gemm computes alpha * A * B + beta * C. B and C must be constant, so alpha is multiplied into
// the weights and beta into the bias, and a single fully connected step remains.
void gemm(Builder& b) {
    const Value a = b.plain(b.input(0));
    const Value bw = b.input(1);
    if (b.shape(a).size() != 2 || intAttribute(b, "transA", 0) != 0) b.notPlanned("with A transposed or not 2-D");
    if (!b.isConstant(bw) || b.shape(bw).size() != 2) b.notPlanned("with B computed at run time");
    const bool trans_b = intAttribute(b, "transB", 0) != 0;
    const std::vector<int> bd = b.shape(bw);
    // The kernel wants weights as [units][depth]. A B of [8, 4] without transB has depth 8 and 4
    // units and needs transposing; with transB set it is already in that form.
    const int depth = trans_b ? bd[1] : bd[0], units = trans_b ? bd[0] : bd[1];
    if (depth != b.shape(a)[1]) b.notPlanned("with B that does not match A");
    std::vector<float> weights = b.constantFloats(bw);
    if (!trans_b) weights = transposed(weights, depth, units);
    const float alpha = floatAttribute(b, "alpha", 1.0f), beta = floatAttribute(b, "beta", 1.0f);
    if (alpha != 1.0f)
        for (float& v : weights) v *= alpha;
    std::vector<float> bias(static_cast<std::size_t>(units), 0.0f);
    if (b.hasInput(2)) {
        const Value c = b.input(2);
        const std::vector<int> cd = b.shape(c);
        const std::vector<float> values = b.constantFloats(c);
        // A bias holds one value per unit, so C has to be the same for every row of the result:
        // [units], [1, units], or a single value that is repeated for all units.
        const bool row = (cd.size() == 1 || (cd.size() == 2 && cd[0] == 1)) && (cd.back() == units || cd.back() == 1);
        if (!row && !values.empty() && values.size() != 1) b.notPlanned("with C that differs per row");
        for (std::size_t j = 0; j < bias.size(); ++j) bias[j] = beta * values[values.size() == 1 ? 0 : j];
    }
    fullyConnected(b, a, weights, bias, units, depth, false);
}

void matMul(Builder& b) {
    const Value a = b.plain(b.input(0));
    const Value bw = b.input(1);
    if (!b.isConstant(bw) || b.shape(bw).size() != 2) b.notPlanned("with B computed at run time or not 2-D");
    if (b.shape(a).size() < 2) b.notPlanned("with A of rank 1");
    const std::vector<int> bd = b.shape(bw);
    if (bd[0] != b.shape(a).back()) b.notPlanned("with B that does not match A");
    // B is stored as [depth][units], the reverse of what the kernel takes. MatMul has no bias, so
    // zeros are passed.
    fullyConnected(b, a, transposed(b.constantFloats(bw), bd[0], bd[1]), std::vector<float>(static_cast<std::size_t>(bd[1]), 0.0f),
                   bd[1], bd[0], true);
}

void pad(Builder& b) {
    if (textAttribute(b, "mode", "constant") != "constant") b.notPlanned("in a mode other than constant");
    const Value x = b.input(0);
    const std::size_t rank = b.shape(x).size();
    std::vector<std::int64_t> pads;
    float value = 0.0f;
    // Pads and fill were attributes before opset 11 and are inputs from there on. The pads must be
    // constant, because they decide the output shape that prepare works out.
    if (b.opset() < 11) {
        pads = intsAttribute(b, "pads");
        value = floatAttribute(b, "value", 0.0f);
    } else {
        pads = b.constantInts(1);
        if (b.hasInput(2)) {
            const std::vector<float> v = b.constantFloats(b.input(2));
            if (v.size() != 1) b.notPlanned("with a fill that is not one value");
            value = v[0];
        }
        if (b.hasInput(3)) b.notPlanned("with axes");
    }
    if (pads.size() != 2 * rank) b.notPlanned("with pads that do not match the rank");
    if (value != 0.0f && b.tensor(x).type != TensorType::kFloat32) b.notPlanned("filling integers");
    // Float data is padded in its stored layout. Other types are brought to ONNX order first.
    const bool channels_last = x.channels_last && b.tensor(x).type == TensorType::kFloat32;
    const Value in = channels_last ? x : b.plain(x);
    std::vector<int> paddings(2 * rank);
    // ONNX lists all leading pads and then all trailing ones, while the table holds a (before,
    // after) pair per stored axis. For channels-last data with pads {0, 0, 1, 2, 0, 0, 3, 4},
    // height is stored axis 1 and gets (1, 3), and width is stored axis 2 and gets (2, 4).
    for (std::size_t i = 0; i < rank; ++i) {
        if (pads[i] < 0 || pads[i + rank] < 0) b.notPlanned("with negative pads");
        const std::size_t axis = channels_last ? static_cast<std::size_t>(kLogicalToStored[i]) : i;
        paddings[2 * axis] = narrow(b, pads[i]);
        paddings[2 * axis + 1] = narrow(b, pads[i + rank]);
    }
    const int table = b.addConstant(TensorType::kInt32, {static_cast<int>(rank), 2}, paddings.data(), b.node().output(0) + "/pads");
    defineFrom(b, b.emit(kernels::makePad(value), {in.tensor, table}, b.tensor(in).type),
               channels_last);
}

// Works out the target size from the sizes or scales input, then maps ONNX's mode, coordinate and
// rounding names to the three flags of the resize kernel. Combinations without a matching set of
// flags are refused.
void resize(Builder& b) {
    const std::string mode = textAttribute(b, "mode", "nearest");
    const std::string coordinates = textAttribute(b, "coordinate_transformation_mode", b.opset() >= 11 ? "half_pixel" : "asymmetric");
    const std::string rounding = textAttribute(b, "nearest_mode", "round_prefer_floor");
    if (intAttribute(b, "antialias", 0) != 0 || !intsAttribute(b, "axes").empty() ||
        textAttribute(b, "keep_aspect_ratio_policy", "stretch") != "stretch" || intAttribute(b, "exclude_outside", 0) != 0)
        b.notPlanned("with options the plan does not compute");
    const Value x = b.channelsLast(b.input(0));
    const std::vector<int> in = b.shape(x);
    std::vector<int> out;
    // Scales moved from input 1 to input 2 in opset 11, when another input was placed before them.
    const int scales_input = b.opset() >= 11 ? 2 : 1;
    bool from_scales = false;
    // Explicit sizes are preferred when they are present, and scales are then not looked at.
    if (b.opset() >= 11 && b.hasInput(3)) {
        for (auto d : b.constantInts(3)) out.push_back(narrow(b, d));
    } else if (b.hasInput(scales_input)) {
        const std::vector<float> scales = b.constantFloats(b.input(scales_input));
        if (scales.size() != 4) b.notPlanned("with scales of another rank");
        for (std::size_t i = 0; i < 4; ++i) {
            // A scale is accepted only if it gives a whole size: 4 * 1.5 = 6 passes, while 7 * 1.5
            // = 10.5 does not. The kernel receives sizes, not scales, so a rounded size would
            // imply a different factor. Writing the range test in the negative also rejects NaN.
            const double size = std::floor(static_cast<double>(in[i]) * scales[i]);
            if (!(size >= 1 && size <= INT_MAX) || size != static_cast<double>(in[i]) * scales[i])
                b.notPlanned("with scales that do not give whole sizes");
            out.push_back(static_cast<int>(size));
        }
        from_scales = true;
    }
    (void)from_scales;
    // The kernel changes height and width alone, so the batch and channel sizes must stay as they
    // are.
    if (out.size() != 4 || out[0] != in[0] || out[1] != in[1]) b.notPlanned("resizing batches or channels");
    bool bilinear = false, align = false, half = false;
    if (mode == "linear") {
        bilinear = true;
        if (coordinates == "align_corners") align = true;
        else if (coordinates == "half_pixel" || (coordinates == "pytorch_half_pixel" && out[2] > 1 && out[3] > 1)) half = true;
        else if (coordinates != "asymmetric") b.notPlanned("with coordinates " + coordinates);
    } else if (mode == "nearest") {
        // Nearest is limited to whole enlargement factors: 10 to 20 passes, 10 to 15 does not.
        const bool whole = out[2] % in[2] == 0 && out[3] % in[3] == 0;
        if (!whole) b.notPlanned("nearest by a factor that is not whole");
        if (coordinates == "asymmetric" && rounding == "floor") half = false;
        else if ((coordinates == "half_pixel" || coordinates == "pytorch_half_pixel") && rounding == "round_prefer_floor") half = true;
        else b.notPlanned("nearest with coordinates " + coordinates + " and rounding " + rounding);
    } else {
        b.notPlanned("in mode " + mode);
    }
    // The kernel takes the target as an int32 tensor holding height, then width.
    const int size = b.addInts({out[2], out[3]}, b.node().output(0) + "/size");
    defineFrom(b, b.emit(kernels::makeResize(bilinear, align, half), {x.tensor, size}, TensorType::kFloat32), true);
}

// Resolves starts, ends and steps to final bounds while building, so the kernel gets plain numbers
// per axis. The layout is kept, because slicing doesn't change the rank and only the axis numbers
// need translating.
void slice(Builder& b) {
    const Value x = b.input(0);
    const std::vector<int> in = b.shape(x);
    std::vector<std::int64_t> starts, ends, axes, steps;
    if (b.opset() < 10) {
        starts = intsAttribute(b, "starts");
        ends = intsAttribute(b, "ends");
        axes = intsAttribute(b, "axes");
    } else {
        starts = b.constantInts(1);
        ends = b.constantInts(2);
        if (b.hasInput(3)) axes = b.constantInts(3);
        if (b.hasInput(4)) steps = b.constantInts(4);
    }
    // Without axes the lists apply to the leading dimensions in order. Without steps each step is
    // 1.
    if (axes.empty())
        for (std::size_t i = 0; i < starts.size(); ++i) axes.push_back(static_cast<std::int64_t>(i));
    if (steps.empty()) steps.assign(starts.size(), 1);
    if (ends.size() != starts.size() || axes.size() != starts.size() || steps.size() != starts.size())
        b.notPlanned("with lists of different lengths");
    std::vector<kernels::SliceAxis> resolved;
    for (std::size_t i = 0; i < starts.size(); ++i) {
        const int axis = axisIn(b, axes[i], in.size());
        const std::int64_t dim = in[static_cast<std::size_t>(axis)], step = steps[i];
        if (step == 0 || step < INT_MIN || step > INT_MAX || dim == 0) b.notPlanned("with a step out of range or an empty axis");
        // Negative positions count from the end, and the clamps then absorb far-off values such as
        // the largest int64, which is commonly used for "to the end": with size 5 it becomes 5.
        std::int64_t start = starts[i] < 0 ? starts[i] + dim : starts[i];
        std::int64_t end = ends[i] < 0 ? ends[i] + dim : ends[i];
        if (step > 0) {
            start = std::clamp<std::int64_t>(start, 0, dim);
            end = std::clamp<std::int64_t>(end, 0, dim);
        } else {
            // Going backwards the end is exclusive on the low side, so -1 must remain possible to
            // include element 0. With size 5, start -1, the smallest int64 as end and step -1, the
            // bounds become 4 and -1, and elements 4 down to 0 are taken.
            start = std::clamp<std::int64_t>(start, 0, dim - 1);
            end = std::clamp<std::int64_t>(end, -1, dim - 1);
        }
        resolved.push_back({axis, static_cast<int>(start), static_cast<int>(end), static_cast<int>(step)});
    }
    const Value v = x.channels_last ? x : b.plain(x);
    if (v.channels_last)
        for (auto& r : resolved) r.axis = kLogicalToStored[r.axis];
    defineFrom(b, b.emit(kernels::makeSlice(resolved), {v.tensor}, b.tensor(v).type), v.channels_last);
}

void gather(Builder& b) {
    // ONNX order is used because the rank of the indices can change the rank of the result, and a
    // channels-last value must be 4-D.
    const Value x = b.plain(b.input(0));
    const Value indices = b.input(1);
    if (!b.isConstant(indices)) b.notPlanned("with indices computed at run time");
    const int axis = axisIn(b, intAttribute(b, "axis", 0), b.shape(x).size());
    defineFrom(b, b.emit(kernels::makeGather(axis), {x.tensor, indices.tensor}, b.tensor(x).type), false);
}

void reduce(Builder& b, kernels::ReduceOp op) {
    const Value x = b.input(0);
    const std::size_t rank = b.shape(x).size();
    const bool keep = intAttribute(b, "keepdims", 1) != 0;
    // ReduceSum took its axes as an input from opset 13, the other reductions from opset 18.
    const int axes_opset = b.node().op_type() == "ReduceSum" ? 13 : 18;
    std::vector<std::int64_t> axes = axesOf(b, 1, "axes", axes_opset);
    // No axes means reducing over all of them, unless noop_with_empty_axes asks for the opposite,
    // which is refused.
    if (axes.empty()) {
        if (intAttribute(b, "noop_with_empty_axes", 0) != 0) b.notPlanned("with noop_with_empty_axes");
        for (std::size_t i = 0; i < rank; ++i) axes.push_back(static_cast<std::int64_t>(i));
    }
    // Dropping the reduced dimensions would leave fewer than four, so the stored layout can be
    // kept only when keepdims is set. For a channels-last mean over ONNX axes 2 and 3 the list
    // then becomes {1, 2}.
    const bool channels_last = x.channels_last && keep;
    const Value v = channels_last ? x : b.plain(x);
    std::vector<int> list;
    for (auto a : axes) {
        const int r = axisIn(b, a, rank);
        list.push_back(channels_last ? kLogicalToStored[r] : r);
    }
    if (b.tensor(v).type != TensorType::kFloat32) b.notPlanned("on a tensor that is not float");
    const int axes_tensor = b.addInts(list, b.node().output(0) + "/axes");
    defineFrom(b, b.emit(kernels::makeReduce(op, keep), {v.tensor, axes_tensor}, TensorType::kFloat32), channels_last);
}

// The first largest value's index along one axis (int64), in ONNX order.
void argMax(Builder& b) {
    if (intAttribute(b, "select_last_index", 0) != 0) b.notPlanned("with select_last_index");
    // The layout is converted up front, so the axis needs no translation and the result is valid
    // with keepdims off, when its rank drops.
    const Value v = b.plain(b.input(0));
    if (b.tensor(v).type != TensorType::kFloat32) b.notPlanned("on a tensor that is not float");
    const int axis = axisIn(b, intAttribute(b, "axis", 0), b.shape(v).size());
    const bool keep = intAttribute(b, "keepdims", 1) != 0;
    defineFrom(b, b.emit(kernels::makeArgMax(axis, keep), {v.tensor}, TensorType::kInt64), false);
}

// int64 to float, and float to float as it is.
void cast(Builder& b) {
    const Value x = b.input(0);
    if (intAttribute(b, "to", 0) != onnx::TensorProto::FLOAT) b.notPlanned("to a type other than float");
    // The output name is bound to the input's value, layout included, so no step and no new tensor
    // is made.
    if (b.tensor(x).type == TensorType::kFloat32) return b.define(0, x);
    if (b.tensor(x).type != TensorType::kInt64) b.notPlanned("from a type other than int64 or float");
    defineFrom(b, b.emit(kernels::makeInt64ToFloat(), {x.tensor}, TensorType::kFloat32), x.channels_last);
}

// Build-time only: the shape of a value, constants and their copies.
void shapeOf(Builder& b) {
    if (findAttribute(b.node(), "start") || findAttribute(b.node(), "end")) b.notPlanned("with start or end");
    // Shapes are fixed once a value exists, so the result is a constant even if the value itself
    // is computed at run time. This lets constantInts read the shape arithmetic that often leads
    // up to a Reshape. The ONNX shape is reported, whatever the stored layout.
    std::vector<std::int64_t> dims;
    for (int d : b.shape(b.input(0))) dims.push_back(d);
    defineFrom(b, b.addConstant(TensorType::kInt64, {static_cast<int>(dims.size())}, dims.data(), b.node().output(0)), false);
}

void constant(Builder& b) {
    const auto* value = findAttribute(b.node(), "value");
    if (!value || !value->has_t()) b.notPlanned("without a value tensor");
    // The tensor is copied because the model is const and the stored constant should carry the
    // node's output name.
    onnx::TensorProto t = value->t();
    t.set_name(b.node().output(0));
    defineFrom(b, b.addStored(t), false);
}

void constantOfShape(Builder& b) {
    std::vector<int> dims;
    for (auto d : b.constantInts(0)) dims.push_back(narrow(b, d));
    const auto* value = findAttribute(b.node(), "value");
    onnx::TensorProto t;
    if (value && value->has_t()) {
        t = value->t();
    } else {
        // ONNX's default fill is a single float zero, built here as a tensor so that both cases go
        // through addStored.
        t.set_data_type(onnx::TensorProto::FLOAT);
        t.add_dims(1);
        t.add_float_data(0.0f);
    }
    t.set_name(b.node().output(0) + "/fill");
    const int fill = b.addStored(t);
    if (b.tensor(fill).elementCount() != 1) b.notPlanned("with a fill that is not one value");
    // The reference is taken after addStored has grown the tensor list and is last used for the
    // type passed to addConstant, which grows it again.
    const Tensor& f = b.tensor(fill);
    const std::size_t size = qel::tflite::elementSize(f.type);
    const std::size_t count = qel::tflite::checkedElementCount(dims, size);
    std::vector<unsigned char> bytes(count * size);
    // The fill is repeated as raw bytes, so one loop serves float, int64 and int32. A zero
    // dimension gives a count of 0 and an empty tensor.
    for (std::size_t i = 0; i < count; ++i) std::memcpy(bytes.data() + i * size, f.data, size);
    defineFrom(b, b.addConstant(f.type, dims, bytes.data(), b.node().output(0)), false);
}

using Translation = std::function<void(Builder&)>;

// Maps operator names to translations. Operators that share a function are wrapped in lambdas that
// fix its extra arguments, such as the reduction kind or the pooling form. Identity binds its
// output to the input's value, so it adds no step.
const std::map<std::string, Translation>& translations() {
    // Built on the first call and shared by all builders after that; the entries hold no state of
    // a particular graph.
    static const qel::utils::NeverDestroyed<const std::map<std::string, Translation>> table({
        {"Conv", conv},
        {"BatchNormalization", batchNormalization},
        {"Relu", [](Builder& b) { unary(b, kernels::makeClamp(0.0f, kInfinity), qel::tflite::kRelu); }},
        {"Clip", clip},
        {"PRelu", [](Builder& b) { binary(b, BinaryOp::kPreluSelect); }},
        {"LeakyRelu", leakyRelu},
        {"Sigmoid", [](Builder& b) { unary(b, kernels::makeUnary(kernels::UnaryOp::kLogistic)); }},
        {"Exp", [](Builder& b) { unary(b, kernels::makeUnary(kernels::UnaryOp::kExp)); }},
        {"Softmax", softmax},
        {"Add", [](Builder& b) { binary(b, BinaryOp::kAdd, qel::tflite::kAdd); }},
        {"Sub", [](Builder& b) { binary(b, BinaryOp::kSub); }},
        {"Mul", [](Builder& b) { binary(b, BinaryOp::kMul, qel::tflite::kMul); }},
        {"Div", [](Builder& b) { binary(b, BinaryOp::kDiv); }},
        {"Concat", concat},
        {"Reshape", reshape},
        {"Transpose", transpose},
        {"Flatten", flatten},
        {"Squeeze", [](Builder& b) { squeeze(b, false); }},
        {"Unsqueeze", [](Builder& b) { squeeze(b, true); }},
        {"MaxPool", [](Builder& b) { pool(b, true, false); }},
        {"AveragePool", [](Builder& b) { pool(b, false, false); }},
        {"GlobalAveragePool", [](Builder& b) { pool(b, false, true); }},
        {"Gemm", gemm},
        {"MatMul", matMul},
        {"Pad", pad},
        {"Resize", resize},
        {"Slice", slice},
        {"Gather", gather},
        {"ReduceSum", [](Builder& b) { reduce(b, kernels::ReduceOp::kSum); }},
        {"ReduceMean", [](Builder& b) { reduce(b, kernels::ReduceOp::kMean); }},
        {"ReduceMax", [](Builder& b) { reduce(b, kernels::ReduceOp::kMax); }},
        {"ArgMax", argMax},
        {"Cast", cast},
        {"Shape", shapeOf},
        {"Constant", constant},
        {"ConstantOfShape", constantOfShape},
        {"Identity", [](Builder& b) { b.define(0, b.input(0)); }},
    });
    return *table;
}

}  // namespace

// A name that is not in the table gives false, which translate reports as an operator outside the
// plan. A known operator in a form that can't be run leaves through an exception instead, so true
// means that the translation ran to its end.
bool translateOperator(Builder& b) {
    const auto found = translations().find(b.node().op_type());
    if (found == translations().end()) return false;
    found->second(b);
    return true;
}

}  // namespace ort_runtime::plan
