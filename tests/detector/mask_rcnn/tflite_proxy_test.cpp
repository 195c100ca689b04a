// The model proxy: loading from bytes, float access to float32 and uint8 tensors, the
// quantisation rule and the orderly failures.
#include "cnn/tflite/interpreter/builtin_codes.h"
#include "support/tflite_model_writer.h"
#include "detector/mask_rcnn/tflite_proxy.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

using qel::processing::utils::TFLiteModelSource;
using qel::processing::utils::TFLiteProxy;
using qel::tflite::testing::ModelWriter;

namespace {

// Declared here, in this file's own scope, so that it wins over the interpreter's TensorType that
// a neighbouring test's using-directive brings into a unity batch.
using qel::tflite::format::TensorType;

// "q": uint8 input of 6 values (scale 0.5, zero point 10) copied by RESHAPE to "q_out";
// "f": float input doubled by ADD into "f_out"; an unnamed int32 input reshaped to "i_out".
std::vector<char> accessModel() {
    ModelWriter w;
    const int q = w.tensor("q", TensorType::UINT8, {1, 6});
    // A stored value v stands for 0.5 * (v - 10), so the tensor covers -5 to 122.5.
    w.quantization(q, 0.5f, 10);
    const int q_out = w.tensor("q_out", TensorType::UINT8, {1, 6});
    // RESHAPE copies the stored bytes, so the output needs the same scale and zero point to mean
    // the same numbers.
    w.quantization(q_out, 0.5f, 10);
    const int shape = w.intConstant("shape", {2}, {1, 6});
    const int f = w.floatTensor("f", {1, 3});
    const int f_out = w.floatTensor("f_out", {1, 3});
    const int i = w.tensor("", TensorType::INT32, {1, 2});
    const int i_out = w.tensor("i_out", TensorType::INT32, {1, 2});
    const int i_shape = w.intConstant("i_shape", {2}, {1, 2});
    w.op(qel::tflite::kReshape, {q, shape}, {q_out});
    w.op(qel::tflite::kAdd, {f, f}, {f_out});
    w.op(qel::tflite::kReshape, {i, i_shape}, {i_out});
    return w.finish({q, f, i}, {q_out, f_out, i_out});
}

struct LoadedProxy {
    // Declared before proxy, so the bytes are ready when the constructor body loads them and are
    // released only after the proxy is destroyed.
    std::vector<char> bytes = accessModel();
    TFLiteProxy proxy;
    LoadedProxy() {
        // The path names no existing file, so loading can succeed only from the bytes.
        proxy.loadModel(TFLiteModelSource{bytes.data(), bytes.size(), "/no/such/file"}, {}, 1);
        // Comes after loadModel, because the names to index are those of the loaded model.
        proxy.indexTensors();
    }
};

TEST(TfliteProxy, QuantisesAndDequantisesUint8Tensors) {
    LoadedProxy m;
    const float inf = std::numeric_limits<float>::infinity();
    // The rule is value / 0.5 + 10, limited to 0 to 255: 1.2 gives 12.4, stored as 12; -6 gives
    // -2, stored as 0; 200 gives 410, stored as 255. NaN becomes 0, and the infinities go to the
    // two ends.
    const float values[] = {1.2f, -6.0f, 200.0f, std::nanf(""), -inf, inf};
    m.proxy.fillTensor("q", values, 6);
    const std::uint8_t* stored = m.proxy.findTensor("q")->dataAs<std::uint8_t>();
    EXPECT_EQ(std::vector<int>(stored, stored + 6), (std::vector<int>{12, 0, 255, 0, 0, 255}));

    const float fourteen[] = {2.0f, -5.0f, 0, 0, 0, 0};  // stored as 14 and 0
    m.proxy.fillTensor("q", fourteen, 6);
    ASSERT_EQ(m.proxy.interpreter().Invoke(), qel::tflite::kOk);
    float* first = m.proxy.getFloatData("q_out");
    EXPECT_EQ(first[0], 2.0f);
    // Stored 0 reads back as 0.5 * (0 - 10) = -5, the lowest value the tensor can express.
    EXPECT_EQ(first[1], -5.0f);
    float* second = m.proxy.getFloatData("q_out");
    // A uint8 tensor has no floats to point at, so each read returns a converted copy; a second
    // read must not hand out the first one's buffer.
    EXPECT_NE(first, second);
    EXPECT_EQ(second[0], 2.0f);
}

TEST(TfliteProxy, FloatTensorsAreReadAndWrittenInPlace) {
    LoadedProxy m;
    // Tensor f holds 3 values. A longer source is accepted and the 99 is left out, whereas too few
    // values are an error, as the next test checks.
    const float values[] = {1, 2, 3, 99};
    m.proxy.fillTensor("f", values, 4);
    ASSERT_EQ(m.proxy.interpreter().Invoke(), qel::tflite::kOk);
    const int index = m.proxy.mapTensorNames(m.proxy.interpreter().outputs()).at("f_out");
    float* out = m.proxy.getFloatData(index);
    // Equal pointers show that a float tensor is handed out directly, without a copy.
    EXPECT_EQ(out, m.proxy.findTensor("f_out")->dataAs<float>());
    EXPECT_EQ(std::vector<float>(out, out + 3), (std::vector<float>{2, 4, 6}));
    // The int32 input has no name, and looking up the empty name must give null instead of that
    // tensor.
    EXPECT_EQ(m.proxy.findTensor(""), nullptr);
}

TEST(TfliteProxy, BadAccessIsAnOrderlyRuntimeError) {
    LoadedProxy m;
    const float values[6] = {};
    // Returns the error text, or "no error" if the call returns normally. Only runtime_error is
    // caught, so another type, such as the out_of_range of a container's at(), escapes and fails
    // the test.
    const auto message = [](const std::function<void()>& call) {
        try {
            call();
        } catch (const std::runtime_error& e) {
            return std::string(e.what());
        }
        return std::string("no error");
    };
    EXPECT_EQ(message([&] { m.proxy.getFloatData("missing"); }), "The model has no tensor named missing");
    EXPECT_EQ(message([&] { m.proxy.fillTensor("missing", values, 6); }), "The model has no tensor named missing");
    // The builder creates 8 tensors, so 1000 lies past the end, and the -1 below lies before the
    // start.
    EXPECT_EQ(message([&] { m.proxy.getFloatData(1000); }), "Tensor index 1000 is outside the model's tensors");
    EXPECT_EQ(message([&] { m.proxy.mapTensorNames({-1}); }), "Tensor index -1 is outside the model's tensors");
    EXPECT_EQ(message([&] { m.proxy.fillTensor("q", values, 5); }), "Tensor q holds 6 values, 5 given");
    EXPECT_EQ(message([&] { m.proxy.getFloatData("i_out"); }),
              "Not supported tensor dtype(not uint8 or float32). Tensor name is i_out");
    // Six values are more than the two i_out holds, so the refusal is due to the type and not the
    // count.
    EXPECT_EQ(message([&] { m.proxy.fillTensor("i_out", values, 6); }),
              "Invalid tensor dtype in fillTensor. Neither float32 or uint8");
}

TEST(TfliteProxy, ModelsThatCannotBeBuiltAreRefused) {
    struct Case {
        std::vector<char> bytes;
        std::string path, reported;
    };
    ModelWriter unknown_op;
    const int a = unknown_op.floatTensor("a", {4}), b = unknown_op.floatTensor("b", {4});
    unknown_op.customOp("Unregistered", {a}, {b});
    // The cases fail at different stages: no bytes at all, 12 bytes that are no model, and a
    // well-formed model whose custom operation nobody registered, which fails only when the
    // interpreter is built.
    const Case cases[] = {
        {{}, "", "Failed to mmap model \n"},
        {{'n', 'o', 't', ' ', 'a', ' ', 'm', 'o', 'd', 'e', 'l', '!'}, "", "Failed to mmap model \n"},
        {unknown_op.finish({a}, {b}), "", "Failed to construct interpreter\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reported);
        // A fresh proxy with a working model for each case, so one refusal cannot influence the
        // next.
        LoadedProxy loaded;
        ::testing::internal::CaptureStderr();
        EXPECT_THROW(loaded.proxy.loadModel(TFLiteModelSource{c.bytes.empty() ? nullptr : c.bytes.data(), c.bytes.size(), c.path}, {}, 1),
                     std::runtime_error);
        const std::string reported = ::testing::internal::GetCapturedStderr();
        EXPECT_GE(reported.size(), c.reported.size());
        // Only the end of the captured text is compared, so other messages may come before it.
        // With 30 characters captured and 22 expected, the comparison starts at 8. The min keeps
        // the start at 0 when less was captured, where the unsigned subtraction would wrap around.
        EXPECT_EQ(reported.substr(reported.size() - std::min(reported.size(), c.reported.size())), c.reported) << reported;
        // The proxy keeps the model it had.
        const float values[3] = {1, 1, 1};
        // indexTensors is not called again, so the name lookup must also have survived the failed
        // load.
        loaded.proxy.fillTensor("f", values, 3);
        EXPECT_EQ(loaded.proxy.interpreter().Invoke(), qel::tflite::kOk);
    }
}

}  // namespace
