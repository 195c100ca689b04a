// Window operators whose large results only the next one reads run as one chain, a band of rows
// at a time: the same bits as each run whole, with any batch and thread count.
#include "cnn/tflite/interpreter/builtin_codes.h"
#include "cnn/tflite/interpreter/kernels/row_band_chain.h"
#include "support/machine_cores.h"
#include "support/tflite_model_writer.h"
#include "cnn/tflite/interpreter/test_support.h"

#include <cmath>

namespace {

using namespace qel::tflite;
using namespace qel::tflite::testing;
using format::ActivationFunctionType;
using format::BuiltinOptions;
using format::Padding;

// Values in [-1, 1] that differ from seed to seed and along the index.
std::vector<float> wavyValues(std::size_t count, unsigned seed) {
    std::vector<float> values(count);
    for (std::size_t i = 0; i < count; ++i) values[i] = std::sin(0.7548f * static_cast<float>(i) + 1.3f * static_cast<float>(seed));
    return values;
}

// in [n, h, w, 3] -> conv 3x3 (16, RELU) -> depthwise 3x3 (RELU) -> conv 1x1 (24) plus the
// addend [n, h, w, 24], RELU -> depthwise 3x3 stride 2, rows dilated by 2 -> conv 3x3 VALID (8).
// With `pointwise_tail`: in [n, h, w, 16] -> depthwise 3x3 (RELU) -> conv 1x1 (24) plus the
// addend, RELU -> conv 1x1 (8), where no member after the first reads overlapping rows. Without
// `add` the conv 1x1 takes the RELU and there is no addend. The middle results are handed out
// too when `expose` is set (nothing is chained).
struct ChainModel {
    int batches, rows, cols;
    bool pointwise_tail;
    bool add = true;
    std::vector<int> middles;
    int in = -1, addend = -1, out = -1;

    int inputChannels() const { return pointwise_tail ? 16 : 3; }

    std::vector<char> write(bool expose) {
        ModelWriter w;
        const int h = rows, wd = cols;
        in = w.floatTensor("in", {batches, rows, cols, inputChannels()});
        if (add) addend = w.floatTensor("addend", {batches, h, wd, 24});
        const auto conv = [&](int input, int kh, int cin, int cout, int stride, Padding padding, ActivationFunctionType act,
                              std::vector<int> out_shape, unsigned seed) {
            const int f = w.floatConstant("f" + std::to_string(seed), {cout, kh, kh, cin},
                                          wavyValues(std::size_t(cout) * kh * kh * cin, seed));
            const int b = w.floatConstant("b" + std::to_string(seed), {cout}, wavyValues(std::size_t(cout), seed + 100));
            const int result = w.floatTensor("r" + std::to_string(seed), std::move(out_shape));
            w.op(kConv2D, {input, f, b}, {result}, BuiltinOptions::Conv2DOptions,
                 format::CreateConv2DOptions(w.fbb(), padding, stride, stride, act, 1, 1).Union());
            return result;
        };
        const auto depthwise = [&](int input, int channels, int stride, int dilation_h, std::vector<int> out_shape,
                                   unsigned seed) {
            const int f = w.floatConstant("f" + std::to_string(seed), {1, 3, 3, channels},
                                          wavyValues(std::size_t(9) * channels, seed));
            const int b = w.floatConstant("b" + std::to_string(seed), {channels}, wavyValues(std::size_t(channels), seed + 100));
            const int result = w.floatTensor("r" + std::to_string(seed), std::move(out_shape));
            w.op(kDepthwiseConv2D, {input, f, b}, {result}, BuiltinOptions::DepthwiseConv2DOptions,
                 format::CreateDepthwiseConv2DOptions(w.fbb(), Padding::SAME, stride, stride, 1, ActivationFunctionType::RELU, 1,
                                                      dilation_h)
                     .Union());
            return result;
        };
        middles.clear();
        if (!pointwise_tail)
            middles.push_back(conv(in, 3, 3, 16, 1, Padding::SAME, ActivationFunctionType::RELU, {batches, h, wd, 16}, 1));
        middles.push_back(depthwise(pointwise_tail ? in : middles.back(), 16, 1, 1, {batches, h, wd, 16}, 2));
        const int pointwise = conv(middles.back(), 1, 16, 24, 1, Padding::SAME,
                                   add ? ActivationFunctionType::NONE : ActivationFunctionType::RELU, {batches, h, wd, 24}, 3);
        if (add) {
            middles.push_back(w.floatTensor("sum", {batches, h, wd, 24}));
            w.op(kAdd, {pointwise, addend}, {middles.back()}, BuiltinOptions::AddOptions,
                 format::CreateAddOptions(w.fbb(), ActivationFunctionType::RELU).Union());
        } else {
            middles.push_back(pointwise);
        }
        if (pointwise_tail) {
            out = conv(middles.back(), 1, 24, 8, 1, Padding::SAME, ActivationFunctionType::NONE, {batches, h, wd, 8}, 5);
        } else {
            middles.push_back(depthwise(middles.back(), 24, 2, 2, {batches, (h + 1) / 2, (wd + 1) / 2, 24}, 4));
            out = conv(middles.back(), 3, 24, 8, 1, Padding::VALID, ActivationFunctionType::NONE,
                       {batches, (h + 1) / 2 - 2, (wd + 1) / 2 - 2, 8}, 5);
        }
        std::vector<int> outputs = {out};
        if (expose) outputs.insert(outputs.end(), middles.begin(), middles.end());
        return w.finish(add ? std::vector<int>{in, addend} : std::vector<int>{in}, outputs);
    }
};

std::vector<float> runModel(LoadedModel& m, std::vector<char> bytes, int threads, const std::vector<float>& input,
                            const std::vector<float>& addend) {
    m.bytes = std::move(bytes);
    m.model = FlatBufferModel::BuildFromBuffer(m.bytes.data(), m.bytes.size(), &m.reporter);
    EXPECT_TRUE(m.model) << m.reporter.text;
    if (!m.model) return {};
    EXPECT_EQ(InterpreterBuilder(*m.model, m.resolver)(&m.interpreter, threads), kOk) << m.reporter.text;
    EXPECT_EQ(m.interpreter->AllocateTensors(), kOk) << m.reporter.text;
    m.setInput(0, input);
    if (m.interpreter->inputs().size() > 1) m.setInput(1, addend);
    EXPECT_EQ(m.interpreter->Invoke(), kOk) << m.reporter.text;
    return m.output(0);
}

// Runs the chain model with its middle results handed out (nothing chained) and without, and
// compares the outputs.
void expectChainedBitsOfWholeRuns(int batches, int threads, bool pointwise_tail = false) {
    // The smallest middle result (a quarter of the pixels, 24 channels) half again as large as
    // the band budget.
    const int cols = 50;
    const int rows = static_cast<int>(kernels::bandBudgetBytes() * 3 / 2 / (std::size_t(cols) * 6 * sizeof(float)));
    ChainModel model{batches, rows, cols, pointwise_tail, true, {}};
    const auto input = wavyValues(std::size_t(batches) * rows * cols * model.inputChannels(), 7);
    const auto addend = wavyValues(std::size_t(batches) * rows * cols * 24, 8);
    LoadedModel whole, chained;
    const std::vector<float> expected = runModel(whole, model.write(true), threads, input, addend);
    const std::vector<float> actual = runModel(chained, model.write(false), threads, input, addend);
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(actual, expected);
    // The chained middle results live in the chain's row buffers, not in the arena.
    for (int middle : model.middles) EXPECT_EQ(chained.interpreter->tensor(middle)->data, nullptr) << middle;
}

}  // namespace

TEST(TfliteRowBands, ChainedWindowOperatorsGiveTheBitsOfWholeRuns) {
    for (int batches : {1, 2}) {
        SCOPED_TRACE(::testing::Message() << batches << " images");
        expectChainedBitsOfWholeRuns(batches, 1);
    }
}

// Chains whose later members read no overlapping rows cut the rows into several shares a thread.
TEST(TfliteRowBandsThreaded, EachThreadsShareOfTheRowsGivesTheBitsOfWholeRuns) {
    for (bool pointwise_tail : {false, true})
        for (int batches : {1, 2}) {
            SCOPED_TRACE(::testing::Message() << batches << " images" << (pointwise_tail ? ", pointwise tail" : ""));
            expectChainedBitsOfWholeRuns(batches, 1 + 2 * batches, pointwise_tail);
        }
}

// Middle results well within the band budget (24 rows, and 12 after the strided depthwise):
// chained on several threads only, where they give every thread at least four rows, with the
// same bits. A machine with fewer cores than a case's threads runs fewer: the case is left out.
TEST(TfliteRowBandsThreaded, SmallResultsAreChainedOnSeveralThreads) {
    const struct {
        int threads;
        std::vector<bool> chained;
    } cases[] = {{1, {false, false, false, false}},
                 {2, {true, true, true, true}},
                 {3, {true, true, true, true}},
                 {4, {true, true, true, false}}};
    for (const auto& c : cases) {
        if (c.threads > test_support::machineCores()) continue;
        SCOPED_TRACE(::testing::Message() << c.threads << " threads");
        ChainModel model{1, 24, 10, false, true, {}};
        const auto input = wavyValues(std::size_t(24) * 10 * 3, 7);
        const auto addend = wavyValues(std::size_t(24) * 10 * 24, 8);
        LoadedModel single, threaded;
        const std::vector<float> expected = runModel(single, model.write(false), 1, input, addend);
        const std::vector<float> actual = runModel(threaded, model.write(false), c.threads, input, addend);
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(actual, expected);
        ASSERT_EQ(model.middles.size(), c.chained.size());
        for (std::size_t i = 0; i < c.chained.size(); ++i)
            EXPECT_EQ(threaded.interpreter->tensor(model.middles[i])->data == nullptr, c.chained[i]) << "middle " << i;
    }
}

// A letterboxed input: its padding columns repeat one pixel in every row (on the left a value
// of its own in each row). The chain computes the first column of each run of columns whose
// windows read only padding and copies it along: the bits of whole runs, and the chain's output
// keeps its runs on both sides.
namespace {

void expectPaddingRunsGiveTheBitsOfWholeRuns(int threads) {
    constexpr int kCols = 50, kLeft = 20, kRight = 16;
    const int rows = static_cast<int>(kernels::bandBudgetBytes() * 3 / 2 / (std::size_t(kCols) * 6 * sizeof(float)));
    for (int batches : {1, 2}) {
        SCOPED_TRACE(::testing::Message() << batches << " images");
        ChainModel model{batches, rows, kCols, false, false, {}};
        std::vector<float> input = wavyValues(std::size_t(batches) * rows * kCols * 3, 7);
        for (std::size_t row = 0; row < std::size_t(batches) * rows; ++row)
            for (int x = 0; x < kCols; ++x)
                for (int c = 0; c < 3; ++c) {
                    float& v = input[(row * kCols + std::size_t(x)) * 3 + std::size_t(c)];
                    if (x < kLeft) v = 0.25f * static_cast<float>(c) - 0.001f * static_cast<float>(row);
                    if (x >= kCols - kRight) v = -0.5f + 0.125f * static_cast<float>(c);
                }
        LoadedModel whole, chained;
        const std::vector<float> expected = runModel(whole, model.write(true), threads, input, {});
        const std::vector<float> actual = runModel(chained, model.write(false), threads, input, {});
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(actual, expected);
        const Tensor& out = *chained.interpreter->tensor(model.out);
        EXPECT_FALSE(out.uniform_columns[0].empty());
        EXPECT_FALSE(out.uniform_columns[1].empty());
    }
}

}  // namespace

TEST(TfliteRowBands, PaddingColumnsOfTheInputGiveTheBitsOfWholeRuns) { expectPaddingRunsGiveTheBitsOfWholeRuns(1); }

TEST(TfliteRowBandsThreaded, EachThreadsShareOfThePaddedRowsGivesTheBitsOfWholeRuns) {
    expectPaddingRunsGiveTheBitsOfWholeRuns(3);
}
