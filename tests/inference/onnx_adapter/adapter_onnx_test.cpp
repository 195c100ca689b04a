/*
 * Builds adapter records in memory, constructs ONNX adapters from them and checks what comes out
 * of forward or which error is raised. The models are single-node graphs, mostly Relu, fed with
 * positive counting values, so an output value tells which input value it came from. Broken models
 * and settings are expected to fail during construction, while shape problems that only show with
 * real data fail in forward. Errors are compared by message text and code, so a changed wording or
 * code breaks these tests. The last test shares one adapter between threads.
 */
#include "inference/onnx_adapter/adapter_onnx.h"

#include "inference/onnx_adapter/onnx_test_models.h"
#include "utils/binaryio/binaryio.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

using onnx_test::errorOf;
using qel::cnn::AdapterONNX;
using qel::cnn::RuntimeSettings;
using qel::cnn::Size;
using qel::cnn::Tensor;

namespace {

// The record is read without a key. Both streams end with this function, so the adapter has to
// take all it needs from them while it is constructed.
AdapterONNX makeAdapter(const std::string& record, const RuntimeSettings& settings = {}) {
    std::istringstream in(record);
    qel::utils::binaryio::bifstream stream(in);
    return AdapterONNX(stream, settings);
}

// A Relu adapter over the 4-D model input [1, c, r, k] with the engine sizes given.
std::string reluRecord(const std::vector<std::int32_t>& sizes, const std::vector<std::int64_t>& dims) {
    // A Relu keeps the shape, so the same sizes and dimensions serve for input and output.
    return onnx_test::adapterRecord(sizes, sizes, onnx_test::singleNodeModel("Relu", dims, dims));
}

// Index i holds i + 1, so the values are distinct and positive: Relu passes them unchanged and any
// reordering is visible. They are whole numbers small enough for a float to hold exactly.
Tensor countingTensor(const Size& size) {
    Tensor t;
    t.resize(size);
    for (std::uint64_t i = 0; i < size.total(); ++i) t.data()[i] = float(i + 1);
    return t;
}

// The message of an assertion without a text of its own. It ends with the period, so it can be
// compared both as a prefix and as the full message.
std::string failure(const std::string& code) { return "Assertion failed, error code: " + code + "."; }

}  // namespace

// The value count decides, not the shape: 3 * 112 * 112 and 1 * 192 * 196 are both 37632, while 3
// * 64 * 64 is 12288 and keeps its order.
TEST(AdapterONNX, PlanarOrderOnlyForInputsOf37632Values) {
    struct Case {
        std::vector<std::int32_t> sizes;
        bool planar;
    };
    // With one channel both orders are the same, so the second case only shows that the reordering
    // does no harm there. The first case is the one that proves values move.
    for (const Case& c : {Case{{3, 112, 112}, true}, Case{{1, 192, 196}, true}, Case{{3, 64, 64}, false}}) {
        const Size size{std::uint64_t(c.sizes[0]), std::uint64_t(c.sizes[1]), std::uint64_t(c.sizes[2])};
        AdapterONNX adapter = makeAdapter(reluRecord(c.sizes, {1, c.sizes[0], c.sizes[1], c.sizes[2]}));
        const Tensor input = countingTensor(size);
        Tensor output;
        adapter.forward(input, output);
        ASSERT_TRUE(output.size() == size);
        const std::uint64_t pixels = size.rows * size.cols;
        // For {3, 112, 112} there are 12544 pixels, so output index 12545 is channel 1 of pixel 1
        // and must hold input index 1 * 3 + 1 = 4.
        for (std::uint64_t i = 0; i < size.total(); ++i) {
            // Planar: output index c * pixels + p holds the interleaved value p * channels + c.
            const std::uint64_t source = c.planar ? (i % pixels) * size.channels + i / pixels : i;
            ASSERT_EQ(output.data()[i], input.data()[source]) << c.sizes[0] << " index " << i;
        }
    }
}

// The model's batch dimension is dynamic, yet the input carries no batch, so the run only works if
// the adapter fills in one.
TEST(AdapterONNX, DynamicBatchRunsAsOneAndTheHashFollowsTheModel) {
    const std::string model = onnx_test::singleNodeModel("Relu", {-1, 2, 3, 4}, {-1, 2, 3, 4});
    AdapterONNX adapter = makeAdapter(onnx_test::adapterRecord({2, 3, 4}, {2, 3, 4}, model));
    Tensor input = countingTensor({2, 3, 4});
    // Replaces the 6 at this index. The zero in the output proves that the Relu ran, and the
    // untouched neighbour still holds 7.
    input.data()[5] = -7.0f;
    Tensor output;
    adapter.forward(input, output);
    EXPECT_EQ(output.data()[5], 0.0f);
    EXPECT_EQ(output.data()[6], 7.0f);

    // A second adapter built from the same record must hash alike, so the hash may not depend on
    // the instance. The Sigmoid model has the same shapes, so only its operator can make the hash
    // differ.
    EXPECT_EQ(makeAdapter(onnx_test::adapterRecord({2, 3, 4}, {2, 3, 4}, model)).hash(), adapter.hash());
    const std::string sigmoid = onnx_test::singleNodeModel("Sigmoid", {-1, 2, 3, 4}, {-1, 2, 3, 4});
    EXPECT_NE(makeAdapter(onnx_test::adapterRecord({2, 3, 4}, {2, 3, 4}, sigmoid)).hash(), adapter.hash());
}

TEST(AdapterONNX, ConstructionRefusesModelsAndOptionsItCannotRun) {
    RuntimeSettings cuda;
    cuda.use_cuda = true;
    // Copied from the settings above, so CUDA is requested here as well and only the way of
    // enabling it differs.
    RuntimeSettings cuda_legacy = cuda;
    cuda_legacy.use_legacy = true;
    RuntimeSettings parallel_bad;
    parallel_bad.execution_mode = 1;
    // The negative count matters because execution mode 1 is set with it; the next test passes the
    // same count in mode 0 and builds.
    parallel_bad.inter_op_num_threads = -5;
    const std::string relu = onnx_test::singleNodeModel("Relu", {1, 2, 2, 2}, {1, 2, 2, 2});
    struct Case {
        const char* name;
        std::string record;
        RuntimeSettings settings;
        std::string expected;  // prefix of the message
        std::string code = "";
    };
    // Each record or setting departs from a working one in a single point. The last case announces
    // 100 bytes more than the record holds, which the stream's own limit check reports.
    const Case cases[] = {
        {"three input dimensions",
         onnx_test::adapterRecord({2, 2, 2}, {2, 2, 2}, onnx_test::singleNodeModel("Relu", {2, 2, 2}, {2, 2, 2})), {},
         failure("0xa5c5e00b")},
        {"integer input",
         onnx_test::adapterRecord({2, 2, 2}, {2, 2, 2},
                                  onnx_test::singleNodeModel("Cast", {1, 2, 2, 2}, {1, 2, 2, 2}, onnx::TensorProto::INT32)),
         {}, failure("0xa5c5e00c")},
        {"model input of another size", onnx_test::adapterRecord({2, 2, 3}, {2, 2, 2}, relu), {}, failure("0x6a0e39d2")},
        {"bytes that are no model", onnx_test::adapterRecord({2, 2, 2}, {2, 2, 2}, "not a model"), {},
         "Assertion failed (model bytes are not a valid ONNX model), error code: 0xaade2e30."},
        {"CUDA", onnx_test::adapterRecord({2, 2, 2}, {2, 2, 2}, relu), cuda, "Assertion failed (CUDA is not available",
         "), error code: 0xaade2e30."},
        {"CUDA through the legacy export", onnx_test::adapterRecord({2, 2, 2}, {2, 2, 2}, relu), cuda_legacy,
         "Assertion failed (", "OrtSessionOptionsAppendExecutionProvider_CUDA), error code: 0x9384aad1."},
        {"negative inter-operator threads in parallel mode", onnx_test::adapterRecord({2, 2, 2}, {2, 2, 2}, relu),
         parallel_bad, "Assertion failed (thread count must not be negative), error code: 0xaade2e30."},
        {"model shorter than announced", onnx_test::adapterRecord({2, 2, 2}, {2, 2, 2}, relu, int(relu.size()) + 100), {},
         "Assertion 'bytes <= limit' failed"},
    };
    for (const Case& c : cases) {
        const std::string message = errorOf([&] { makeAdapter(c.record, c.settings); });
        // The message has to begin with the expected text, while the code may stand anywhere. This
        // leaves room for text in between that the test does not pin down.
        EXPECT_EQ(message.rfind(c.expected, 0), 0u) << c.name << ": " << message;
        EXPECT_NE(message.find(c.code), std::string::npos) << c.name << ": " << message;
    }
    // A negative length raises std::length_error, which errorOf does not catch, so this case needs
    // its own handler.
    try {
        makeAdapter(onnx_test::adapterRecord({2, 2, 2}, {2, 2, 2}, relu, -1));
        FAIL() << "negative model length accepted";
    } catch (const std::length_error& e) {
        EXPECT_STREQ(e.what(), "vector");
    }
}

TEST(AdapterONNX, SettingsWithoutEffectOrBoundedStillBuild) {
    RuntimeSettings settings;
    settings.num_threads = 2147483647;  // what a text value reads as
    settings.execution_mode = 0;
    settings.inter_op_num_threads = -5;  // not used in sequential mode
    AdapterONNX adapter = makeAdapter(reluRecord({2, 2, 2}, {1, 2, 2, 2}), settings);
    Tensor output;
    adapter.forward(countingTensor({2, 2, 2}), output);
    // The last of the eight counting values passes the Relu unchanged.
    EXPECT_EQ(output.data()[7], 8.0f);
}

TEST(AdapterONNX, RunFailuresCarryTheRuntimeTextOrTheirOwnCode) {
    // A dynamic row count reaches the runtime as -1, which it refuses.
    AdapterONNX dynamic_rows = makeAdapter(
        onnx_test::adapterRecord({1, 2, 4}, {1, 2, 4}, onnx_test::singleNodeModel("Relu", {1, 1, -1, 4}, {1, 1, -1, 4})));
    Tensor output;
    EXPECT_EQ(errorOf([&] { dynamic_rows.forward(countingTensor({1, 2, 4}), output); }),
              "Assertion failed (negative tensor dimension), error code: 0xaade2e30.");
    // A model output larger than the module's output is never copied past the tensor.
    AdapterONNX too_small = makeAdapter(onnx_test::adapterRecord({2, 2, 2}, {1, 1, 5},
                                                                 onnx_test::singleNodeModel("Relu", {1, 2, 2, 2}, {1, 2, 2, 2})));
    EXPECT_EQ(errorOf([&] { too_small.forward(countingTensor({2, 2, 2}), output); }), failure("0x1f7b6c05"));
    std::vector<std::vector<int>> shapes;
    EXPECT_NE(errorOf([&] { too_small.resize_input({2, 2, 2}, shapes, nullptr); }).find("0xea7faae0"), std::string::npos);
}

// All threads call forward on one const adapter, and each must get the result of a run made alone.
// The input has the size that is also reordered, so that step is covered too.
TEST(AdapterONNXThreaded, ConcurrentForwardsQueueOnTheRunLock) {
    const AdapterONNX adapter = makeAdapter(reluRecord({3, 112, 112}, {1, 3, 112, 112}));
    const Tensor input = countingTensor({3, 112, 112});
    Tensor expected;
    // Computed before any thread starts, so the reference comes from an undisturbed run.
    adapter.forward(input, expected);
    // Sized up front: the threads hold references to these elements, and a growing vector would
    // move them.
    std::vector<Tensor> outputs(4);
    std::vector<std::thread> threads;
    // The loop variable is itself a reference, so capturing it binds the thread to its own vector
    // element and stays valid after the iteration ends.
    for (auto& output : outputs) threads.emplace_back([&] {
        qel::cnn::Workspace workspace;
        for (int i = 0; i < 3; ++i) adapter.forward(input, output, &workspace);
    });
    // The outputs may only be read once all threads have finished. Each then holds the result of
    // its thread's third run.
    for (auto& thread : threads) thread.join();
    for (const auto& output : outputs)
        ASSERT_TRUE(std::equal(output.data(), output.data() + expected.size().total(), expected.data()));
}
