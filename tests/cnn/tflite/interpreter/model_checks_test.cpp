// Broken and hostile model bytes fail with a clear message, never with a bad access.
#include "cnn/tflite/interpreter/builtin_codes.h"
#include "support/tflite_model_writer.h"
#include "cnn/tflite/interpreter/test_support.h"

#include <functional>

using namespace qel::tflite;
using namespace qel::tflite::testing;

namespace {

// A small graph with most kinds of fields: constants, options, several ops.
std::vector<char> smallModel() {
    ModelWriter w;
    // Tensors get their indexes in the order they are created, from "in" as 0 to "out" as 6. The
    // misuse test relies on "flat" being 5, so a tensor added before it shifts that number.
    const int in = w.floatTensor("in", {1, 4, 4, 2});
    // Filter dimensions are output channels, height, width and input channels, so 3 * 3 * 3 * 2 =
    // 54 weights.
    const int filter = w.floatConstant("filter", {3, 3, 3, 2}, std::vector<float>(54, 0.25f));
    const int bias = w.floatConstant("bias", {3}, {1, 2, 3});
    const int conv = w.floatTensor("conv", {1, 2, 2, 3});
    // The -1 leaves the second dimension to be inferred from the element count: 2 * 2 * 3 = 12 for
    // the shapes written here. The resize in the misuse test depends on it.
    const int shape = w.intConstant("shape", {2}, {1, -1});
    const int flat = w.floatTensor("flat", {1, 12});
    const int out = w.floatTensor("out", {1, 12});
    // SAME padding with stride 2 halves each side rounding up, so 4x4 becomes 2x2, with one
    // channel for each of the 3 filters.
    w.op(kConv2D, {in, filter, bias}, {conv}, format::BuiltinOptions::Conv2DOptions,
         format::CreateConv2DOptions(w.fbb(), format::Padding::SAME, 2, 2, format::ActivationFunctionType::RELU).Union());
    w.op(kReshape, {conv, shape}, {flat});
    w.op(kLogistic, {flat}, {out});
    return w.finish({in}, {out});
}

TEST(TfliteModelChecks, SmallModelRuns) {
    LoadedModel m;
    ASSERT_TRUE(m.load(smallModel())) << m.reporter.text;
    m.setInput(0, std::vector<float>(32, 1.0f));
    ASSERT_EQ(m.interpreter->Invoke(), kOk);
    EXPECT_EQ(m.outputShape(0), (std::vector<int>{1, 12}));
}

// One model that must fail to load. The bytes come from a callable, so each model is built when
// its turn comes, and the message is matched as a part of the reported text.
struct BrokenCase {
    const char* what;
    std::function<std::vector<char>()> write;
    const char* message;
};

TEST(TfliteModelChecks, BrokenGraphsAreRefusedWithTheirReason) {
    const BrokenCase cases[] = {
        {"unsupported built-in", [] {
             ModelWriter w;
             const int a = w.floatTensor("a", {4}), b = w.floatTensor("b", {4});
             // The raw code 25 is a valid schema operator, named SOFTMAX in the message, so the
             // refusal comes from the lookup of a kernel and not from an unknown number.
             w.op(25, {a}, {b});
             return w.finish({a}, {b});
         }, "Unsupported operator SOFTMAX (builtin code 25, operator 0)"},
        {"unknown custom", [] {
             ModelWriter w;
             const int a = w.floatTensor("a", {4}), b = w.floatTensor("b", {4});
             w.customOp("Foo", {a}, {b});
             return w.finish({a}, {b});
         }, "Unsupported custom operator 'Foo' version 1"},
        {"index out of range", [] {
             ModelWriter w;
             const int a = w.floatTensor("a", {4}), b = w.floatTensor("b", {4});
             w.op(kRelu, {7}, {b});
             return w.finish({a}, {b});
         }, "operator 0 (RELU) refers to tensor 7 of 2"},
        {"read before computed", [] {
             ModelWriter w;
             const int a = w.floatTensor("a", {4}), b = w.floatTensor("b", {4}), c = w.floatTensor("c", {4});
             // The operators are stored in the wrong order: this one reads "b", tensor 1, which
             // the next one writes. Operators are expected in execution order, so the load must
             // fail instead of sorting them.
             w.op(kRelu, {b}, {c});
             w.op(kRelu, {a}, {b});
             return w.finish({a}, {c});
         }, "operator 0 (RELU) reads tensor 1 before it is computed"},
        {"writes a constant", [] {
             ModelWriter w;
             const int a = w.floatTensor("a", {1}), k = w.floatConstant("k", {1}, {2.0f});
             w.op(kRelu, {a}, {k});
             return w.finish({a}, {k});
         }, "writes tensor 1, which is a constant"},
        {"data size", [] {
             ModelWriter w;
             // "k" declares three floats, 12 bytes, but its buffer holds two, 8 bytes. Reading it
             // by its shape would run past the data.
             const int a = w.floatTensor("a", {2}), k = w.floatConstant("k", {3}, {1, 2}), b = w.floatTensor("b", {3});
             w.op(kAdd, {a, k}, {b});
             return w.finish({a}, {b});
         }, "tensor 1 'k' of shape [3] has 8 bytes of data, expected 12"},
        {"negative dimension", [] {
             ModelWriter w;
             const int a = w.floatTensor("a", {2, -3}), b = w.floatTensor("b", {2});
             w.op(kRelu, {a}, {b});
             return w.finish({a}, {b});
         }, "tensor 0 'a': negative dimension in shape [2, -3]"},
        {"huge shape", [] {
             ModelWriter w;
             // 65536 cubed is 2^48 elements. A 32-bit product would wrap to 0 and make the tensor
             // look empty, so the size has to be worked out without wrapping.
             const int a = w.floatTensor("a", {65536, 65536, 65536}), b = w.floatTensor("b", {2});
             w.op(kRelu, {a}, {b});
             return w.finish({a}, {b});
         }, "tensor of shape [65536, 65536, 65536] is too large"},
        {"output never computed", [] {
             ModelWriter w;
             const int a = w.floatTensor("a", {2}), b = w.floatTensor("b", {2});
             // With no operator at all, "b" is neither an input, a constant nor a result. The 1 in
             // the message is its tensor index, as the model has a single output.
             return w.finish({a}, {b});
         }, "model output 1 is never computed"},
        {"unsupported type", [] {
             ModelWriter w;
             const int a = w.tensor("a", format::TensorType::STRING, {2}), b = w.floatTensor("b", {2});
             w.op(kRelu, {a}, {b});
             return w.finish({a}, {b});
         }, "tensor 0 'a' has an unsupported type (5)"},
        {"wrong kernel input", [] {
             ModelWriter w;
             // The graph itself is well formed here; the fault is a three-dimensional input that
             // the convolution's own shape check rejects. The load therefore has to reach the
             // kernels' preparation to fail.
             const int a = w.floatTensor("a", {1, 4, 4}), k = w.floatConstant("k", {1, 1, 1, 1}, {1}), b = w.floatTensor("b", {1});
             w.op(kConv2D, {a, k}, {b}, format::BuiltinOptions::Conv2DOptions,
                  format::CreateConv2DOptions(w.fbb(), format::Padding::VALID, 1, 1).Union());
             return w.finish({a}, {b});
         }, "CONV_2D (node 0): input 'a' has shape [1, 4, 4], expected 4 dimensions"},
    };
    for (const BrokenCase& c : cases) {
        LoadedModel m;
        EXPECT_FALSE(m.load(c.write())) << c.what;
        EXPECT_NE(m.reporter.text.find(c.message), std::string::npos) << c.what << ": " << m.reporter.text;
    }
}

// Every byte of the small model replaced by 0x00, 0xff and a bit-flipped value in turn:
// each variant is refused or loads and runs, and never touches memory outside its tensors
// (the sanitizer build checks that part).
TEST(TfliteModelChecks, CorruptedBytesNeverBreakTheInterpreter) {
    const std::vector<char> model = smallModel();
    int refused = 0, ran = 0;
    for (std::size_t i = 0; i < model.size(); ++i)
        for (int variant = 0; variant < 3; ++variant) {
            // A fresh copy for each variant keeps every model exactly one position away from the
            // good one.
            std::vector<char> bytes = model;
            // The first two variants may leave a byte as it was, for instance a 0x00 replaced by
            // 0x00. The XOR flips one bit and so always changes it: 0x41 becomes 0x51.
            bytes[i] = variant == 0 ? char(0) : variant == 1 ? char(0xff) : char(bytes[i] ^ 0x10);
            LoadedModel m;
            if (!m.load(std::move(bytes))) {
                // A refusal without any reported reason counts as a failure too.
                EXPECT_FALSE(m.reporter.text.empty());
                ++refused;
                continue;
            }
            // The corrupted byte may have changed an input's type or shape, so the inputs are
            // cleared by their actual byte size rather than set from a fixed list of floats.
            for (int input : m.interpreter->inputs()) {
                Tensor* t = m.interpreter->tensor(input);
                std::fill_n(static_cast<char*>(t->data), t->bytes, 0);
            }
            std::size_t tensor_bytes = 0;
            for (std::size_t t = 0; t < m.interpreter->tensors_size(); ++t) tensor_bytes += m.interpreter->tensor(int(t))->bytes;
            // The limit is 16 MiB over all tensors. The result of Invoke is ignored because an
            // error is as acceptable here as success.
            if (tensor_bytes < (std::size_t(16) << 20)) m.interpreter->Invoke();  // larger ones only cost time
            ++ran;
        }
    // Both outcomes must occur, or the loop would have exercised just one of the two paths.
    EXPECT_GT(refused, 0);
    EXPECT_GT(ran, 0);
    // Truncated or empty bytes.
    for (std::size_t length : {std::size_t(0), std::size_t(3), model.size() / 2, model.size() - 1}) {
        LoadedModel m;
        // Three bytes are too few even for the four-byte root offset that opens a FlatBuffer,
        // while size - 1 loses just the last byte.
        EXPECT_FALSE(m.load(std::vector<char>(model.begin(), model.begin() + static_cast<long>(length))));
    }
}

TEST(TfliteModelChecks, InterpreterRefusesMisuse) {
    LoadedModel m;
    ASSERT_TRUE(m.load(smallModel()));
    Interpreter& interpreter = *m.interpreter;
    EXPECT_EQ(interpreter.tensor(-1), nullptr);
    EXPECT_EQ(interpreter.tensor(static_cast<int>(interpreter.tensors_size())), nullptr);
    EXPECT_EQ(interpreter.tensorIndex("flat"), 5);
    EXPECT_EQ(interpreter.tensor(interpreter.tensorIndex("bias"))->dataAs<float>()[2], 3.0f);
    EXPECT_EQ(interpreter.tensorIndex("missing"), -1);
    // The requested shape equals the current one, so the refusal can only be about the tensor not
    // being an input.
    EXPECT_EQ(interpreter.ResizeInputTensor(interpreter.outputs()[0], {1, 12}), kError);
    EXPECT_NE(m.reporter.text.find("is not a model input"), std::string::npos);

    // A new input size goes through shape inference; a size the reshape cannot follow fails
    // at allocation, and Invoke refuses to run until an allocation succeeds.
    ASSERT_EQ(interpreter.ResizeInputTensor(interpreter.inputs()[0], {1, 8, 6, 2}), kOk);
    EXPECT_EQ(interpreter.Invoke(), kError);
    ASSERT_EQ(interpreter.AllocateTensors(), kOk);
    // 8x6 goes through the stride 2 convolution to 4x3 with 3 channels, and the reshape's -1
    // becomes 36.
    EXPECT_EQ(m.outputShape(0), (std::vector<int>{1, 36}));
    EXPECT_EQ(interpreter.Invoke(), kOk);
    // The resize is accepted although the filter takes 2 channels: the fit with the operators is
    // checked at allocation.
    ASSERT_EQ(interpreter.ResizeInputTensor(interpreter.inputs()[0], {1, 4, 4, 5}), kOk);
    EXPECT_EQ(interpreter.AllocateTensors(), kError);
    EXPECT_NE(m.reporter.text.find("CONV_2D (node 0): filter shape [3, 3, 3, 2] does not match input channels 5"), std::string::npos)
        << m.reporter.text;
    EXPECT_EQ(interpreter.Invoke(), kError);
    // 2^41 elements are refused by the resize itself, before any allocation is tried.
    EXPECT_EQ(interpreter.ResizeInputTensor(interpreter.inputs()[0], {1 << 20, 1 << 20, 2}), kError);
}

TEST(TfliteModelChecks, MisalignedAndFileSources) {
    const std::vector<char> model = smallModel();
    // One spare byte in front puts the model at an odd address, where its multi-byte fields are no
    // longer aligned. Building from it must still succeed.
    std::vector<char> shifted(model.size() + 1);
    std::copy(model.begin(), model.end(), shifted.begin() + 1);
    RecordingReporter reporter;
    auto built = FlatBufferModel::BuildFromBuffer(shifted.data() + 1, model.size(), &reporter);
    ASSERT_NE(built, nullptr) << reporter.text;
    EXPECT_EQ(FlatBufferModel::BuildFromFile("/nonexistent/model.tflite", &reporter), nullptr);
    EXPECT_NE(reporter.text.find("Could not open the model file '/nonexistent/model.tflite'"), std::string::npos);
}

}  // namespace
