/*
 * Builds small networks as trees of module records, turns them into file bytes, loads them and
 * checks results, buffer reuse, sharing between threads and the text of load errors. loadBytes
 * covers the path from bytes to module and run the path from input to output values. One network
 * with many layer types serves the cipher, workspace, thread and corruption tests, while small
 * trees pin down child order, concatenation, failures and the nesting limit. Values of a tensor
 * lie pixel by pixel with the channels of a pixel together, which the expected numbers rely on.
 */
#include "cnn/labels.h"
#include "inference/network/load_network.h"
#include "inference/network/module_factory.h"
#include "cnn/cnn_test_helpers.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

using namespace cnn_test;
using qel::cnn::Module;
using qel::cnn::RuntimeSettings;
using qel::cnn::Size;
using qel::cnn::Tensor;
using qel::cnn::Workspace;
namespace labels = qel::cnn::labels;
namespace nw = qel::tools::network_writer;

namespace {

// Shared by the three cases with a wrong start, root or end label, whose messages place it in
// parentheses after the failed condition.
const std::string kNotANetwork = "the data is no network of this engine: another file, or another model's key";

// Makes a container record without comparing its sizes with those of the children. The failure
// cases need that freedom to write trees that contradict themselves.
ModuleRecord sequential(std::vector<std::int32_t> in, std::vector<std::int32_t> out, std::vector<ModuleRecord> children) {
    ModuleRecord r = record(labels::sequential, std::move(in), std::move(out));
    r.children = std::move(children);
    return r;
}

// The children all read the same input, and their results are stacked by channel, so for a valid
// record the children's output channels add up to the channels of `out`.
ModuleRecord depthConcat(std::vector<std::int32_t> in, std::vector<std::int32_t> out, std::vector<ModuleRecord> children) {
    ModuleRecord r = record(labels::depth_concat, std::move(in), std::move(out));
    r.children = std::move(children);
    return r;
}

// An empty key takes the plain overload; otherwise the stream is opened with the key first. A load
// failure passes through as an exception, which tests catch with errorOf.
cv::Ptr<Module> loadBytes(const std::string& bytes, const std::vector<unsigned char>& key = {}) {
    std::istringstream in(bytes);
    if (key.empty()) return qel::cnn::loadNetwork(in, RuntimeSettings());
    qel::utils::binaryio::bifstream stream(in, key.size(), key.data());
    return qel::cnn::loadNetwork(stream, RuntimeSettings());
}

// Gives the raw bytes of the values in the machine's own order, four per value. The explicit
// length keeps zero bytes, which a plain C string would end at.
std::string ints(std::vector<std::int32_t> values) {
    return std::string(reinterpret_cast<const char*>(values.data()), values.size() * 4);
}

// A small network that exercises every own module type: {8, 6, 6} in, {6, 1, 1} out.
ModuleRecord everyLayerNetwork() {
    const auto v = [](std::vector<std::int32_t> s) { return s; };
    // Two branches of 8 channels make the 16 that depth_sum folds back to 8. The second branch is
    // itself a sequence, so the network also covers nested containers.
    ModuleRecord concat = depthConcat(
        {8, 6, 6}, {16, 6, 6},
        {record(labels::relu, {8, 6, 6}, {8, 6, 6}),
         sequential({8, 6, 6}, {8, 6, 6}, {record(labels::sigmoid, {8, 6, 6}, {8, 6, 6}),
                                           record(labels::copy, {8, 6, 6}, {8, 6, 6})})});
    // Each child's input size must equal the output size of the child before it. The 6 x 6 planes
    // shrink to 3 x 3 and 2 x 2, narrow keeps 4 channels, and view flattens 4 * 2 * 2 into 16
    // values. The grouped layer's 4 x 8 matrix maps 8 inputs to 4 outputs, so it serves two groups
    // to get from 16 to 8.
    return sequential(
        {8, 6, 6}, {6, 1, 1},
        {record(labels::spatial_batch_normalization, {8, 6, 6}, {8, 6, 6}, {},
                {{{8}, randomValues(8, 1)}, {{8}, randomValues(8, 2)}}),
         record(labels::prelu, {8, 6, 6}, {8, 6, 6}, {}, {{{8}, randomValues(8, 3)}}),
         concat,
         record(labels::depth_sum, {16, 6, 6}, {8, 6, 6}, {2}),
         record(labels::tanh, {8, 6, 6}, {8, 6, 6}),
         record(labels::spatial_max_pooling_padded, {8, 6, 6}, {8, 3, 3}, {1, 1, 3, 3, 2, 2}),
         record(labels::spatial_average_pooling, {8, 3, 3}, {8, 2, 2}, {2, 2, 1, 1}),
         record(labels::narrow, {8, 2, 2}, {4, 2, 2}, {4, 4}),
         record(labels::view, {4, 2, 2}, {16, 1, 1}),
         record(labels::mul_constant, {16, 1, 1}, {16, 1, 1}, {}, {{{1}, {0.5f}}}),
         record(labels::linear_grouped, v({16, 1, 1}), v({8, 1, 1}), {8, 4},
                {{{4, 8}, randomValues(32, 4)}, {{4}, randomValues(4, 5)}}),
         record(labels::l2_normalize_groups, {8, 1, 1}, {8, 1, 1}, {4}),
         record(labels::linear, {8, 1, 1}, {6, 1, 1}, {8, 6}, {{{6, 8}, randomValues(48, 6)}, {{6}, randomValues(6, 7)}}),
         record(labels::l2_normalize, {6, 1, 1}, {6, 1, 1})});
}

// Starts from an empty output tensor on each call, so no result depends on what an earlier run
// left in it. Without a workspace, forward receives null.
std::vector<float> run(const Module& network, const Tensor& input, Workspace* workspace = nullptr) {
    Tensor output;
    network.forward(input, output, workspace);
    return valuesOf(output);
}

}  // namespace

TEST(CnnNetwork, LoadsPlainAndEncipheredAlike) {
    const ModuleRecord root = everyLayerNetwork();
    const std::vector<unsigned char> key = {7, 1, 200, 33, 5};
    const auto plain = loadBytes(nw::networkBytes(root));
    const auto keyed = loadBytes(nw::networkBytes(root, key), key);
    // Shows that the key really alters the bytes; otherwise the equal hashes and outputs below
    // would prove nothing about the cipher.
    EXPECT_NE(nw::networkBytes(root), nw::networkBytes(root, key));
    EXPECT_EQ(plain->hash(), keyed->hash());
    EXPECT_EQ(plain->output_size(), (Size{6, 1, 1}));
    const Tensor input = randomTensor({8, 6, 6}, 42);
    const auto out = run(*plain, input);
    EXPECT_EQ(out, run(*keyed, input));
    float norm = 0;
    for (float v : out) norm += v * v;
    EXPECT_NEAR(norm, 1.f, 1e-5f);  // the network ends in an L2 normalisation
}

// Tracks the storage address of each pooled buffer, so a buffer that reallocates is noticed as
// well as one that is added or replaced.
TEST(CnnNetwork, WorkspaceRunsReuseTheSameBuffers) {
    const auto network = loadBytes(nw::networkBytes(everyLayerNetwork()));
    const Tensor input = randomTensor({8, 6, 6}, 1);
    Workspace workspace;
    Tensor output;
    network->forward(input, output, &workspace);
    const auto first = valuesOf(output);
    std::vector<const float*> pool;
    for (const auto& buffer : workspace.buffers) pool.push_back(buffer->data());
    for (int i = 0; i < 3; ++i) {
        network->forward(input, output, &workspace);
        std::vector<const float*> now;
        for (const auto& buffer : workspace.buffers) now.push_back(buffer->data());
        EXPECT_EQ(now, pool);  // no buffer was created or replaced
    }
    // Later runs start with buffers full of old values, so equal results show that no layer reads
    // leftovers. The line after it compares with a run that has no workspace at all.
    EXPECT_EQ(valuesOf(output), first);
    EXPECT_EQ(run(*network, input), first);
}

// One loaded network and one input are read by four threads, 20 runs each. What a run writes, its
// workspace and its output, belongs to the thread.
TEST(CnnNetworkThreaded, SharedNetworkRunsOnSeveralThreads) {
    const auto network = loadBytes(nw::networkBytes(everyLayerNetwork()));
    const Tensor input = randomTensor({8, 6, 6}, 3);
    const auto expected = run(*network, input);
    // Sized before the threads start, because each thread writes through a reference to its own
    // element; growing the vector later would move the elements.
    std::vector<std::vector<float>> results(4);
    std::vector<std::thread> threads;
    for (auto& result : results)
        threads.emplace_back([&] {
            Workspace workspace;
            for (int i = 0; i < 20; ++i) result = run(*network, input, &workspace);
        });
    // All threads must finish before the results are read, and destroying a thread that is still
    // joinable would end the program.
    for (auto& thread : threads) thread.join();
    for (const auto& result : results) EXPECT_EQ(result, expected);
}

TEST(CnnNetwork, SequentialRunsChildrenInOrder) {
    // One in-place child through forward: input untouched, result in the output.
    const auto relu = loadBytes(nw::networkBytes(sequential({4, 1, 2}, {4, 1, 2}, {record(labels::relu, {4, 1, 2}, {4, 1, 2})})));
    const Tensor input = tensorOf({4, 1, 2}, {-1, 2, -3, 4, -5, 6, -7, 8});
    EXPECT_EQ(run(*relu, input), (std::vector<float>{0, 2, 0, 4, 0, 6, 0, 8}));
    EXPECT_EQ(valuesOf(input), (std::vector<float>{-1, 2, -3, 4, -5, 6, -7, 8}));

    // Three out-of-place children: the last result lands in the caller's output.
    const auto views = loadBytes(nw::networkBytes(sequential(
        {2, 2, 2}, {8, 1, 1},
        {record(labels::view, {2, 2, 2}, {8, 1, 1}), record(labels::view, {8, 1, 1}, {2, 2, 2}),
         record(labels::view, {2, 2, 2}, {8, 1, 1})})));
    // The input interleaves two channels, 0 to 3 and 10 to 13. A view reads channel by channel, so
    // the first one yields 0, 1, 2, 3, 10, 11, 12, 13, the second restores the planes and the
    // third flattens them again.
    EXPECT_EQ(run(*views, tensorOf({2, 2, 2}, {0, 10, 1, 11, 2, 12, 3, 13})), (std::vector<float>{0, 1, 2, 3, 10, 11, 12, 13}));

    std::vector<std::vector<int>> shapes;
    // Only a sequence with a single child can take a new input size; this one has three.
    EXPECT_EQ(errorOf([&] { views->resize_input({2, 2, 2}, shapes, nullptr); }),
              "Assertion '_modules.size() == 1' failed, error code: 0x11c38060.");
}

// The copy branch keeps 5 x 5 while pooling gives 3 x 3, so the smaller result sits with a border
// of (5 - 3) / 2 = 1 pixel, filled with zeros.
TEST(CnnNetwork, DepthConcatCentresSmallerResults) {
    const auto network = loadBytes(nw::networkBytes(sequential(
        {4, 5, 5}, {8, 5, 5},
        {depthConcat({4, 5, 5}, {8, 5, 5},
                     {record(labels::copy, {4, 5, 5}, {4, 5, 5}),
                      record(labels::spatial_max_pooling, {4, 5, 5}, {4, 3, 3}, {3, 3, 1, 1})})})));
    const Tensor input = randomTensor({4, 5, 5}, 9);
    Tensor output;
    network->forward(input, output);
    const auto at = [](const Tensor& t, std::uint64_t c, std::uint64_t r, std::uint64_t k) {
        return t.data()[(r * t.size().cols + k) * t.size().channels + c];
    };
    for (std::uint64_t r = 0; r < 5; ++r)
        for (std::uint64_t k = 0; k < 5; ++k)
            for (std::uint64_t c = 0; c < 4; ++c) {
                EXPECT_EQ(at(output, c, r, k), at(input, c, r, k));
                // Pixel (r, k) of the output holds pooling cell (r - 1, k - 1), whose window
                // covers input rows r - 1 to r + 1 and the matching columns. For r = k = 1 that is
                // cell (0, 0) over rows and columns 0 to 2.
                const bool inside = r >= 1 && r <= 3 && k >= 1 && k <= 3;
                float expected = 0.f;
                if (inside) {
                    expected = -1e9f;
                    for (std::uint64_t a = r - 1; a <= r + 1; ++a)
                        for (std::uint64_t b = k - 1; b <= k + 1; ++b) expected = std::max(expected, at(input, c, a, b));
                }
                // Exact equality is right here, since a maximum passes on one of its inputs
                // without any rounding. Channels 4 to 7 belong to the pooling branch.
                EXPECT_EQ(at(output, 4 + c, r, k), expected);
            }
}

// Pairs broken files with the exact message of the check that must refuse them. Each file is sound
// up to its defect, so no earlier check gets in the way.
TEST(CnnNetwork, FactoryAndFrameFailures) {
    const ModuleRecord good = sequential({4, 1, 1}, {4, 1, 1}, {record(labels::relu, {4, 1, 1}, {4, 1, 1})});
    const std::string bytes = nw::networkBytes(good);
    // Puts the child into a root of size {4, 1, 1} on both sides, matching the declared sizes of
    // the children used with it, so the error comes from reading the child and not from the root.
    const auto with_child = [](ModuleRecord child) {
        return nw::networkBytes(sequential({4, 1, 1}, {4, 1, 1}, {std::move(child)}));
    };
    struct Case {
        std::string name;
        std::string bytes;
        std::string message;
    };
    // The first cases cut into the good file by position: bytes 0 to 3 are the start label, 4 to 7
    // the root's tag and the last four the end label. Removing the last four makes the read itself
    // fail, so that case reports the stream and not the label.
    const std::vector<Case> cases = {
        {"start label", ints({1}) + bytes.substr(4),
         "Assertion 'start_label == (int32_t) labels::network_start' failed (" + kNotANetwork + " ), error code: "
         "0x5e7d0a01."},
        {"root label", bytes.substr(0, 4) + ints({std::int32_t(labels::relu)}) + bytes.substr(8),
         "Assertion 'loadIntBin(stream) == (int32_t) labels::sequential' failed (" + kNotANetwork + " ), error code: "
         "0x5e7d0a02."},
        {"end label", bytes.substr(0, bytes.size() - 4) + ints({0}),
         "Assertion 'loadIntBin(stream) == (int32_t) labels::network_end' failed (" + kNotANetwork + " ), error code: "
         "0x5e7d0a03."},
        {"no end label", bytes.substr(0, bytes.size() - 4), "Assertion 'file.good()' failed, error code: 0x4f2b7e02."},
        {"unknown tag", with_child(record(0x12345678, {4, 1, 1}, {4, 1, 1})),
         "Error 'wrong cnn module label', error code: 0xd4b263ee."},
        {"gpu tag", with_child(record(labels::gpu_module, {4, 1, 1}, {4, 1, 1})),
         "Assertion 'false' failed (This Orvane build does not support running the model on GPU. Disable the "
         "`with_cuda` parameter in the configuration file or use the Orvane build with GPU support.), error code: "
         "0x78121b36."},
        {"empty sequence", nw::networkBytes(sequential({4, 1, 1}, {4, 1, 1}, {})),
         "Assertion 'count > 0' failed, error code: 0x00000000."},
        {"chain", nw::networkBytes(sequential({4, 1, 1}, {4, 1, 1}, {record(labels::relu, {4, 1, 1}, {4, 1, 1}),
                                                                    record(labels::relu, {8, 1, 1}, {8, 1, 1})})),
         "Assertion '_modules.empty() || module->input_size() == _modules.back()->output_size()' failed, error code: 0x00000000."},
        {"front", nw::networkBytes(sequential({8, 1, 1}, {4, 1, 1}, {record(labels::relu, {4, 1, 1}, {4, 1, 1})})),
         "Assertion '_modules.front()->input_size() == input_size()' failed, error code: 0x00000000."},
        {"concat channels", with_child(depthConcat({4, 1, 1}, {4, 1, 1}, {record(labels::relu, {4, 1, 1}, {4, 1, 1}),
                                                                          record(labels::relu, {4, 1, 1}, {4, 1, 1})})),
         "Assertion 'channels_sum == output_size().channels' failed, error code: 0x00000000."},
        {"concat input", with_child(depthConcat({4, 1, 1}, {4, 1, 1}, {record(labels::relu, {8, 1, 1}, {8, 1, 1})})),
         "Assertion 'module->input_size() == input_size()' failed, error code: 0x00000000."},
    };
    for (const Case& c : cases) EXPECT_EQ(errorOf([&] { loadBytes(c.bytes); }), c.message) << c.name;

    // Bytes after the end label are not read.
    EXPECT_EQ(errorOf([&] { loadBytes(bytes + "trailing"); }), "");
}

// Damaged input must end in the engine's own error or in a network that still works, never in a
// crash or another exception.
TEST(CnnNetwork, CorruptFilesFailCleanly) {
    const std::string bytes = nw::networkBytes(everyLayerNetwork());
    // Every truncation fails with the engine's error.
    for (std::size_t length = 0; length < bytes.size(); length += 3)
        EXPECT_NE(errorOf([&] { loadBytes(bytes.substr(0, length)); }), "") << "length " << length;
    // Every single int32 overwritten with an absurd value either fails cleanly or still loads.
    for (const std::int32_t absurd : {0, -1, -4, 0x7fffffff, std::int32_t(0x80000000), 0x10000}) {
        // Starts at 4 to leave the start label intact, as a change there would stop the load
        // before any other value is used. Steps of 4 bytes hit tags, sizes, counts and weights
        // alike.
        for (std::size_t at = 4; at + 4 <= bytes.size(); at += 4) {
            std::string corrupt = bytes;
            std::memcpy(&corrupt[at], &absurd, 4);
            try {
                const auto network = loadBytes(corrupt);
                Tensor output;
                // The damaged value may have been a size, and the prepared input fits only a
                // network that still takes {8, 6, 6}. Running it matters, as some bad values are
                // noticed only in forward.
                if (network->input_size() == Size{8, 6, 6}) network->forward(randomTensor({8, 6, 6}, 1), output);
            } catch (const qel::utils::rassert::Error&) {
            }
        }
    }
    // Deep nesting is refused before the stack runs out.
    std::string nested = ints({std::int32_t(labels::network_start)});
    // Each turn adds the header of a sequence: its tag, two size lists of {4, 1, 1} and a child
    // count of 1, so the next header is read as its child. That is 12 values or 48 bytes per
    // level, about 4.8 MB in all.
    for (int i = 0; i < 100000; ++i)
        nested += ints({std::int32_t(labels::sequential), std::int32_t(labels::torch_long_storage), 3, 4, 1, 1,
                        std::int32_t(labels::torch_long_storage), 3, 4, 1, 1, 1});
    EXPECT_NE(errorOf([&] { loadBytes(nested); }), "");
}

TEST(CnnNetwork, FileEntryPoint) {
    const std::string path = std::string(VULTEX_BINARY_DIR) + "/cnn_network_test.net";
    {
        // The inner block closes the file before it is loaded; without that, part of the bytes
        // could still sit in the stream's buffer.
        std::ofstream out(path, std::ios::binary);
        nw::writeNetwork(out, everyLayerNetwork());
    }
    const auto network = qel::cnn::loadNetwork(path, RuntimeSettings());
    EXPECT_EQ(network->input_size(), (Size{8, 6, 6}));
    std::remove(path.c_str());

    // The file has just been removed, so this load must fail. The checks search for the path and
    // the code instead of the whole text, since the path depends on the build directory.
    const std::string message = errorOf([&] { qel::cnn::loadNetwork(path, RuntimeSettings()); });
    EXPECT_NE(message.find(path), std::string::npos);
    EXPECT_NE(message.find("Error code: 0x23192bcf."), std::string::npos);
}

TEST(CnnNetwork, NestingLimitIsExactAndSurvivesFailures) {
    // `depth` module records nested inside the root: Sequentials around one ReLU.
    const auto nestedBytes = [](int depth) {
        ModuleRecord inner = record(labels::relu, {4, 1, 1}, {4, 1, 1});
        // Starts at 1 because the ReLU counts as a level: depth 64 means 63 sequences around it,
        // and the root comes on top.
        for (int i = 1; i < depth; ++i) inner = sequential({4, 1, 1}, {4, 1, 1}, {inner});
        return nw::networkBytes(sequential({4, 1, 1}, {4, 1, 1}, {inner}));
    };
    const std::string deepest = nestedBytes(64);
    const std::string too_deep = nestedBytes(65);
    // Alternates a refused load with one that uses the limit in full. If a refusal left the
    // nesting count raised by even one level, the next load of the 64 levels would fail.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(errorOf([&] { loadBytes(too_deep); }), "Assertion 'nesting < kMaxNesting' failed, error code: 0x2c7e91d5.");
        EXPECT_EQ(errorOf([&] { loadBytes(deepest); }), "") << "after " << i + 1 << " refused loads";
    }
}
