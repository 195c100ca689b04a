// The "ResizeNearestNeighbor" custom operator inside a model: source rows and columns, the
// empty cases and the prepare refusals.
#include "support/tflite_model_writer.h"
#include "detector/mask_rcnn/resize_nearest_neighbor.h"
#include "detector/mask_rcnn/tflite_proxy.h"

#include <gtest/gtest.h>

#include <stdexcept>

using qel::processing::utils::TFLiteModelSource;
using qel::processing::utils::TFLiteProxy;
using qel::tflite::format::TensorType;
using qel::tflite::testing::ModelWriter;

namespace {

// Describes a model with a single resize node. Shapes are in the order batch, rows, columns,
// channels, and the defaults give a valid node with two inputs, so a case spells out just what it
// varies.
struct ResizeModel {
    std::vector<int> in_shape, out_shape;
    TensorType in_type = TensorType::FLOAT32, out_type = TensorType::FLOAT32;
    int inputs = 2;
};

std::vector<char> writeResizeModel(const ResizeModel& m) {
    ModelWriter w;
    const int in = w.tensor("in", m.in_type, m.in_shape);
    // The size constant is 0 x 0 in every model, yet the tests expect full outputs. The operator
    // therefore has to take its output size from the shape of the output tensor and not from this
    // input.
    const int size = w.intConstant("size", {2}, {0, 0});
    const int out = w.tensor("out", m.out_type, m.out_shape);
    std::vector<int> inputs{in, size, size};
    // Trims the list to the wanted number of inputs: 2 gives the picture and the size, 3 repeats
    // the size to make a node with one input too many.
    inputs.resize(static_cast<std::size_t>(m.inputs));
    w.customOp("ResizeNearestNeighbor", inputs, {out});
    return w.finish({in}, {out});
}

// Loads the model with the operator registered under the name the writer gave the node. A node
// that the operator's prepare step refuses makes this function throw std::runtime_error. The proxy
// gets a bare pointer to the bytes, so callers declare the bytes before the proxy and thus keep
// them alive longer.
void load(TFLiteProxy& proxy, const std::vector<char>& bytes) {
    proxy.loadModel(TFLiteModelSource{bytes.data(), bytes.size(), ""},
                    {{"ResizeNearestNeighbor", qel::processing::registerResizeNearestNeighbor()}}, 1);
    proxy.indexTensors();
}

TEST(ResizeNearestNeighbor, TakesTheCornerAlignedNearestSource) {
    struct Case {
        int in_h, in_w, out_h, out_w;
        std::vector<int> rows, cols;
    };
    // The first and last source positions map to the first and last outputs, so the source is
    // round(i * (in - 1) / (out - 1)). From 2 to 4 that gives 0, 0.33, 0.67, 1, hence 0, 0, 1, 1.
    // From 2 to 3 the middle is 0.5 and rounds up to 1. A single output row has out - 1 = 0 and
    // takes row 0.
    const Case cases[] = {
        {2, 2, 4, 4, {0, 0, 1, 1}, {0, 0, 1, 1}},
        {2, 2, 3, 3, {0, 1, 1}, {0, 1, 1}},
        {4, 4, 2, 2, {0, 3}, {0, 3}},
        {4, 4, 1, 4, {0}, {0, 1, 2, 3}},
        {3, 5, 3, 2, {0, 1, 2}, {0, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.in_h) + "x" + std::to_string(c.in_w) + " -> " + std::to_string(c.out_h) + "x" +
                     std::to_string(c.out_w));
        // Running both types covers elements of four bytes and of one byte with the same expected
        // positions.
        for (const TensorType type : {TensorType::FLOAT32, TensorType::UINT8}) {
            const std::vector<char> bytes = writeResizeModel({{1, c.in_h, c.in_w, 2}, {1, c.out_h, c.out_w, 2}, type, type});
            TFLiteProxy proxy;
            load(proxy, bytes);
            // Channel 0 holds 10 * row + column, channel 1 that plus 100.
            qel::tflite::Tensor& in = *proxy.interpreter().tensor(proxy.interpreter().inputs()[0]);
            for (int y = 0; y < c.in_h; ++y)
                for (int x = 0; x < c.in_w; ++x)
                    for (int ch = 0; ch < 2; ++ch) {
                        // The value encodes its own position, so a wrong result tells which source
                        // pixel was read. The largest is 10 * 3 + 3 + 100 = 133, which still fits
                        // in a uint8. Channels are interleaved, hence the factor 2 in the offset.
                        const int value = 10 * y + x + 100 * ch, at = (y * c.in_w + x) * 2 + ch;
                        if (type == TensorType::FLOAT32)
                            in.dataAs<float>()[at] = static_cast<float>(value);
                        else
                            in.dataAs<std::uint8_t>()[at] = static_cast<std::uint8_t>(value);
                    }
            ASSERT_EQ(proxy.interpreter().Invoke(), qel::tflite::kOk);
            const qel::tflite::Tensor& out = *proxy.interpreter().tensor(proxy.interpreter().outputs()[0]);
            for (int y = 0; y < c.out_h; ++y)
                for (int x = 0; x < c.out_w; ++x)
                    for (int ch = 0; ch < 2; ++ch) {
                        // The offset now uses the output width, while the expected value below is
                        // built from the source row and column.
                        const int at = (y * c.out_w + x) * 2 + ch;
                        const int value = type == TensorType::FLOAT32 ? static_cast<int>(out.dataAs<float>()[at])
                                                                      : out.dataAs<std::uint8_t>()[at];
                        EXPECT_EQ(value, 10 * c.rows[y] + c.cols[x] + 100 * ch) << "at " << y << ", " << x;
                    }
        }
    }
}

// An output without columns is a successful run with nothing to do. An input without rows has no
// source pixel for a non-empty output, and this is reported by Invoke: loading such a model still
// succeeds.
TEST(ResizeNearestNeighbor, EmptyOutputWritesNothingAndEmptyInputFailsInvoke) {
    const std::vector<char> no_width = writeResizeModel({{1, 2, 2, 1}, {1, 2, 0, 1}});
    TFLiteProxy proxy;
    load(proxy, no_width);
    EXPECT_EQ(proxy.interpreter().Invoke(), qel::tflite::kOk);

    const std::vector<char> no_rows = writeResizeModel({{1, 0, 2, 1}, {1, 2, 2, 1}});
    TFLiteProxy empty_input;
    load(empty_input, no_rows);
    EXPECT_EQ(empty_input.interpreter().Invoke(), qel::tflite::kError);
}

TEST(ResizeNearestNeighbor, PrepareRefusesMalformedNodes) {
    struct Case {
        ResizeModel model;
        const char* message;
    };
    // Each case violates one rule and leaves those checked before it intact. The numbers in
    // brackets are the two compared values; in the last case they are the type codes, 1 for
    // FLOAT32 and 3 for UINT8.
    const Case cases[] = {
        {{{1, 2, 2, 1}, {1, 4, 4, 1}, TensorType::FLOAT32, TensorType::FLOAT32, 3}, "NumInputs(node) != 2 (3 != 2)"},
        {{{1, 2, 2, 1}, {4, 4, 1}}, "NumDimensions(input) != NumDimensions(output) (4 != 3)"},
        {{{2, 2, 1}, {4, 4, 1}}, "NumDimensions(input) != 4 (3 != 4)"},
        {{{1, 2, 2, 1}, {1, 4, 4, 2}}, "SizeOfDimension(input, 3) != SizeOfDimension(output, 3) (1 != 2)"},
        {{{2, 2, 2, 1}, {2, 4, 4, 1}}, "SizeOfDimension(input, 0) != 1 (2 != 1)"},
        {{{1, 2, 2, 1}, {1, 4, 4, 1}, TensorType::FLOAT32, TensorType::UINT8}, "input->type != output->type (1 != 3)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const std::vector<char> bytes = writeResizeModel(c.model);
        TFLiteProxy proxy;
        // The reason goes to stderr and not into the tested exception, so it has to be captured.
        // GoogleTest allows one capture at a time. The non-fatal EXPECT_THROW below makes sure
        // that the capture is ended in each round.
        testing::internal::CaptureStderr();
        EXPECT_THROW(load(proxy, bytes), std::runtime_error);
        const std::string reported = testing::internal::GetCapturedStderr();
        // The leading space keeps the match from starting in the middle of a longer word.
        EXPECT_NE(reported.find(std::string(" ") + c.message), std::string::npos) << reported;
        // The source file name shows that the refusal came from the operator's own check.
        EXPECT_NE(reported.find("resize_nearest_neighbor.cpp:"), std::string::npos) << reported;
    }
}

}  // namespace
