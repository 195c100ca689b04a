// One small model per operator, checked against plain references written here.
#include "cnn/tflite/interpreter/builtin_codes.h"
#include "support/tflite_model_writer.h"
#include "cnn/tflite/interpreter/test_support.h"

#include <cmath>
#include <random>

using namespace qel::tflite;
using namespace qel::tflite::testing;
using format::ActivationFunctionType;
using format::BuiltinOptions;
using format::Padding;

namespace {

// The generator starts from a given seed, so a failing case can be repeated; calls that need
// unrelated data must pass different seeds.
std::vector<float> randomValues(std::size_t count, unsigned seed, float lo = -1.0f, float hi = 1.0f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(lo, hi);
    std::vector<float> v(count);
    for (float& x : v) x = dist(rng);
    return v;
}

// SAME/VALID output size and leading padding.
void window(Padding padding, int in, int k, int stride, int dilation, int& out, int& pad) {
    // The span a dilated filter covers: 3 taps at dilation 2 reach over 5 cells.
    const int eff = (k - 1) * dilation + 1;
    // SAME rounds in / stride up (7 cells at stride 2 give 4); VALID counts the windows that fit
    // whole (6 cells, span 5, stride 1 give 2).
    out = padding == Padding::SAME ? (in + stride - 1) / stride : (in - eff) / stride + 1;
    // Half of the missing cells go in front, rounded down, so an odd one goes behind: 7 cells, 4
    // windows, span 3, stride 2 lack 2 cells and get 1 in front; 8 cells lack 1 and get 0. VALID
    // windows lack nothing, which the max turns into 0.
    pad = std::max(0, ((out - 1) * stride + eff - in) / 2);
}

// Kinds other than RELU and RELU6 return the value unchanged, so a case with another activation
// needs a branch here first.
float activate(float v, ActivationFunctionType act) {
    if (act == ActivationFunctionType::RELU) return std::max(v, 0.0f);
    if (act == ActivationFunctionType::RELU6) return std::min(std::max(v, 0.0f), 6.0f);
    return v;
}

// When `depthwise` is set, cout must be a multiple of cin, since the test divides the two to get
// the multiplier. Stride and dilation apply to both axes.
struct ConvCase {
    int h, w, cin, cout, kh, kw, stride, dilation;
    Padding padding;
    ActivationFunctionType act;
    bool bias;
    bool depthwise;
};

TEST(TfliteKernels, ConvolutionsMatchPlainReference) {
    // Chosen to cover different paths: channel counts such as 20 and 33 that leave a rest after
    // groups of eight, a 1x1 filter, a 5x5 filter on a 5x4 image that hangs over the borders,
    // dilation without padding, no bias, and depthwise with multipliers 1 (12 to 12) and 2 (3 to
    // 6).
    const ConvCase cases[] = {
        {7, 9, 3, 20, 3, 3, 2, 1, Padding::SAME, ActivationFunctionType::NONE, true, false},
        {6, 5, 5, 7, 3, 2, 1, 2, Padding::VALID, ActivationFunctionType::RELU6, false, false},
        {8, 8, 16, 33, 1, 1, 1, 1, Padding::SAME, ActivationFunctionType::RELU, true, false},
        {5, 4, 2, 4, 5, 5, 1, 1, Padding::SAME, ActivationFunctionType::NONE, true, false},
        {9, 7, 12, 12, 3, 3, 2, 1, Padding::SAME, ActivationFunctionType::RELU, true, true},
        {6, 6, 3, 6, 3, 3, 1, 2, Padding::VALID, ActivationFunctionType::NONE, false, true},
        {5, 5, 20, 20, 5, 5, 1, 1, Padding::SAME, ActivationFunctionType::RELU6, true, true},
    };
    // Advances three times per case, for input, filter and bias. It also labels the trace, so the
    // cases appear as 1, 4, 7 and so on, not by their position in the table.
    unsigned seed = 1;
    for (const ConvCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << "case " << seed);
        int oh, ow, pt, pl;
        window(c.padding, c.h, c.kh, c.stride, c.dilation, oh, pt);
        window(c.padding, c.w, c.kw, c.stride, c.dilation, ow, pl);
        // Output channels made from one input channel; used only by the depthwise cases.
        const int multiplier = c.cout / c.cin;
        // The two operators store filters differently: depthwise has the output channels last
        // under a leading 1, the full convolution has them first and the input channels last. The
        // index arithmetic of the reference below follows these layouts.
        const std::vector<int> filter_shape = c.depthwise ? std::vector<int>{1, c.kh, c.kw, c.cout}
                                                          : std::vector<int>{c.cout, c.kh, c.kw, c.cin};
        const auto input = randomValues(std::size_t(c.h) * c.w * c.cin, seed++);
        const auto filter = randomValues(std::size_t(c.cout) * c.kh * c.kw * (c.depthwise ? 1 : c.cin), seed++);
        const auto bias = randomValues(std::size_t(c.cout), seed++, -2.0f, 2.0f);

        ModelWriter w;
        const int in = w.floatTensor("in", {1, c.h, c.w, c.cin});
        const int f = w.floatConstant("filter", filter_shape, filter);
        // -1 marks an optional input as absent.
        const int b = c.bias ? w.floatConstant("bias", {c.cout}, bias) : -1;
        const int out = w.floatTensor("out", {1, oh, ow, c.cout});
        if (c.depthwise)
            w.op(kDepthwiseConv2D, {in, f, b}, {out}, BuiltinOptions::DepthwiseConv2DOptions,
                 format::CreateDepthwiseConv2DOptions(w.fbb(), c.padding, c.stride, c.stride, multiplier, c.act, c.dilation, c.dilation).Union());
        else
            w.op(kConv2D, {in, f, b}, {out}, BuiltinOptions::Conv2DOptions,
                 format::CreateConv2DOptions(w.fbb(), c.padding, c.stride, c.stride, c.act, c.dilation, c.dilation).Union());
        LoadedModel m;
        ASSERT_TRUE(m.load(w.finish({in}, {out}))) << m.reporter.text;
        m.setInput(0, input);
        ASSERT_EQ(m.interpreter->Invoke(), kOk) << m.reporter.text;
        EXPECT_EQ(m.outputShape(0), (std::vector<int>{1, oh, ow, c.cout}));

        std::vector<float> expected;
        for (int oy = 0; oy < oh; ++oy)
            for (int ox = 0; ox < ow; ++ox)
                for (int co = 0; co < c.cout; ++co) {
                    // Summed in double so that the reference adds next to no rounding of its own;
                    // the tolerance is then for the kernel.
                    double acc = c.bias ? bias[co] : 0.0;
                    for (int ky = 0; ky < c.kh; ++ky)
                        for (int kx = 0; kx < c.kw; ++kx) {
                            // The input cell under tap (ky, kx). With one cell of padding, the
                            // first output's first tap falls on row -1.
                            const int iy = oy * c.stride - pt + ky * c.dilation, ix = ox * c.stride - pl + kx * c.dilation;
                            // Cells outside the image count as zero, so they are skipped.
                            if (iy < 0 || iy >= c.h || ix < 0 || ix >= c.w) continue;
                            if (c.depthwise) {
                                // Output channel co reads input channel co / multiplier: with 3
                                // channels in and 6 out, outputs 2 and 3 both read input 1.
                                acc += input[(std::size_t(iy) * c.w + ix) * c.cin + co / multiplier] *
                                       filter[(std::size_t(ky) * c.kw + kx) * c.cout + co];
                            } else {
                                for (int ci = 0; ci < c.cin; ++ci)
                                    acc += input[(std::size_t(iy) * c.w + ix) * c.cin + ci] *
                                           filter[((std::size_t(co) * c.kh + ky) * c.kw + kx) * c.cin + ci];
                            }
                        }
                    // The clamp comes after the bias and the whole sum, never on partial sums.
                    expected.push_back(activate(static_cast<float>(acc), c.act));
                }
        expectNear(m.output(0), expected, 1e-4f);
    }
}

// A model of one operator over float tensors; returns the output.
struct SingleOp {
    // The test adds its operator, constants and output tensor through this writer directly; only
    // the inputs go through input().
    ModelWriter w;
    std::vector<int> inputs;
    // Parallel to `inputs`: values[i] is written to model input i.
    std::vector<std::vector<float>> values;

    // Declares a model input and keeps its values for run(). The order of calls fixes the order of
    // the model's inputs; the returned index is what operators refer to.
    int input(std::vector<int> shape, std::vector<float> v) {
        inputs.push_back(w.floatTensor("in" + std::to_string(inputs.size()), std::move(shape)));
        values.push_back(std::move(v));
        return inputs.back();
    }

    // Finishes the model, loads it, writes the inputs in their declared order and invokes it once.
    // The operator must have been added before. EXPECT is used because ASSERT cannot be used in a
    // function that returns a value.
    std::vector<float> run(int out, std::vector<int>* shape = nullptr) {
        LoadedModel m;
        EXPECT_TRUE(m.load(w.finish(inputs, {out}))) << m.reporter.text;
        // After a failed load there may be no interpreter to use; the failure is already recorded
        // above.
        if (!m.interpreter) return {};
        for (std::size_t i = 0; i < values.size(); ++i) m.setInput(i, values[i]);
        EXPECT_EQ(m.interpreter->Invoke(), kOk) << m.reporter.text;
        // The shape is the one the interpreter holds after the run, not the one declared in the
        // model.
        if (shape) *shape = m.outputShape(0);
        return m.output(0);
    }
};

TEST(TfliteKernels, BinaryOperatorsBroadcast) {
    {
        // Shapes are aligned at their last dimension: [4, 1] acts as [1, 4, 1], so b is indexed by
        // the middle axis only, and a, of one middle row, by the outer two.
        SingleOp s;  // ADD [2,1,3] + [4,1] -> [2,4,3], fused RELU
        const auto a = randomValues(6, 1), b = randomValues(4, 2);
        const int x = s.input({2, 1, 3}, a), y = s.input({4, 1}, b), out = s.w.floatTensor("out", {2, 4, 3});
        s.w.op(kAdd, {x, y}, {out}, BuiltinOptions::AddOptions, format::CreateAddOptions(s.w.fbb(), ActivationFunctionType::RELU).Union());
        std::vector<float> expected;
        for (int i = 0; i < 2; ++i)
            for (int j = 0; j < 4; ++j)
                for (int k = 0; k < 3; ++k) expected.push_back(std::max(0.0f, a[i * 3 + k] + b[j]));
        std::vector<int> shape;
        expectNear(s.run(out, &shape), expected);
        EXPECT_EQ(shape, (std::vector<int>{2, 4, 3}));
    }
    {
        SingleOp s;  // MUL by a scalar
        // An empty shape is a scalar and still holds one value.
        const int x = s.input({1, 2, 2}, {1, -2, 3, 4}), y = s.input({}, {-0.5f}), out = s.w.floatTensor("out", {1, 2, 2});
        s.w.op(kMul, {x, y}, {out});
        expectNear(s.run(out), {-0.5f, 1.0f, -1.5f, -2.0f});
    }
    // A per-channel vector or a single value over many values (the vector loop runs over the
    // repeated operand widened; the rest after the last whole widened stretch), either side of ADD.
    for (const std::vector<int>& repeated : {std::vector<int>{3}, std::vector<int>{1}, std::vector<int>{1, 1, 5}})
        for (const bool first : {false, true}) {
            SingleOp s;
            // The last dimension equals the repeated operand's length, so that it lies along the
            // channels; a single value gets 2 channels instead, so it repeats within a pixel too.
            // The value counts are 37 * 11 * 3 = 1221, 814 and 2035.
            const std::vector<int> shape = {1, 37, 11, repeated.back() == 1 ? 2 : repeated.back()};
            const std::size_t count = std::size_t(shape[1] * shape[2] * shape[3]), period = std::size_t(repeated.back());
            const auto a = randomValues(count, 3), b = randomValues(period, 4);
            const int x = s.input(shape, a), y = s.input(repeated, b), out = s.w.floatTensor("out", shape);
            s.w.op(kAdd, first ? std::vector<int>{y, x} : std::vector<int>{x, y}, {out});
            std::vector<float> expected;
            // In storage order the short operand simply starts again after `period` values,
            // whatever leading ones its shape has.
            for (std::size_t i = 0; i < count; ++i) expected.push_back(a[i] + b[i % period]);
            // Tolerance zero: each result is one float addition, so vector loop and rest must give
            // exactly the same value as this one.
            expectNear(s.run(out), expected, 0.f);
        }
    // A single value against values of one row (its period the whole output), MUL and ADD either
    // side: every value meets the single value.
    for (const bool first : {false, true})
        for (const auto op : {kMul, kAdd}) {
            SingleOp s;
            const auto a = randomValues(600, 5);
            const int x = s.input({1, 600}, a), y = s.input({}, {-0.75f}), out = s.w.floatTensor("out", {1, 600});
            s.w.op(op, first ? std::vector<int>{y, x} : std::vector<int>{x, y}, {out});
            std::vector<float> expected;
            // One operation per value again, which allows the exact comparison below.
            for (const float v : a) expected.push_back(op == kMul ? v * -0.75f : v + -0.75f);
            expectNear(s.run(out), expected, 0.f);
        }
    {
        SingleOp s;  // PRELU with per-channel slopes
        ModelWriter& w = s.w;
        // Channels alternate, so negative values take slope 0.5 at even positions and 0.25 at odd
        // ones: -2 becomes -1, -4 becomes -1 and -3 becomes -0.75.
        const int x = s.input({1, 2, 2, 2}, {1, -1, -2, 2, 0, -4, 3, -3});
        const int alpha = w.floatConstant("alpha", {1, 1, 2}, {0.5f, 0.25f});
        const int out = w.floatTensor("out", {1, 2, 2, 2});
        w.op(kPrelu, {x, alpha}, {out});
        expectNear(s.run(out), {1, -0.25f, -1, 2, 0, -1, 3, -0.75f});
    }
    {
        SingleOp s;  // shapes that do not broadcast are refused at allocation
        // Aligned at the end, 3 meets 2 and neither is 1. The model is loaded here by hand because
        // run() would report the expected refusal as a failure.
        const int x = s.input({2, 3}, std::vector<float>(6)), y = s.input({2}, {0, 0}), out = s.w.floatTensor("out", {2, 3});
        s.w.op(kAdd, {x, y}, {out});
        LoadedModel m;
        EXPECT_FALSE(m.load(s.w.finish(s.inputs, {out})));
        EXPECT_NE(m.reporter.text.find("ADD (node 0): shapes [2, 3] and [2] do not broadcast"), std::string::npos) << m.reporter.text;
    }
}

TEST(TfliteKernels, UnaryActivations) {
    // Values on both sides of the clamps at 0 and 6, and 0 itself.
    const std::vector<float> in = {-3.0f, -0.5f, 0.0f, 0.5f, 5.0f, 7.5f};
    // The lambdas capture nothing, so they convert to the plain function pointers of the table.
    struct Case { int code; float (*f)(float); } cases[] = {
        {kRelu, [](float v) { return std::max(v, 0.0f); }},
        {kRelu6, [](float v) { return std::min(std::max(v, 0.0f), 6.0f); }},
        {kLogistic, [](float v) { return 1.0f / (1.0f + std::exp(-v)); }},
    };
    for (const Case& c : cases) {
        SingleOp s;
        const int x = s.input({2, 3}, in), out = s.w.floatTensor("out", {2, 3});
        s.w.op(c.code, {x}, {out});
        std::vector<float> expected;
        for (float v : in) expected.push_back(c.f(v));
        expectNear(s.run(out), expected);
    }
}

// A RELU whose input only it reads is done by the producing operator; a result read elsewhere
// (or handed out) keeps its unclamped values.
TEST(TfliteKernels, ActivationAfterASingleUseResult) {
    // The sums are -2, -3, 0.75, 5, 8 and 6.5, so both ends of RELU6 change something.
    const std::vector<float> a = {-3, -1, 0.5f, 2, 4, 7}, b = {1, -2, 0.25f, 3, 4, -0.5f};
    std::vector<float> sum, relu6, product;
    for (std::size_t i = 0; i < a.size(); ++i) {
        sum.push_back(a[i] + b[i]);
        relu6.push_back(std::min(std::max(sum.back(), 0.0f), 6.0f));
        // Made from the unclamped sum: at index 4 it is 8 * 4 = 32, whereas a sum already clamped
        // to 6 would give 24. That is how a wrong fusion would be noticed.
        product.push_back(sum.back() * b[i]);
    }
    for (int readers : {1, 2, 3}) {  // the sum read by RELU6 only, also by MUL, also handed out
        SCOPED_TRACE(readers);
        ModelWriter w;
        const int x = w.floatTensor("x", {1, 2, 3}), y = w.floatTensor("y", {1, 2, 3});
        const int s = w.floatTensor("sum", {1, 2, 3}), r = w.floatTensor("relu6", {1, 2, 3});
        // Written by an operator only when there are two readers; otherwise the tensor is declared
        // but unused.
        const int m = w.floatTensor("product", {1, 2, 3});
        w.op(kAdd, {x, y}, {s});
        w.op(kRelu6, {s}, {r});
        // RELU6 is output 0 in the three variants; the other reader's result, where there is one,
        // is output 1.
        std::vector<int> outputs = {r};
        if (readers == 2) {
            w.op(kMul, {s, y}, {m});
            outputs.push_back(m);
        }
        if (readers == 3) outputs.push_back(s);
        LoadedModel model;
        ASSERT_TRUE(model.load(w.finish({x, y}, outputs))) << model.reporter.text;
        model.setInput(0, a);
        model.setInput(1, b);
        ASSERT_EQ(model.interpreter->Invoke(), kOk) << model.reporter.text;
        EXPECT_EQ(model.output(0), relu6);
        if (readers > 1) {
            // Either way this value depends on the raw sum, so it fails if the addition stored
            // clamped values.
            EXPECT_EQ(model.output(1), readers == 2 ? product : sum);
        }
    }
}

// Loads the model and runs it on its two inputs.
::testing::AssertionResult loadAndRun(LoadedModel& m, std::vector<char> bytes, const std::vector<float>& first,
                                      const std::vector<float>& second) {
    // Returns the reporter's text with the failure, so that ASSERT_TRUE in the caller shows why
    // loading or running failed. `m` stays with the caller, who reads outputs and tensors from it
    // afterwards.
    if (!m.load(std::move(bytes))) return ::testing::AssertionFailure() << m.reporter.text;
    m.setInput(0, first);
    m.setInput(1, second);
    if (m.interpreter->Invoke() != kOk) return ::testing::AssertionFailure() << m.reporter.text;
    return ::testing::AssertionSuccess();
}

// A 1x1 convolution followed by the addition of a tensor of its shape, then RELU: fused when
// the addend is ready before the convolution, or made after it by one step from values that are
// (that step then goes first), and the convolution's result goes nowhere else.
TEST(TfliteKernels, ResidualAdditionAfterAConvolution) {
    const int pixels = 6, cin = 3, cout = 5;
    const auto input = randomValues(pixels * cin, 21), filter = randomValues(cout * cin, 22);
    const auto bias = randomValues(cout, 23), addend = randomValues(pixels * cout, 24);
    std::vector<float> conv(pixels * cout);
    // The results with the addend taken once, twice and four times.
    std::vector<std::vector<float>> expected(3, std::vector<float>(pixels * cout));
    // The filter is 1x1, so a pixel's output depends on that pixel alone: a dot product over its
    // input channels plus the bias.
    for (int p = 0; p < pixels; ++p)
        for (int o = 0; o < cout; ++o) {
            double acc = bias[o];
            for (int i = 0; i < cin; ++i) acc += double(input[p * cin + i]) * filter[o * cin + i];
            conv[p * cout + o] = float(acc);
            // 1 << k is 1, 2 or 4, the number of times the addend is taken; entry k is picked
            // below by `times`.
            for (std::size_t k = 0; k < expected.size(); ++k)
                expected[k][p * cout + o] = std::max(0.0f, float(acc) + float(1 << k) * addend[p * cout + o]);
        }
    // The convolution's result is expected to vanish in kFused and kAddendMadeAfterwards. It stays
    // when it is also handed out, or when two steps after the convolution are needed to make the
    // addend.
    enum Case { kFused, kConvAlsoRead, kAddendMadeAfterwards, kAddendMadeInTwoStepsAfterwards };
    for (const Case c : {kFused, kConvAlsoRead, kAddendMadeAfterwards, kAddendMadeInTwoStepsAfterwards}) {
        SCOPED_TRACE(c);
        ModelWriter w;
        const int in = w.floatTensor("in", {1, 2, 3, cin}), y = w.floatTensor("addend", {1, 2, 3, cout});
        const int f = w.floatConstant("filter", {cout, 1, 1, cin}, filter), b = w.floatConstant("bias", {cout}, bias);
        const int s = w.floatTensor("conv", {1, 2, 3, cout}), doubled = w.floatTensor("doubled", {1, 2, 3, cout});
        const int quadrupled = w.floatTensor("quadrupled", {1, 2, 3, cout});
        const int sum = w.floatTensor("sum", {1, 2, 3, cout}), out = w.floatTensor("out", {1, 2, 3, cout});
        w.op(kConv2D, {in, f, b}, {s}, BuiltinOptions::Conv2DOptions,
             format::CreateConv2DOptions(w.fbb(), Padding::SAME, 1, 1, ActivationFunctionType::NONE, 1, 1).Union());
        // The tensor the final addition reads, and the index of its expected result; the two have
        // to be changed together.
        int taken = y, times = 0;  // the addend taken 2^times times
        if (c == kAddendMadeAfterwards || c == kAddendMadeInTwoStepsAfterwards) {
            // y + y, placed after the convolution in the model. This one step reads only a model
            // input, so it can be moved ahead of the convolution.
            w.op(kAdd, {y, y}, {doubled});
            taken = doubled, times = 1;
        }
        if (c == kAddendMadeInTwoStepsAfterwards) {
            // The second step reads the first one's result, not a value that was ready before the
            // convolution, so the addition stays an operator of its own.
            w.op(kAdd, {doubled, doubled}, {quadrupled});
            taken = quadrupled, times = 2;
        }
        // The convolution's result is the second operand here, so fusion cannot rely on finding it
        // first.
        w.op(kAdd, {taken, s}, {sum});
        w.op(kRelu, {sum}, {out});
        std::vector<int> outputs = {out};
        if (c == kConvAlsoRead) outputs.push_back(s);
        LoadedModel m;
        ASSERT_TRUE(loadAndRun(m, w.finish({in, y}, outputs), input, addend));
        expectNear(m.output(0), expected[static_cast<std::size_t>(times)], 1e-5f);
        // A fused convolution's own result is never stored.
        EXPECT_EQ(m.interpreter->tensor(s)->data == nullptr, c == kFused || c == kAddendMadeAfterwards);
        if (c == kConvAlsoRead) {
            // When the result is handed out it must hold the convolution alone, without the addend
            // or the RELU.
            expectNear(m.output(1), conv, 1e-5f);
        }
    }
}

// A PRELU after a convolution (after its residual addition too) is done by the convolution when
// its slopes lie along the channels and the convolution's result goes nowhere else; the result
// is the same either way, and a fused result is never placed.
TEST(TfliteKernels, PreluAfterAConvolution) {
    const int pixels = 6, cin = 3, cout = 20;
    const auto input = randomValues(pixels * cin, 31), filter = randomValues(cout * cin, 32);
    const auto bias = randomValues(cout, 33), addend = randomValues(pixels * cout, 34);
    // `slopes` has one value per channel, `column_slopes` one for each of the three columns of the
    // 2 x 3 image.
    const auto slopes = randomValues(cout, 35, 0.0f, 0.5f), column_slopes = randomValues(3, 36, 0.0f, 0.5f);
    enum Case { kFused, kWithResidual, kConvAlsoRead, kSlopesAlongColumns };
    for (const Case c : {kFused, kWithResidual, kConvAlsoRead, kSlopesAlongColumns}) {
        SCOPED_TRACE(c);
        std::vector<float> conv(pixels * cout), expected(pixels * cout);
        for (int p = 0; p < pixels; ++p)
            for (int o = 0; o < cout; ++o) {
                double acc = bias[o];
                for (int i = 0; i < cin; ++i) acc += double(input[p * cin + i]) * filter[o * cin + i];
                conv[p * cout + o] = float(acc);
                // The addend goes in before the slope is chosen, since its sign can change the
                // sign of the sum.
                const float v = c == kWithResidual ? float(acc) + addend[p * cout + o] : float(acc);
                // Pixels are numbered row by row, three to a row, so p % 3 is the column.
                const float slope = c == kSlopesAlongColumns ? column_slopes[p % 3] : slopes[o];
                expected[p * cout + o] = v >= 0 ? v : v * slope;
            }
        ModelWriter w;
        const int in = w.floatTensor("in", {1, 2, 3, cin}), y = w.floatTensor("addend", {1, 2, 3, cout});
        const int f = w.floatConstant("filter", {cout, 1, 1, cin}, filter), b = w.floatConstant("bias", {cout}, bias);
        // {1, 1, 3, 1} repeats along the channels and differs between columns; {1, 1, 20} does the
        // opposite and is the form that can be fused.
        const int a = c == kSlopesAlongColumns ? w.floatConstant("slopes", {1, 1, 3, 1}, column_slopes)
                                               : w.floatConstant("slopes", {1, 1, cout}, slopes);
        const int s = w.floatTensor("conv", {1, 2, 3, cout}), sum = w.floatTensor("sum", {1, 2, 3, cout});
        const int out = w.floatTensor("out", {1, 2, 3, cout});
        w.op(kConv2D, {in, f, b}, {s}, BuiltinOptions::Conv2DOptions,
             format::CreateConv2DOptions(w.fbb(), Padding::SAME, 1, 1, ActivationFunctionType::NONE, 1, 1).Union());
        if (c == kWithResidual) w.op(kAdd, {y, s}, {sum});
        // With the residual, PRELU reads the sum; otherwise `sum` is written by no operator.
        w.op(kPrelu, {c == kWithResidual ? sum : s, a}, {out});
        std::vector<int> outputs = {out};
        if (c == kConvAlsoRead) outputs.push_back(s);
        LoadedModel m;
        ASSERT_TRUE(loadAndRun(m, w.finish({in, y}, outputs), input, addend));
        expectNear(m.output(0), expected, 1e-5f);
        const bool fused = c == kFused || c == kWithResidual;
        // Looks at the tensor PRELU reads: null data means that it was never stored because the
        // convolution wrote PRELU's result directly.
        EXPECT_EQ(m.interpreter->tensor(c == kWithResidual ? sum : s)->data == nullptr, fused);
        if (c == kConvAlsoRead) {
            // Handed out, the convolution's result must still have its negative values without
            // slopes.
            expectNear(m.output(1), conv, 1e-5f);
        }
    }
}

// A MUL of a convolution's result by one constant value (with its clamp), then the addition of
// a tensor ready before the convolution, is done by the convolution, the same bits as each
// operator alone; a factor per channel keeps the MUL, a product read elsewhere or clamped before
// the addition keeps the ADD.
TEST(TfliteKernels, MultiplicationByOneValueAfterAConvolution) {
    const int cin = 3, cout = 20;
    // Two inputs for loadAndRun: the image and a tensor shaped like the convolution's result. The
    // seeds differ, so no two of the five sets repeat each other.
    const auto input = randomValues(6 * cin, 41), filter = randomValues(cout * cin, 42);
    const auto bias = randomValues(cout, 43), addend = randomValues(6 * cout, 44), per_channel = randomValues(cout, 45);
    // The last three differ in how far fusion goes: with a clamp or a second reader of the product
    // the MUL is still absorbed but the ADD is not, and with a factor per channel the MUL stays
    // too.
    enum Case { kFused, kFusedWithClamp, kProductAlsoRead, kFactorPerChannel };
    // The model of a case; `expose` hands the convolution's result and the product out too.
    const auto model = [&](Case c, bool expose, int* conv_result, int* product_result) {
        // The tensors are created in the same order whatever `expose` is, so both builds of a case
        // yield the same indices for the convolution's result and the product.
        ModelWriter w;
        const int in = w.floatTensor("in", {1, 2, 3, cin}), y = w.floatTensor("addend", {1, 2, 3, cout});
        const int f = w.floatConstant("filter", {cout, 1, 1, cin}, filter), b = w.floatConstant("bias", {cout}, bias);
        // One value in a shape of four ones, against a vector of 20 values along the channels.
        const int factor = c == kFactorPerChannel ? w.floatConstant("factor", {cout}, per_channel)
                                                  : w.floatConstant("factor", {1, 1, 1, 1}, {-0.625f});
        const int conv = w.floatTensor("conv", {1, 2, 3, cout}), product = w.floatTensor("product", {1, 2, 3, cout});
        const int out = w.floatTensor("out", {1, 2, 3, cout});
        w.op(kConv2D, {in, f, b}, {conv}, BuiltinOptions::Conv2DOptions,
             format::CreateConv2DOptions(w.fbb(), Padding::SAME, 1, 1, ActivationFunctionType::NONE, 1, 1).Union());
        // The factor is the first operand, so the convolution's result has to be recognised as the
        // second. The clamp acts on the product, before the addend is added, and cannot be moved
        // past the addition.
        w.op(kMul, {factor, conv}, {product}, BuiltinOptions::MulOptions,
             format::CreateMulOptions(w.fbb(), c == kFusedWithClamp ? ActivationFunctionType::RELU6 : ActivationFunctionType::NONE)
                 .Union());
        w.op(kAdd, {y, product}, {out}, BuiltinOptions::AddOptions,
             format::CreateAddOptions(w.fbb(), ActivationFunctionType::RELU).Union());
        // `out` stays output 0 in both builds, which is what the comparison below relies on.
        std::vector<int> outputs = {out};
        if (expose || c == kProductAlsoRead) outputs.push_back(product);
        // Handing the results out forces them to be stored, which keeps the operators apart and
        // makes the run usable as the reference.
        if (expose) outputs.push_back(conv);
        *conv_result = conv;
        *product_result = product;
        return w.finish({in, y}, outputs);
    };
    for (const Case c : {kFused, kFusedWithClamp, kProductAlsoRead, kFactorPerChannel}) {
        SCOPED_TRACE(c);
        int conv = -1, product = -1;
        LoadedModel alone, m;
        ASSERT_TRUE(loadAndRun(alone, model(c, true, &conv, &product), input, addend));
        ASSERT_TRUE(loadAndRun(m, model(c, false, &conv, &product), input, addend));
        // Exact equality: fusion may not change the rounding, so the product and the sum have to
        // be rounded as separate steps.
        EXPECT_EQ(m.output(0), alone.output(0));
        // The MUL is absorbed, and the convolution's result disappears, in the three cases with a
        // single factor.
        EXPECT_EQ(m.interpreter->tensor(conv)->data == nullptr, c != kFactorPerChannel);
        // Only without a clamp and without another reader is the ADD absorbed as well, so the
        // product disappears too.
        EXPECT_EQ(m.interpreter->tensor(product)->data == nullptr, c == kFused);
    }
}

// A RELU after a pooling without activation is done by the pooling (its result never placed),
// unless the pooled values are handed out too; a pooling with an activation keeps the RELU apart.
TEST(TfliteKernels, ActivationAfterAPooling) {
    std::vector<float> in(4 * 4 * 3);
    // Whole numbers from -9 to 3: sums of four and their quarters are exact in float, so results
    // can be compared with EXPECT_EQ.
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>((i * 5) % 13) - 9.0f;
    for (const bool max : {true, false}) {
        std::vector<float> pooled, relu;
        for (int oy = 0; oy < 2; ++oy)
            for (int ox = 0; ox < 2; ++ox)
                for (int c = 0; c < 3; ++c) {
                    // The start for the maximum lies far below the inputs, so the first cell
                    // replaces it.
                    float acc = max ? -1e30f : 0.0f;
                    for (int y = 2 * oy; y < 2 * oy + 2; ++y)
                        for (int x = 2 * ox; x < 2 * ox + 2; ++x) {
                            const float v = in[static_cast<std::size_t>((y * 4 + x) * 3 + c)];
                            acc = max ? std::max(acc, v) : acc + v;
                        }
                    // Windows of 2 x 2 at stride 2 tile the 4 x 4 image, so the average is over
                    // four cells without exception.
                    pooled.push_back(max ? acc : acc / 4.0f);
                    relu.push_back(std::max(pooled.back(), 0.0f));
                }
        // Guards the test itself: without a negative pooled value RELU would change nothing, and a
        // lost activation would go unnoticed.
        ASSERT_LT(*std::min_element(pooled.begin(), pooled.end()), 0.0f);
        enum Case { kFused, kPooledHandedOut, kPoolingClamps };
        for (const Case c : {kFused, kPooledHandedOut, kPoolingClamps}) {
            SCOPED_TRACE(::testing::Message() << max << " " << c);
            ModelWriter w;
            const int x = w.floatTensor("x", {1, 4, 4, 3}), p = w.floatTensor("pooled", {1, 2, 2, 3});
            const int r = w.floatTensor("relu", {1, 2, 2, 3});
            // RELU6 gives the same final values as no activation here, because the inputs do not
            // exceed 3 and RELU follows; one expectation thus serves the three cases.
            const auto pool_activation =
                c == kPoolingClamps ? ActivationFunctionType::RELU6 : ActivationFunctionType::NONE;
            w.op(max ? kMaxPool2D : kAveragePool2D, {x}, {p}, BuiltinOptions::Pool2DOptions,
                 format::CreatePool2DOptions(w.fbb(), Padding::VALID, 2, 2, 2, 2, pool_activation).Union());
            w.op(kRelu, {p}, {r});
            std::vector<int> outputs = {r};
            if (c == kPooledHandedOut) outputs.push_back(p);
            LoadedModel m;
            ASSERT_TRUE(m.load(w.finish({x}, outputs))) << m.reporter.text;
            m.setInput(0, in);
            ASSERT_EQ(m.interpreter->Invoke(), kOk) << m.reporter.text;
            EXPECT_EQ(m.output(0), relu);
            if (c == kPooledHandedOut) {
                // The values handed out are those before RELU, negatives included.
                EXPECT_EQ(m.output(1), pooled);
            }
            // Null only when the pooling took over the RELU; a pooling with its own clamp keeps
            // its result.
            EXPECT_EQ(m.interpreter->tensor(p)->data == nullptr, c == kFused);
        }
    }
}

TEST(TfliteKernels, PoolingCountsOnlyCellsInside) {
    std::vector<float> in(5 * 5);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>((i * 7) % 11);
    for (bool max : {true, false}) {
        SingleOp s;
        // SAME on 5 cells with stride 2 and filter 3 gives 3 windows and one cell of padding per
        // side.
        const int x = s.input({1, 5, 5, 1}, in), out = s.w.floatTensor("out", {1, 3, 3, 1});
        s.w.op(max ? kMaxPool2D : kAveragePool2D, {x}, {out}, BuiltinOptions::Pool2DOptions,
               format::CreatePool2DOptions(s.w.fbb(), Padding::SAME, 2, 2, 3, 3).Union());
        std::vector<float> expected;
        for (int oy = 0; oy < 3; ++oy)
            for (int ox = 0; ox < 3; ++ox) {
                float acc = max ? -1e30f : 0.0f;
                int cells = 0;
                // The padding puts the window's first cell at 2 * oy - 1, so the windows cover
                // rows -1 to 1, 1 to 3 and 3 to 5.
                for (int y = oy * 2 - 1; y <= oy * 2 + 1; ++y)
                    for (int xx = ox * 2 - 1; xx <= ox * 2 + 1; ++xx) {
                        // Padding takes no part in the maximum and is not counted in the average.
                        if (y < 0 || y >= 5 || xx < 0 || xx >= 5) continue;
                        acc = max ? std::max(acc, in[y * 5 + xx]) : acc + in[y * 5 + xx];
                        ++cells;
                    }
                // The divisor is the number of cells inside: 4 at a corner, 6 at an edge, 9 in the
                // centre. Dividing by 9 throughout would give smaller averages at the border.
                expected.push_back(max ? acc : acc / cells);
            }
        expectNear(s.run(out), expected);
    }
}

// Every permutation of a 4-D float tensor against index arithmetic written out; a permutation
// that is not one, a 5-D input and int32 values are refused at allocation.
TEST(TfliteKernels, TransposeEveryPermutation) {
    // Four different lengths, so a mix-up of axes changes the shape as well as the order; 2 * 3 *
    // 4 * 5 = 120 distinct values.
    const std::vector<int> dims = {2, 3, 4, 5};
    std::vector<float> values(120);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = float(i) * 0.5f - 7;
    // Must start sorted: next_permutation goes upward from here and returns false after the last
    // arrangement, which ends the loop.
    std::vector<int> perm = {0, 1, 2, 3};
    int count = 0;
    do {
        SCOPED_TRACE(::testing::PrintToString(perm));
        SingleOp s;
        const int x = s.input(dims, values);
        const int p = s.w.intConstant("perm", {4}, perm);
        std::vector<int> out_dims(4);
        // Output axis d is input axis perm[d]: {0, 3, 1, 2} turns {2, 3, 4, 5} into {2, 5, 3, 4}.
        for (int d = 0; d < 4; ++d) out_dims[std::size_t(d)] = dims[std::size_t(perm[std::size_t(d)])];
        const int out = s.w.floatTensor("out", out_dims);
        s.w.op(kTranspose, {x, p}, {out});
        std::vector<float> expected;
        int o[4], i[4];
        for (o[0] = 0; o[0] < out_dims[0]; ++o[0])
            for (o[1] = 0; o[1] < out_dims[1]; ++o[1])
                for (o[2] = 0; o[2] < out_dims[2]; ++o[2])
                    for (o[3] = 0; o[3] < out_dims[3]; ++o[3]) {
                        // Maps an output position back to the input: the coordinate on output axis
                        // d belongs on input axis perm[d].
                        for (int d = 0; d < 4; ++d) i[perm[std::size_t(d)]] = o[d];
                        // The output is walked in storage order, so appending the input value at
                        // (i0, i1, i2, i3) builds the expected array directly.
                        expected.push_back(values[std::size_t(((i[0] * 3 + i[1]) * 4 + i[2]) * 5 + i[3])]);
                    }
        std::vector<int> got_dims;
        EXPECT_EQ(s.run(out, &got_dims), expected);
        EXPECT_EQ(got_dims, out_dims);
        ++count;
    } while (std::next_permutation(perm.begin(), perm.end()));
    // 4! = 24, proof that the loop did not end early.
    EXPECT_EQ(count, 24);

    // True when the model does not load. The output is declared with the input's shape, which is
    // right for the square {2, 2} of the accepted case.
    const auto refused = [](std::vector<int> in_dims, std::vector<int> perm, bool ints) {
        ModelWriter w;
        const int x = w.tensor("in", ints ? format::TensorType::INT32 : format::TensorType::FLOAT32, in_dims);
        const int p = w.intConstant("perm", {int(perm.size())}, perm);
        const int out = w.tensor("out", ints ? format::TensorType::INT32 : format::TensorType::FLOAT32, in_dims);
        w.op(kTranspose, {x, p}, {out});
        LoadedModel m;
        return !m.load(w.finish({x}, {out}));
    };
    // The refused cases in order: axis 0 named twice, axis 2 in a rank of 2, two entries for three
    // axes, five dimensions, and int32 values.
    EXPECT_TRUE(refused({2, 2}, {0, 0}, false));
    EXPECT_TRUE(refused({2, 2}, {0, 2}, false));
    EXPECT_TRUE(refused({2, 2, 2}, {0, 1}, false));
    EXPECT_TRUE(refused({1, 1, 1, 1, 2}, {0, 1, 2, 3, 4}, false));
    EXPECT_TRUE(refused({2, 2}, {1, 0}, true));
    // The same shape with a proper permutation loads, which shows that the helper does not refuse
    // whatever it is given.
    EXPECT_FALSE(refused({2, 2}, {1, 0}, false));
}

// SLICE of a 4-D float tensor: a window of every axis (a size of -1 runs to the end) against
// index arithmetic; bounds outside the input, a begin of another rank and int32 values refused.
TEST(TfliteKernels, SliceWindows) {
    const std::vector<int> dims = {1, 4, 5, 3};
    std::vector<float> values(60);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = float(i) * 0.25f - 3;
    // `out` is the shape with each -1 resolved. In the second case rows run from 0 (4 left) and
    // columns from 1 (5 - 1 = 4 left).
    const struct {
        std::vector<int> begin, size, out;
    } cases[] = {{{0, 1, 2, 0}, {1, 2, 3, 3}, {1, 2, 3, 3}},
                 {{0, 0, 1, 2}, {1, -1, -1, 1}, {1, 4, 4, 1}},
                 {{0, 3, 0, 0}, {-1, 1, 5, 2}, {1, 1, 5, 2}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.begin));
        SingleOp s;
        const int x = s.input(dims, values);
        const int out = s.w.floatTensor("out", c.out);
        s.w.op(kSlice, {x, s.w.intConstant("begin", {4}, c.begin), s.w.intConstant("size", {4}, c.size)}, {out});
        std::vector<float> expected;
        // The first dimension is 1, so it needs no loop; output cell (y, xx, k) is the input cell
        // moved by `begin`.
        for (int y = 0; y < c.out[1]; ++y)
            for (int xx = 0; xx < c.out[2]; ++xx)
                for (int k = 0; k < c.out[3]; ++k)
                    expected.push_back(values[std::size_t(((y + c.begin[1]) * 5 + xx + c.begin[2]) * 3 + k + c.begin[3])]);
        std::vector<int> got_dims;
        EXPECT_EQ(s.run(out, &got_dims), expected);
        // Also proves that -1 was replaced by the remaining length.
        EXPECT_EQ(got_dims, c.out);
    }
    const auto refused = [](std::vector<int> begin, std::vector<int> size, bool ints) {
        ModelWriter w;
        const auto type = ints ? format::TensorType::INT32 : format::TensorType::FLOAT32;
        const int x = w.tensor("in", type, {1, 4, 5, 3});
        const int out = w.tensor("out", type, {1, 1, 1, 1});
        // Both operands take their length from `begin`, so a test can pass a window of the wrong
        // rank; `size` must have as many entries.
        const int rank = int(begin.size());
        w.op(kSlice, {x, w.intConstant("begin", {rank}, begin), w.intConstant("size", {rank}, size)}, {out});
        LoadedModel m;
        return !m.load(w.finish({x}, {out}));
    };
    // Rows 3 and 4 are asked for, but the input has rows 0 to 3.
    EXPECT_TRUE(refused({0, 3, 0, 0}, {1, 2, 1, 1}, false));
    EXPECT_TRUE(refused({0, -1, 0, 0}, {1, 1, 1, 1}, false));
    // Of the negative sizes only -1 has a meaning; -2 is an error.
    EXPECT_TRUE(refused({0, 0, 0, 0}, {1, 1, 1, -2}, false));
    EXPECT_TRUE(refused({0, 0, 0}, {1, 1, 1}, false));
    EXPECT_TRUE(refused({0, 0, 0, 0}, {1, 1, 1, 1}, true));
    // The very last cell, the furthest window that still fits: 3 + 1 = 4 rows, 4 + 1 = 5 columns,
    // 2 + 1 = 3 channels.
    EXPECT_FALSE(refused({0, 3, 4, 2}, {1, 1, 1, 1}, false));
}

TEST(TfliteKernels, PadReshapeConcatenation) {
    {
        SingleOp s;
        const int x = s.input({1, 2, 2, 1}, {1, 2, 3, 4});
        // Pairs of (before, after) per dimension: one row on top and one column on the right, so
        // the 2 x 2 image becomes 3 x 3 with its values at the lower left.
        const int pads = s.w.intConstant("pads", {4, 2}, {0, 0, 1, 0, 0, 1, 0, 0});
        const int out = s.w.floatTensor("out", {1, 3, 3, 1});
        s.w.op(kPad, {x, pads}, {out});
        expectNear(s.run(out), {0, 0, 0, 1, 2, 0, 3, 4, 0});
    }
    {
        SingleOp s;
        const int x = s.input({1, 2, 3}, {1, 2, 3, 4, 5, 6});
        // -1 is worked out from the rest: 6 values / 2 = 3 rows.
        const int shape = s.w.intConstant("shape", {2}, {-1, 2});
        const int out = s.w.floatTensor("out", {3, 2});
        s.w.op(kReshape, {x, shape}, {out});
        std::vector<int> dims;
        expectNear(s.run(out, &dims), {1, 2, 3, 4, 5, 6});
        EXPECT_EQ(dims, (std::vector<int>{3, 2}));
    }
    {
        SingleOp s;
        const int x = s.input({1, 2, 1}, {1, 2}), y = s.input({1, 2, 2}, {3, 4, 5, 6});
        const int out = s.w.floatTensor("out", {1, 2, 3});
        // Axis -1 counts from the end and means the last dimension, so the inputs alternate per
        // pixel: 1 then 3, 4, and 2 then 5, 6.
        s.w.op(kConcatenation, {x, y}, {out}, BuiltinOptions::ConcatenationOptions,
               format::CreateConcatenationOptions(s.w.fbb(), -1).Union());
        expectNear(s.run(out), {1, 3, 4, 2, 5, 6});
    }
    {
        // Rows of 1 to 17 values from each input (blocks of 4 to 68 bytes).
        SingleOp s;
        // The widths add up to 84 values per row.
        const int widths[] = {1, 2, 3, 5, 7, 9, 11, 13, 16, 17};
        std::vector<int> parts;
        int total = 0;
        float next = 0.0f;
        std::vector<std::vector<float>> values;
        for (int w : widths) {
            std::vector<float> v(3u * w);
            // One counter runs through the parts, so no value occurs twice and a misplaced block
            // is noticed.
            for (float& x : v) x = next++;
            values.push_back(v);
            parts.push_back(s.input({3, w}, v));
            total += w;
        }
        const int out = s.w.floatTensor("out", {3, total});
        s.w.op(kConcatenation, parts, {out}, BuiltinOptions::ConcatenationOptions,
               format::CreateConcatenationOptions(s.w.fbb(), 1).Union());
        std::vector<float> expected;
        // Joining along axis 1 takes one row from each part in turn: row 0 of the ten parts, then
        // row 1, then row 2.
        for (int row = 0; row < 3; ++row)
            for (std::size_t i = 0; i < values.size(); ++i)
                expected.insert(expected.end(), values[i].begin() + row * widths[i], values[i].begin() + (row + 1) * widths[i]);
        EXPECT_EQ(s.run(out), expected);
    }
}

TEST(TfliteKernels, ResizeModes) {
    // 1-D resizes along the width of a [1,1,W,1] image, 3 -> 5.
    const std::vector<float> in = {0, 10, 20};
    // Source positions for the five outputs: o * 3/5 by default (0, 0.6, 1.2, 1.8, 2.4), o * 2/4
    // with aligned corners, and (o + 0.5) * 3/5 - 0.5 with half pixels (-0.2, 0.4, 1, 1.6, 2.2).
    // Bilinear reads between cells and stays at the edge value beyond them. Nearest rounds down by
    // default, rounds 0.5 up to 1 with aligned corners, and with half pixels rounds (o + 0.5) *
    // 3/5 down.
    struct Case { bool bilinear, align, half; std::vector<float> expected; } cases[] = {
        {true, false, false, {0, 6, 12, 18, 20}},
        {true, true, false, {0, 5, 10, 15, 20}},
        {true, false, true, {0, 4, 10, 16, 20}},
        {false, false, false, {0, 0, 10, 10, 20}},
        {false, true, false, {0, 10, 10, 20, 20}},
        {false, false, true, {0, 0, 10, 20, 20}},
    };
    for (const Case& c : cases) {
        SingleOp s;
        const int x = s.input({1, 1, 3, 1}, in);
        // The new size is given as rows, then columns; the single row stays as it is.
        const int size = s.w.intConstant("size", {2}, {1, 5});
        const int out = s.w.floatTensor("out", {1, 1, 5, 1});
        if (c.bilinear)
            s.w.op(kResizeBilinear, {x, size}, {out}, BuiltinOptions::ResizeBilinearOptions,
                   format::CreateResizeBilinearOptions(s.w.fbb(), c.align, c.half).Union());
        else
            s.w.op(kResizeNearestNeighbor, {x, size}, {out}, BuiltinOptions::ResizeNearestNeighborOptions,
                   format::CreateResizeNearestNeighborOptions(s.w.fbb(), c.align, c.half).Union());
        SCOPED_TRACE(::testing::Message() << c.bilinear << c.align << c.half);
        expectNear(s.run(out), c.expected);
    }
}

// Bilinear resizes of 2-D images of 1 to 8 channels, up and down, in each sampling mode, equal
// bit for bit to p00 (1 - dy) (1 - dx) + p10 dy (1 - dx) + p01 (1 - dy) dx + p11 dy dx taken in
// that order in single precision (the pixels of the vector path and the last columns alike).
TEST(TfliteKernels, ResizeBilinearIsTheWeightedSumInOrder) {
    struct Case { int in_h, in_w, out_h, out_w; bool align, half; };
    // In turn: both axes doubled, rows shrunk while columns grow, both grown by uneven factors
    // with aligned corners, and both shrunk.
    const Case cases[] = {{32, 64, 64, 128, false, true}, {5, 7, 3, 11, false, false}, {6, 4, 13, 9, true, false},
                          {9, 9, 4, 4, false, true}};
    for (const int channels : {1, 3, 4, 5, 8})
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message() << channels << " channels, " << c.in_h << "x" << c.in_w << " -> " << c.out_h
                                              << "x" << c.out_w << " align " << c.align << " half " << c.half);
            SingleOp s;
            const auto in = randomValues(std::size_t(c.in_h * c.in_w * channels), 9);
            const int x = s.input({1, c.in_h, c.in_w, channels}, in);
            const int size = s.w.intConstant("size", {2}, {c.out_h, c.out_w});
            const int out = s.w.floatTensor("out", {1, c.out_h, c.out_w, channels});
            s.w.op(kResizeBilinear, {x, size}, {out}, BuiltinOptions::ResizeBilinearOptions,
                   format::CreateResizeBilinearOptions(s.w.fbb(), c.align, c.half).Union());
            // Maps output index o to its two source cells along one axis and returns the weight of
            // the upper one.
            const auto axis = [&](int o, int in_size, int out_size, int& lower, int& upper) {
                // Aligned corners divide by out_size - 1, so an output of one cell falls back to
                // the plain ratio.
                const float scale = c.align && out_size > 1 ? float(in_size - 1) / float(out_size - 1) : float(in_size) / float(out_size);
                const float v = c.half ? (float(o) + 0.5f) * scale - 0.5f : float(o) * scale;
                // Half pixels can give a position below 0: doubling 32 rows puts output 0 at
                // -0.25. Both cells are then 0 and the weight returned is -0.25; as the two cells
                // are the same, the weights still add up to 1.
                lower = std::min(std::max(int(std::floor(v)), 0), in_size - 1);
                upper = std::min(int(std::ceil(v)), in_size - 1);
                return v - float(lower);
            };
            std::vector<float> expected;
            for (int y = 0; y < c.out_h; ++y)
                for (int xo = 0; xo < c.out_w; ++xo) {
                    int y0, y1, x0, x1;
                    const float dy = axis(y, c.in_h, c.out_h, y0, y1), dx = axis(xo, c.in_w, c.out_w, x0, x1);
                    const auto at = [&](int row, int col, int ch) { return in[std::size_t((row * c.in_w + col) * channels + ch)]; };
                    // The order of the products and of the sum is part of what is checked: floats
                    // grouped differently can differ in the last bit, and the comparison below is
                    // exact.
                    for (int ch = 0; ch < channels; ++ch)
                        expected.push_back(at(y0, x0, ch) * (1 - dy) * (1 - dx) + at(y1, x0, ch) * dy * (1 - dx) +
                                           at(y0, x1, ch) * (1 - dy) * dx + at(y1, x1, ch) * dy * dx);
                }
            EXPECT_EQ(s.run(out), expected);
        }
}

TEST(TfliteKernels, FullyConnectedAndMean) {
    {
        SingleOp s;
        // Two rows of three values. The first gives -1 + 3 + 0.25 = 2.25 and 3 - 2.5 = 0.5; the
        // second gives 1 + 1 + 0.25 = 2.25 and 0 - 2.5, which RELU makes 0.
        const int x = s.input({2, 1, 3}, {1, 2, 3, -1, 0, 1});
        const int weights = s.w.floatConstant("w", {2, 3}, {-1, 0, 1, 0.5f, 0.5f, 0.5f});
        const int bias = s.w.floatConstant("b", {2}, {0.25f, -2.5f});
        const int out = s.w.floatTensor("out", {2, 1, 2});
        // The last argument asks to keep the input's dimensions, so only the last one changes,
        // from 3 to 2, and the result is not flattened to {2, 2}.
        s.w.op(kFullyConnected, {x, weights, bias}, {out}, BuiltinOptions::FullyConnectedOptions,
               format::CreateFullyConnectedOptions(s.w.fbb(), ActivationFunctionType::RELU,
                                                   format::FullyConnectedOptionsWeightsFormat::DEFAULT, true).Union());
        std::vector<int> dims;
        expectNear(s.run(out, &dims), {2.25f, 0.5f, 2.25f, 0.0f});
        EXPECT_EQ(dims, (std::vector<int>{2, 1, 2}));
    }
    for (bool keep : {true, false}) {
        SingleOp s;
        const int x = s.input({1, 2, 2, 2}, {1, 10, 2, 20, 3, 30, 4, 40});
        // In a rank of 4, axis -2 is axis 2, so the mean runs over rows and columns and leaves one
        // value per channel: (1 + 2 + 3 + 4) / 4 = 2.5 and 25.
        const int axes = s.w.intConstant("axes", {2}, {1, -2});
        const int out = s.w.floatTensor("out", keep ? std::vector<int>{1, 1, 1, 2} : std::vector<int>{1, 2});
        s.w.op(kMean, {x, axes}, {out}, BuiltinOptions::ReducerOptions, format::CreateReducerOptions(s.w.fbb(), keep).Union());
        std::vector<int> dims;
        expectNear(s.run(out, &dims), {2.5f, 25.0f});
        // The values are the same either way; `keep` decides only whether the reduced axes stay as
        // ones.
        EXPECT_EQ(dims, keep ? (std::vector<int>{1, 1, 1, 2}) : (std::vector<int>{1, 2}));
    }
}

TEST(TfliteKernels, QuantizedAndHalfTensors) {
    ModelWriter w;
    // uint8 input -> DEQUANTIZE -> ADD a float16 constant (dequantized at load) -> QUANTIZE.
    const int q_in = w.tensor("q_in", format::TensorType::UINT8, {4});
    // real = 0.5 * (stored - 10), so the bytes 14, 0, 10 and 255 written below mean 2, -5, 0 and
    // 122.5.
    w.quantization(q_in, 0.5f, 10);
    const int f_in = w.floatTensor("f_in", {4});
    // 1.0, -2.0, 0.5, 65504 (largest half) as float16 bits.
    const int half = w.constant("half", format::TensorType::FLOAT16, {4}, {0x00, 0x3c, 0x00, 0xc0, 0x00, 0x38, 0xff, 0x7b});
    const int widened = w.floatTensor("widened", {4});
    const int sum = w.floatTensor("sum", {4});
    const int q_out = w.tensor("q_out", format::TensorType::UINT8, {4});
    // stored = real / 2 + 100, rounded and limited to 0..255.
    w.quantization(q_out, 2.0f, 100);
    w.op(kDequantize, {q_in}, {f_in});
    w.op(kDequantize, {half}, {widened});
    w.op(kAdd, {f_in, widened}, {sum});
    w.op(kQuantize, {sum}, {q_out});
    LoadedModel m;
    ASSERT_TRUE(m.load(w.finish({q_in}, {q_out, sum}))) << m.reporter.text;
    // Its only source is a constant, so the widened tensor is computed once while loading and then
    // counts as a constant itself.
    EXPECT_TRUE(m.interpreter->tensor(widened)->is_constant);
    // The raw bytes are written straight into the tensor, since the input is uint8 and not float.
    std::uint8_t* in = m.interpreter->tensor(q_in)->dataAs<std::uint8_t>();
    const std::uint8_t stored[] = {14, 0, 10, 255};
    std::copy(stored, stored + 4, in);
    ASSERT_EQ(m.interpreter->Invoke(), kOk) << m.reporter.text;
    // 2 + 1, -5 - 2, 0 + 0.5 and 122.5 + 65504. The sum is handed out next to the quantized result
    // so that both stages can be checked.
    expectNear(m.output(1), {3.0f, -7.0f, 0.5f, 65504.0f + 122.5f});
    const std::uint8_t* out = m.interpreter->tensor(q_out)->dataAs<std::uint8_t>();
    // 3 / 2 = 1.5 rounds to 2 and gives 102, -3.5 rounds to -4 and gives 96, 0.25 rounds to 0 and
    // gives 100, and the last value is far above the range and stops at 255.
    EXPECT_EQ(std::vector<int>(out, out + 4), (std::vector<int>{102, 96, 100, 255}));
}

TEST(TfliteKernels, OperatorNames) {
    EXPECT_EQ(builtinName(kConv2D), "CONV_2D");
    EXPECT_EQ(builtinName(kPrelu), "PRELU");
    EXPECT_EQ(builtinName(kResizeNearestNeighbor), "RESIZE_NEAREST_NEIGHBOR");
    EXPECT_EQ(builtinName(kQuantize), "QUANTIZE");
    // Passed as a bare number: the name is found from the code alone.
    EXPECT_EQ(builtinName(25), "SOFTMAX");
    // A code without a known name still yields readable text that contains the number, so an error
    // message can always say which operator it means.
    EXPECT_EQ(builtinName(400), "BUILTIN_400");
}

}  // namespace
