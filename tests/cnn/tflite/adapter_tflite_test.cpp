// The TensorFlow Lite adapter module: its record, output layouts, re-targeting and the
// workspace's interpreters cache.
#include "cnn/tflite/adapter_tflite.h"

#include "cnn/tflite/adapter_record.h"
#include "cnn/tflite/interpreter/builtin_codes.h"
#include "support/tflite_model_writer.h"
#include "cnn/workspace.h"
#include "utils/binaryio/binaryio.h"
#include "utils/rassert/error.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <sstream>
#include <thread>

using qel::cnn::AdapterTFLite;
using qel::cnn::ITFLiteInterpretersCache;
using qel::cnn::RuntimeSettings;
using qel::cnn::Size;
using qel::cnn::Workspace;
using CnnTensor = qel::cnn::Tensor;
namespace tflite_adapter_details = qel::cnn::tflite_adapter_details;
namespace tflite_common_details = qel::cnn::tflite_common_details;
using qel::tflite::testing::ModelWriter;
namespace fmt = qel::tflite::format;

namespace {

using tflite_test::adapterRecord;

// Writes the record into a string and parses it back through the binary reader, so a test takes
// the same constructor path as stored data would. The string and the stream die on return, so the
// adapter must have taken what it needs while being constructed. `tamper` goes on to adapterRecord
// and lets a test change an array of four int32 values; most callers leave it null.
std::unique_ptr<AdapterTFLite> adapter(const Size& in, const Size& out, const std::vector<char>& model,
                                       std::function<void(std::array<std::int32_t, 4>&)> tamper = nullptr) {
    std::istringstream bytes(adapterRecord(in, out, model, std::move(tamper)));
    qel::utils::binaryio::bifstream stream(bytes);
    return std::make_unique<AdapterTFLite>(stream, RuntimeSettings());
}

// Turns a failed assertion into its message so that tests can compare text; an empty string means
// that the action finished. Only the rassert Error is caught: another exception leaves this
// function, which is why the negative length in RecordChecks is tested with EXPECT_THROW instead.
std::string errorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const qel::utils::rassert::Error& e) {
        return e.what();
    }
    return "";
}

// A model from input [1, rows, cols, channels] to one output per op code (each a unary op on
// the input), or to `outputs` built by `build`.
std::vector<char> unaryModel(std::vector<int> input_shape, const std::vector<int>& codes) {
    ModelWriter w;
    const int in = w.floatTensor("in", input_shape);
    std::vector<int> outs;
    for (int code : codes) {
        // The name comes from the count so far, giving out0, out1 and so on; the output takes the
        // input's shape because the unary operators used here keep it.
        outs.push_back(w.floatTensor("out" + std::to_string(outs.size()), input_shape));
        w.op(code, {in}, {outs.back()});
    }
    return w.finish({in}, outs);
}

// A ramp start, start + 1, ... in storage order, so an expected value can be read off its index:
// with start -10, index 127 holds 117.
CnnTensor filled(const Size& size, float start) {
    CnnTensor t;
    t.resize(size);
    for (std::uint64_t i = 0; i < size.total(); ++i) t.data()[i] = start + float(i);
    return t;
}

TEST(TfliteAdapter, RecordChecks) {
    const auto model = unaryModel({1, 1, 1, 4}, {qel::tflite::kRelu});
    // Size is given as channels, rows, columns, while the model's shapes are [1, rows, columns,
    // channels]; {4, 1, 1} therefore goes with {1, 1, 1, 4}.
    const Size size{4, 1, 1};
    // Entry i is the code reported when value i of the tampered array is wrong, so the order here
    // must follow the order of that array.
    const std::uint32_t codes[] = {0xe1526d2e, 0xbacf1016, 0x3ab64359, 0x8c529849};
    for (int i = 0; i < 4; ++i) {
        // Flipping the lowest bit changes one value by one and leaves the other three intact, so
        // the code that comes back belongs to the check of that value alone.
        const std::string error = errorOf([&] { adapter(size, size, model, [i](auto& c) { c[i] ^= 1; }); });
        EXPECT_EQ(error, "Assertion failed, error code: " + qel::utils::rassert::formatCode(codes[i]) + ".");
    }
    EXPECT_NE(adapter(size, size, model)->hash(), 0);

    // Only the first 40 bytes of the model are kept. The message is compared by its beginning
    // (rfind at position 0), as what follows the parenthesis is not fixed here.
    std::vector<char> broken(model.begin(), model.begin() + 40);
    EXPECT_EQ(errorOf([&] { adapter(size, size, broken); }).rfind("Assertion failed (The model is not a valid flatbuffer model", 0), 0u);

    ModelWriter w;
    const int in = w.floatTensor("in", {1, 1, 1, 4}), out = w.floatTensor("out", {1, 1, 1, 4});
    // No implementation is registered for this operator. The error has to carry both its name, so
    // that a user can tell what the model needs, and the adapter's own code.
    w.customOp("Mystery", {in}, {out});
    const std::string error = errorOf([&] { adapter(size, size, w.finish({in}, {out})); });
    EXPECT_NE(error.find("custom operator 'Mystery'"), std::string::npos) << error;
    EXPECT_NE(error.find("error code: 0x7ba441d8."), std::string::npos) << error;

    std::string negative = adapterRecord(size, size, {});
    const std::int32_t minus = -1;
    // The bytes are changed after adapterRecord has built them, which the `adapter` helper offers
    // no way to do; hence the stream and the adapter are made by hand below.
    std::memcpy(negative.data() + 40, &minus, 4);
    std::istringstream bytes(negative);
    qel::utils::binaryio::bifstream stream(bytes);
    EXPECT_THROW(AdapterTFLite(stream, RuntimeSettings()), std::length_error);
}

TEST(TfliteAdapter, OutputLayouts) {
    Workspace workspace;
    {
        // One output whose value count equals the output's channels is copied without a header.
        // The ramp starts at -10, so index 5 holds -5 and RELU makes it 0, while index 127 keeps
        // 117.
        auto a = adapter({128, 1, 1}, {128, 1, 1}, unaryModel({1, 1, 1, 128}, {qel::tflite::kRelu}));
        CnnTensor out;
        a->forward(filled({128, 1, 1}, -10), out, &workspace);
        EXPECT_EQ(out.data()[5], 0.0f);
        EXPECT_EQ(out.data()[127], 117.0f);
    }
    // Two [1,1,1,n] outputs: the input (2 values) and the input padded to 3 values.
    ModelWriter w;
    const int in = w.floatTensor("in", {1, 1, 1, 2});
    const int relu = w.floatTensor("relu", {1, 1, 1, 2}), padded = w.floatTensor("padded", {1, 1, 1, 3});
    // One (before, after) pair per dimension. The last pair is 1, 0: a zero goes in front of the
    // channels, so {1, 2} becomes {0, 1, 2}.
    const int pads = w.intConstant("pads", {4, 2}, {0, 0, 0, 0, 0, 0, 1, 0});
    w.op(qel::tflite::kRelu, {in}, {relu});
    w.op(qel::tflite::kPad, {in, pads}, {padded});
    const auto two = w.finish({in}, {relu, padded});
    {
        // Two outputs lie one after the other with nothing in front: 2 + 3 = 5 values, the second
        // starting at index 2.
        auto a = adapter({2, 1, 1}, {5, 1, 1}, two);
        CnnTensor out;
        a->forward(filled({2, 1, 1}, 1), out, &workspace);
        EXPECT_EQ(std::vector<float>(out.data(), out.data() + 5), (std::vector<float>{1, 2, 0, 1, 2}));
    }
    // The outputs still hold 5 values, so a declared size of 6 must be refused rather than leave a
    // value unset.
    EXPECT_EQ(errorOf([&] {
                  CnnTensor out;
                  adapter({2, 1, 1}, {6, 1, 1}, two)->forward(filled({2, 1, 1}, 1), out, &workspace);
              }),
              "Assertion failed, error code: 0x3db4df1a.");
}

TEST(TfliteAdapter, MultiOutputHeaderAndResize) {
    // Three outputs of 10, 20 and 30 values: the input, and the input concatenated 2 and 3 times.
    ModelWriter w;
    const int in = w.floatTensor("in", {1, 1, 1, 10});
    const int o1 = w.floatTensor("o1", {1, 1, 1, 10}), o2 = w.floatTensor("o2", {1, 1, 1, 20}), o3 = w.floatTensor("o3", {1, 1, 1, 30});
    w.op(qel::tflite::kRelu, {in}, {o1});
    // Axis 3 is the channels, so the copies of the input follow one another inside the single
    // pixel.
    w.op(qel::tflite::kConcatenation, {in, in}, {o2}, fmt::BuiltinOptions::ConcatenationOptions,
         fmt::CreateConcatenationOptions(w.fbb(), 3).Union());
    w.op(qel::tflite::kConcatenation, {in, in, in}, {o3}, fmt::BuiltinOptions::ConcatenationOptions,
         fmt::CreateConcatenationOptions(w.fbb(), 3).Union());
    // Three outputs get a header of three values, one per output, before their own: 3 + 10 + 20 +
    // 30 = 63.
    auto a = adapter({10, 1, 1}, {63, 1, 1}, w.finish({in}, {o1, o2, o3}));
    Workspace workspace;
    std::vector<std::vector<int>> shapes;
    // The size is the one the model already has; the call still fills `shapes` and leaves the
    // output size at 63.
    a->resize_input({10, 1, 1}, shapes, &workspace);
    EXPECT_EQ(shapes, (std::vector<std::vector<int>>{{1, 1, 1, 10}, {1, 1, 1, 20}, {1, 1, 1, 30}}));
    EXPECT_EQ(a->output_size(), (Size{63, 1, 1}));
    CnnTensor out;
    a->forward(filled({10, 1, 1}, 0), out, &workspace);
    // The header holds the number of values of each output, stored as floats like the rest.
    EXPECT_EQ(std::vector<float>(out.data(), out.data() + 3), (std::vector<float>{10, 20, 30}));
    EXPECT_EQ(out.data()[3 + 9], 9.0f);
    // Value 10 of the second output begins the second copy of the input, so the ramp is back at 0;
    // value 29 of the third output ends its third copy, at 9.
    EXPECT_EQ(out.data()[13 + 10], 0.0f);  // second output starts at 13
    EXPECT_EQ(out.data()[33 + 29], 9.0f);  // third at 33

    // A fully convolutional three-output model follows the size of each image.
    auto b = adapter({1, 4, 4}, {51, 1, 1}, unaryModel({1, 4, 4, 1}, {qel::tflite::kRelu, qel::tflite::kRelu6, qel::tflite::kLogistic}));
    b->resize_input({1, 3, 5}, shapes, &workspace);
    EXPECT_EQ(shapes, (std::vector<std::vector<int>>(3, {1, 3, 5, 1})));
    EXPECT_EQ(b->output_size(), (Size{48, 1, 1}));
    // The ramp runs from -7 to 7 over 15 values. The RELU output starts at 3 and ends with 7; the
    // RELU6 output starts at 18 and ends with that 7 clamped to 6.
    b->forward(filled({1, 3, 5}, -7), out, &workspace);
    EXPECT_EQ(out.data()[0], 15.0f);
    EXPECT_EQ(out.data()[3 + 14], 7.0f);
    EXPECT_EQ(out.data()[18 + 14], 6.0f);
    // Another workspace's interpreter, made at the file's size, follows the adapter too.
    Workspace other;
    b->forward(filled({1, 3, 5}, -7), out, &other);
    EXPECT_EQ(out.data()[18 + 14], 6.0f);
    // Asking again for the size the interpreter was re-targeted to reports its current shapes,
    // not those it had when built.
    b->resize_input({1, 3, 5}, shapes, &workspace);
    EXPECT_EQ(shapes, (std::vector<std::vector<int>>(3, {1, 3, 5, 1})));
    EXPECT_EQ(b->output_size(), (Size{48, 1, 1}));
}

// Without exactly one input the model cannot be re-targeted, but asking for the size it has
// reports its stored shapes.
TEST(TfliteAdapter, ResizeAtTheSameSizeNeedsNoSingleInput) {
    ModelWriter w;
    const int x = w.floatTensor("x", {1, 1, 1, 4}), y = w.floatTensor("y", {1, 1, 1, 4});
    const int sum = w.floatTensor("sum", {1, 1, 1, 4});
    w.op(qel::tflite::kAdd, {x, y}, {sum});
    auto a = adapter({4, 1, 1}, {4, 1, 1}, w.finish({x, y}, {sum}));
    Workspace workspace;
    std::vector<std::vector<int>> shapes;
    EXPECT_EQ(errorOf([&] { a->resize_input({4, 1, 1}, shapes, &workspace); }), "");
    EXPECT_EQ(shapes, (std::vector<std::vector<int>>{{1, 1, 1, 4}}));
    // After resize_input the size counts one header value per output, also for a single output: 1
    // + 4 = 5, although the adapter was made with 4.
    EXPECT_EQ(a->output_size(), (Size{5, 1, 1}));
    // Eight channels differ from the stored four, so this call has to re-target the model and
    // meets the rule of exactly one input.
    EXPECT_EQ(errorOf([&] { a->resize_input({8, 1, 1}, shapes, &workspace); }),
              "Assertion failed, error code: 0x6ae56a37.");
}

TEST(TfliteAdapter, InputChecks) {
    auto a = adapter({4, 1, 1}, {4, 1, 1}, unaryModel({1, 1, 1, 4}, {qel::tflite::kRelu}));
    CnnTensor out;
    // A workspace is optional: forward also runs with a null one.
    EXPECT_EQ(errorOf([&] { a->forward(filled({4, 1, 1}, 0), out, nullptr); }), "");
    // {2, 2, 1} holds four values just like {4, 1, 1}, so the check must compare the sizes
    // themselves and not their totals. Going through a const reference selects a forward that can
    // be called on a const adapter, as the threaded test does.
    EXPECT_EQ(errorOf([&] { const_cast<const AdapterTFLite&>(*a).forward(filled({2, 2, 1}, 0), out, nullptr); }),
              "Assertion 'input.size() == _input_size' failed, error code: 0x00000000.");

    // The sizes agree per image; only the model's first dimension, the batch of 2, is at fault,
    // and it is the 2 in the message.
    auto batch2 = adapter({4, 1, 1}, {4, 1, 1}, unaryModel({2, 1, 1, 4}, {qel::tflite::kRelu}));
    EXPECT_EQ(errorOf([&] { batch2->forward(filled({4, 1, 1}, 0), out, nullptr); }),
              "Assertion failed (Need 1 channels. Get 2), error code: 0xbb2fa65d.");

    ModelWriter w;
    // Reshaping keeps the four values and changes only how they are divided, so the batch of 2 in
    // the output is what gets refused.
    const int in = w.floatTensor("in", {1, 1, 1, 4}), shape = w.intConstant("shape", {4}, {2, 1, 1, 2});
    const int reshaped = w.floatTensor("reshaped", {2, 1, 1, 2});
    w.op(qel::tflite::kReshape, {in, shape}, {reshaped});
    auto batched_output = adapter({4, 1, 1}, {4, 1, 1}, w.finish({in}, {reshaped}));
    EXPECT_EQ(errorOf([&] { batched_output->forward(filled({4, 1, 1}, 0), out, nullptr); }),
              "Assertion failed (Batch dimension must be 1), error code: 0x5de9a5b1.");
}

// A model whose one output is its twelve input values reshaped to `shape`.
std::vector<char> reshapedModel(const std::vector<int>& shape) {
    ModelWriter w;
    const int in = w.floatTensor("in", {1, 1, 1, 12});
    // The target shape is given twice, as the operator's constant operand and as the declared
    // shape of the output; its product must be 12 to match the input.
    const int dims = w.intConstant("shape", {int(shape.size())}, shape);
    const int out = w.floatTensor("out", shape);
    w.op(qel::tflite::kReshape, {in, dims}, {out});
    return w.finish({in}, {out});
}

// One output of rows of six ([1, N, 6]) or of values ([1, C]): copied as they stand, within the
// checks of each layout.
TEST(TfliteAdapter, RowsOfSixAndPlainValueOutputs) {
    struct Case {
        const char* layout;
        std::vector<int> shape;
        Size output;
        // Empty when forward must succeed and return the ramp 1 to 12 unchanged.
        std::string error;
    };
    // The failing cases each break one condition: 18 values wanted where the model gives 12, rows
    // of four, 12 values spread over two rows or two columns although the total fits, 11 channels
    // for 12 values, and five dimensions.
    const Case cases[] = {
        {"[1, 2, 6]", {1, 2, 6}, {12, 1, 1}, ""},
        {"[1, 2, 6], fewer values than the output", {1, 2, 6}, {18, 1, 1}, "Assertion failed, error code: 0x4e1b7c3a."},
        {"[1, 3, 4], rows not of six", {1, 3, 4}, {12, 1, 1}, "Assertion failed, error code: 0x8f771228."},
        {"[1, 12]", {1, 12}, {12, 1, 1}, ""},
        {"[1, 12] into rows", {1, 12}, {6, 2, 1}, "Assertion failed, error code: 0x37d4a514."},
        {"[1, 12] into columns", {1, 12}, {6, 1, 2}, "Assertion failed, error code: 0x3e54408a."},
        {"[1, 12] into other channels", {1, 12}, {11, 1, 1}, "Assertion failed, error code: 0xcf724696."},
        {"[1, 1, 1, 2, 6]", {1, 1, 1, 2, 6}, {12, 1, 1}, "Assertion failed, error code: 0x6bb870cb."},
    };
    for (const Case& c : cases) {
        auto a = adapter({12, 1, 1}, c.output, reshapedModel(c.shape));
        CnnTensor out;
        EXPECT_EQ(errorOf([&] { a->forward(filled({12, 1, 1}, 1), out, nullptr); }), c.error) << c.layout;
        if (c.error.empty()) {
            EXPECT_EQ(std::vector<float>(out.data(), out.data() + 12),
                      (std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}))
                << c.layout;
        }
    }
}

TEST(TfliteAdapter, InterpretersCache) {
    const auto model = unaryModel({1, 1, 1, 4}, {qel::tflite::kRelu});
    auto a = adapter({4, 1, 1}, {4, 1, 1}, model);
    // Same bytes and same sizes, but a separate object: the cache must tell adapters apart by
    // identity and not by content.
    auto twin = adapter({4, 1, 1}, {4, 1, 1}, model);
    Workspace workspace;
    CnnTensor out;
    a->forward(filled({4, 1, 1}, 0), out, &workspace);
    a->forward(filled({4, 1, 1}, 0), out, &workspace);
    // The workspace holds its cache through the interface, so the cast both reaches the entries
    // and proves that forward installed the adapter's own kind.
    auto* cache = dynamic_cast<tflite_adapter_details::TFLiteInterpretersCache*>(workspace.interpreters_cache.get());
    ASSERT_NE(cache, nullptr);
    // Two runs of one adapter leave one entry, so the second run used the interpreter made by the
    // first.
    EXPECT_EQ(cache->entries.size(), 1u);
    twin->forward(filled({4, 1, 1}, 0), out, &workspace);
    EXPECT_EQ(cache->entries.size(), 2u);
    EXPECT_NE(cache->entries[0].first, cache->entries[1].first);

    struct OtherCache : ITFLiteInterpretersCache {};
    Workspace foreign;
    // A cache of another type is already in place; the adapter must refuse it rather than replace
    // or misread it.
    foreign.interpreters_cache = std::make_shared<OtherCache>();
    EXPECT_EQ(errorOf([&] { a->forward(filled({4, 1, 1}, 0), out, &foreign); }), "Assertion failed, error code: 0x8dc5a149.");
}

TEST(TfliteAdapterThreaded, SeveralThreadsRunOneAdapter) {
    RuntimeSettings settings;
    settings.num_threads = 2;
    const auto model = unaryModel({1, 4, 4, 8}, {qel::tflite::kRelu, qel::tflite::kLogistic, qel::tflite::kRelu6});
    // Three outputs of 4 * 4 * 8 = 128 values and the header: 3 + 3 * 128 = 387.
    std::istringstream bytes(adapterRecord({8, 4, 4}, {387, 1, 1}, model));
    qel::utils::binaryio::bifstream stream(bytes);
    // A const adapter shared by the threads, so forward has to keep what changes during a run out
    // of the adapter.
    const AdapterTFLite a(stream, settings);
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            // One workspace per thread, so the threads share the adapter but no cached
            // interpreter.
            Workspace workspace;
            CnnTensor out;
            for (int run = 0; run < 20; ++run) {
                // The ramp's start, t - run, changes with thread and run (from -19 to 3), so
                // values left over from a previous run would show in the result.
                a.forward(filled({8, 4, 4}, float(t - run)), out, &workspace);
                // Checks the header's first count and the last RELU value, the ramp's start + 127.
                // A counter is used instead of an EXPECT in the threads, and it is read after the
                // joins.
                if (out.data()[0] != 128.0f || out.data()[3 + 127] != std::max(0.0f, float(t - run) + 127.0f)) ++wrong;
            }
        });
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(TfliteAdapter, QuietReporterJoinsMessages) {
    tflite_common_details::QuietErrorReporter reporter;
    // A message that comes out empty is dropped: only the second one appears below, with no
    // separator for the first.
    reporter.Report("%s", "");
    reporter.Report("node %d failed", 3);
    EXPECT_EQ(reporter.takeMessages(), "0x0b284276 : node 3 failed");
    // Taking the messages also clears them.
    EXPECT_EQ(reporter.takeMessages(), "");
}

}  // namespace
