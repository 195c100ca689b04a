/*
 * Runs whole models through ProcessingServer: each test writes a model file enciphered under a
 * test key, builds a server from a configuration naming it, and compares outputs or error text.
 * Some tests go through submit, where a client fills the request, hands over its input and turns
 * the raw output into results; others take the session from inferSession and drive batch size and
 * input layout themselves. The models come as engine networks, ONNX records and .tflite records,
 * which differ in whether they take a variable batch or offer room for interleaved input. The
 * expected values are small enough to work out by hand, mostly from a ReLU or a doubling.
 */
#include "inference/server/processing_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "cnn/labels.h"
#include "cnn/tflite/interpreter/builtin_codes.h"
#include "inference/server/statistics.h"
#include "network_writer/network_writer.h"
#include "models/model_key_table.h"
#include "models/model_keys.h"
#include "support/block_models.h"
#include "support/engine_error.h"
#include "support/tflite_model_writer.h"
#include "utils/rassert/error.h"

namespace {

using qel::data::context::v2::Context;
using qel::inference::ProcessingServer;
using qel::inference::Shapes;
namespace ts = test_support;

const std::string kKey(128, '\x5a');

using vultex_test::errorText;

// The length is taken from the key because the two must agree: a length of 127 beside the 128-byte
// key is refused in the table of cases below. The library folder lets models holding an ONNX
// record find the runtime in the build folder.
Context keyedConfig(const std::string& path, const std::string& key = kKey) {
    Context config;
    config["model_path"] = path;
    config["key_len"] = static_cast<long long>(key.size());
    config["key_data"] = key;
    config["ONNXRuntime"]["library_path"] = std::string(VULTEX_BINARY_DIR);
    return config;
}

std::unique_ptr<ProcessingServer> serverFor(const Context& config,
                                            qel::inference::ModelKeyProvider keys = nullptr) {
    // The last argument is the statistics collector, so servers made here record no timings.
    return std::make_unique<ProcessingServer>(config, nullptr, std::move(keys), false, nullptr);
}

// Copies the item's "values" into the request, returns it as the input, keeps the output.
class CopyClient : public qel::inference::Client {
public:
    void preprocessSingle(Context& item, Context& request) override {
        request["input"] = item.at("values").get<std::vector<float>>();
    }
    // Asks for the vector by reference: a copy would die with this expression and leave the
    // returned pointer dangling. The pointer is good only while the request lives and its "input"
    // is not replaced.
    void* getInputData(Context& request) override { return request.at("input").get<std::vector<float>&>().data(); }
    void postprocessSingle(qel::inference::ByteBuffer output, Context& item, Context& request,
                           std::int64_t batch_index) override {
        const auto& shapes = request.at("output_shapes").get<const Shapes&>();
        // The batch dimension is left out, so this counts the values of one entry: shape {1, 2, 1,
        // 2} gives 2 * 1 * 2 = 4. It needs a first output of four dimensions, and at() raises if
        // there are fewer than two.
        const auto count = static_cast<std::size_t>(shapes.at(0).at(1) * shapes[0].at(2) * shapes[0].at(3));
        const auto* values = reinterpret_cast<const float*>(output.get());
        // The values are copied into the item, so the result does not depend on how long the
        // output buffer lives.
        item["result"] = std::vector<float>(values, values + count);
        item["types"] = request.at("output_types").get<std::vector<std::int32_t>>();
        item["batch_index"] = static_cast<long long>(batch_index);
    }
};

TEST(ProcessingServer, ModelFilesAndKeys) {
    const std::string relu = ts::reluNetwork({2, 1, 2});
    struct Case {
        const char* name;
        std::string file;  // enciphered under kKey unless the configuration says otherwise
        // Edits the configuration after the model file has been written, so it can replace the
        // path or the key without touching the file; null leaves the configuration alone.
        std::function<void(Context&)> adjust;
        std::string error;  // empty: the server is made
    };
    const std::vector<Case> cases = {
        {"plain network", relu, nullptr, ""},
        {"framed with extra data", ts::framedModel(relu, "xyz"), nullptr, ""},
        {"missing file", "", [](Context& c) { c["model_path"] = std::string("/nonexistent/model.enc"); },
         "model file not found: /nonexistent/model.enc"},
        {"no model file named", "", [](Context& c) { c.erase("model_path"); },
         "model file not found: the configuration names none (\"model_path\")"},
        // A model read with another key is no network; the error names the file.
        {"wrong key", relu, [](Context& c) { c["key_data"] = std::string(128, '\x5b'); },
         "error code: 0x5e7d0a01. Reading /"},
        {"truncated file", relu.substr(0, relu.size() / 2), nullptr, "error code"},
        {"size past the end", ts::framedModel(relu, "", relu.size() + 1), nullptr, "0x6b1d0a08"},
        {"empty key", relu, [](Context& c) { c["key_len"] = 0ll; }, "0x6b1d0a05"},
        {"key of 257 bytes", relu,
         [](Context& c) {
             // Length and data are changed together, so the two agree and only the size of the key
             // can be the reason for the refusal.
             c["key_len"] = 257ll;
             c["key_data"] = std::string(257, 'k');
         },
         "0x6b1d0a05"},
        {"length not the key's", relu, [](Context& c) { c["key_len"] = 127ll; }, "0x6b1d0a05"},
        {"CUDA", relu, [](Context& c) { c["use_cuda"] = true; }, "0x6b1d0a07"},
        {"two inputs", ts::onnxReluNetwork({1, 2, 1, 2}, 2), nullptr, "Only single input models are supported!"},
        {"fixed batch 2", ts::onnxReluNetwork({2, 2, 1, 2}), nullptr, "invalid batch size!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases about a missing file still write one here; their adjustment then points the
        // configuration elsewhere or removes the path.
        Context config = keyedConfig(ts::writeModelFile(ts::enciphered(c.file, kKey)));
        if (c.adjust) c.adjust(config);
        // The server is destroyed as soon as it is made; only what its construction raised
        // matters, and an empty text stands for success.
        const std::string error = errorText([&] { serverFor(config); });
        if (c.error.empty())
            EXPECT_EQ(error, "");
        else
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }

    auto framed = serverFor(keyedConfig(ts::writeModelFile(ts::enciphered(ts::framedModel(relu, "xyz"), kKey))));
    ASSERT_EQ(framed->getExtraDataSize(), 3u);
    // The string is built from an explicit length because the extra data comes as a pointer and a
    // size, with no promise of a closing zero.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(framed->getExtraData()), 3), "xyz");
    // The network was written for {2, 1, 2}; the server reports it with a batch dimension of one
    // in front.
    EXPECT_EQ(framed->getInputShapes(), (Shapes{{1, 2, 1, 2}}));
    auto plain = serverFor(keyedConfig(ts::writeModelFile(ts::enciphered(relu, kKey))));
    EXPECT_EQ(plain->getExtraData(), nullptr);
    EXPECT_EQ(plain->getExtraDataSize(), 0u);
}

TEST(ProcessingServer, KeyFromTheTableByVersion) {
    const std::string table = ts::uniqueTempPath("keys");
    // The entry's name joins the model name, "_v" and the version: "test_block" with model_version
    // 2 looks for "test_block_v2".
    qel::models::writeModelKeyTable(table, {{"test_block_v2", kKey}});
    qel::models::setModelKeyTablePath(table);
    const std::string path = ts::writeModelFile(ts::enciphered(ts::reluNetwork({1, 1, 4}), kKey));
    // No key_len or key_data is given, so the key can only come from the provider.
    Context config;
    config["model_path"] = path;
    config["model_version"] = 2ll;
    EXPECT_EQ(errorText([&] { serverFor(config, qel::inference::tableKeyProvider("test_block")); }), "");
    // The table has no entry for version 3, so the same model file now fails for want of a key.
    config["model_version"] = 3ll;
    EXPECT_NE(errorText([&] { serverFor(config, qel::inference::tableKeyProvider("test_block")); }).find("0x6b1d0a01"),
              std::string::npos);
    // The table path is set outside any server, so it is changed again here to keep later tests in
    // this process from using this table.
    qel::models::setModelKeyTablePath("");
}

TEST(ProcessingServer, SubmitRunsTheChainInline) {
    auto statistics = std::make_shared<qel::inference::StatisticsCollector>();
    const std::string path = ts::writeModelFile(ts::enciphered(ts::reluNetwork({2, 1, 2}), kKey));
    ProcessingServer server(keyedConfig(path), nullptr, nullptr, false, statistics);
    CopyClient client;
    Context item;
    item["values"] = std::vector<float>{1, -2, 3, -4};
    auto future = server.submit(client, std::move(item));
    // The future itself may be absent, so it is tested before use; the assertion stops the test
    // rather than let get() run on nothing.
    ASSERT_TRUE(future && future->valid());
    // The item was moved into the server and comes back through the future with what
    // postprocessSingle added to it. A std::future gives its value once, so it is kept here.
    Context done = future->get();
    EXPECT_EQ(done.at("result").get<std::vector<float>>(), (std::vector<float>{1, 0, 3, 0}));
    EXPECT_EQ(done.at("types").get<std::vector<std::int32_t>>(), (std::vector<std::int32_t>{1}));
    EXPECT_EQ(done.at("batch_index").get<long long>(), 0);
    // One submit leaves one timing under each of the three labels.
    for (const char* label : {"preprocess", "inference", "postprocess"}) EXPECT_EQ(statistics->series(label).size(), 1u);

    // A client without an input fails cleanly and leaves the server ready.
    class NoInput : public CopyClient {
        // Only the input pointer is withheld; preprocessing still runs as in CopyClient.
        void* getInputData(Context&) override { return nullptr; }
    } none;
    // Passed below without a move, since the failing and the succeeding submit both use it.
    Context second;
    second["values"] = std::vector<float>{5, 6, 7, 8};
    // The error comes out of submit itself: get() is not called, so waiting for a future would be
    // too late to see it.
    EXPECT_NE(errorText([&] { server.submit(none, second); }).find("0x6b1d0a0a"), std::string::npos);
    EXPECT_EQ(server.submit(client, second)->get().at("result").get<std::vector<float>>(),
              (std::vector<float>{5, 6, 7, 8}));
}

TEST(ProcessingServer, OnnxSessionWithAVariableBatch) {
    const std::string path = ts::writeModelFile(ts::enciphered(ts::onnxReluNetwork({-1, 2, 1, 2}), kKey));
    auto server = serverFor(keyedConfig(path));
    // The -1 in the network's shape marks the batch as variable, and the session reports one flag
    // for each input.
    auto session = server->inferSession();
    EXPECT_EQ(session->dynamicBatchFlags(), std::vector<bool>{true});
    // There is only input 0, so input 1 is refused; so is a batch of zero. Both answer false
    // instead of raising.
    EXPECT_FALSE(session->setBatchSize(1, 3));
    EXPECT_FALSE(session->setBatchSize(0, 0));
    ASSERT_TRUE(session->setBatchSize(0, 3));
    // Three entries of 2 x 1 x 2 values make 12 floats, and infer takes only a pointer, so the
    // vector must match the batch size set above.
    std::vector<float> in(12);
    // The inputs run from -6 to 5, so the first seven outputs are 0 and the last five are 1 to 5.
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = float(i) - 6;
    auto out = session->infer({in.data()});
    // The output shape follows the batch size chosen, not the -1 of the file.
    EXPECT_EQ(session->outputShapes(), (Shapes{{3, 2, 1, 2}}));
    const auto* values = reinterpret_cast<const float*>(out.get());
    for (std::size_t i = 0; i < in.size(); ++i) EXPECT_EQ(values[i], std::max(0.0f, in[i])) << i;

    auto fixed = serverFor(keyedConfig(ts::writeModelFile(ts::enciphered(ts::reluNetwork({2, 1, 2}), kKey))));
    EXPECT_EQ(fixed->inferSession()->dynamicBatchFlags(), std::vector<bool>{false});
    // The engine's own layers work on one entry, so a larger batch is refused here.
    EXPECT_FALSE(fixed->inferSession()->setBatchSize(0, 2));
}

// An ONNX record of two outputs gives both, whole and in order, and takes one entry even when
// its input's batch may vary.
TEST(ProcessingServer, OnnxSessionOfTwoOutputs) {
    // Both a fixed and a variable batch must behave alike; the refusal of a batch of 2 below is
    // what shows it for -1.
    for (const std::int64_t batch : {1, -1}) {
        const std::string network = ts::onnxReluNetwork({batch, 2, 1, 2}, 1, 2);
        auto server = serverFor(keyedConfig(ts::writeModelFile(ts::enciphered(network, kKey))));
        auto session = server->inferSession();
        EXPECT_EQ(session->outputShapes(), (Shapes{{1, 2, 1, 2}, {1, 4}})) << batch;
        EXPECT_EQ(session->outputTypes().size(), 2u);
        EXPECT_FALSE(session->setBatchSize(0, 2));
        std::vector<float> in = {1, -2, 3, -4};
        const auto out = session->infer({in.data()});
        const auto* values = reinterpret_cast<const float*>(out.get());
        // The outputs lie one after the other in a single buffer: four values through the ReLU,
        // then the input's four values unchanged, in the {1, 4} shape.
        EXPECT_EQ(std::vector<float>(values, values + 8), (std::vector<float>{1, 0, 3, 0, 1, -2, 3, -4})) << batch;
        EXPECT_EQ(session->outputShapes().size(), 2u);
    }
}

// A network of .tflite records only (each doubling its one-channel 2 x 2 input) takes a variable
// batch and runs it an entry at a time; the same records followed by an engine layer take one
// entry.
TEST(ProcessingServer, TfliteChainsTakeAVariableBatch) {
    namespace nw = qel::tools::network_writer;
    namespace labels = qel::cnn::labels;
    qel::tflite::testing::ModelWriter w;
    // These tensors put the channel last, {1, rows, cols, channels}, while the module record below
    // gives the same data as {channels, rows, cols}.
    const int in = w.floatTensor("in", {1, 2, 2, 1}), out = w.floatTensor("out", {1, 2, 2, 1});
    w.op(qel::tflite::kMul, {in, w.floatConstant("two", {1}, {2.f})}, {out});
    const std::vector<char> doubling = w.finish({in}, {out});
    const nw::ModuleRecord record{labels::adapter_tflite, {1, 2, 2}, {1, 2, 2}, {}, {}, {}, doubling};
    const std::vector<unsigned char> key(kKey.begin(), kKey.end());
    const auto served = [&](std::vector<nw::ModuleRecord> children, std::vector<std::int32_t> output) {
        // networkBytes is given the key and its bytes go straight into the file, so they must not
        // be enciphered again. The output shape has to be that of the last child, hence the
        // parameter.
        const std::string bytes = nw::networkBytes({labels::sequential, {1, 2, 2}, output, {}, {}, children, {}}, key);
        return serverFor(keyedConfig(ts::writeModelFile(bytes)));
    };
    auto chain = served({record, record}, {1, 2, 2});
    auto session = chain->inferSession();
    EXPECT_EQ(session->dynamicBatchFlags(), std::vector<bool>{true});
    ASSERT_TRUE(session->setBatchSize(0, 2));
    // Two entries of four values; the second is the negative of the first, so running one entry
    // twice or swapping them would show.
    std::vector<float> values = {1, 2, 3, 4, -1, -2, -3, -4};
    const auto output = session->infer({values.data()});
    EXPECT_EQ(session->outputShapes(), (Shapes{{2, 1, 2, 2}}));
    const auto* result = reinterpret_cast<const float*>(output.get());
    // Two doublings in a row multiply by 4: the value -2 at index 5 becomes -8.
    for (std::size_t i = 0; i < values.size(); ++i) EXPECT_EQ(result[i], 4 * values[i]) << i;

    const nw::ModuleRecord flat{labels::view, {1, 2, 2}, {4, 1, 1}, {}, {}, {}, {}};
    // One engine layer after the record is enough to lose the variable batch, even though it only
    // reshapes.
    EXPECT_EQ(served({record, flat}, {4, 1, 1})->inferSession()->dynamicBatchFlags(), std::vector<bool>{false});
}

// A client giving its input interleaved (a pixel's channels together) gets the outputs of the
// same values given in planes, from the engine's network and from an ONNX record; the layout
// takes one entry of one (1, channels, rows, cols) input.
TEST(ProcessingServer, InterleavedInputReadsPixelsChannelsTogether) {
    // Two channels of 1 x 2 pixels: (1, -2) and (3, -4) interleaved; planes {1, 3} and {-2, -4}.
    const std::vector<float> interleaved = {1, -2, 3, -4};
    // The planes {1, 3} and {-2, -4} after the ReLU. Reading the input as planes by mistake would
    // give {1, 0, 3, 0} instead.
    const std::vector<float> planes_out = {1, 3, 0, 0};
    class InterleavedClient : public CopyClient {
        bool interleavedInput() const override { return true; }
    } client;
    Context item;
    item["values"] = interleaved;
    ProcessingServer engine(keyedConfig(ts::writeModelFile(ts::enciphered(ts::reluNetwork({2, 1, 2}), kKey))), nullptr,
                            nullptr, false, nullptr);
    EXPECT_EQ(engine.submit(client, item)->get().at("result").get<std::vector<float>>(), planes_out);

    auto onnx = serverFor(keyedConfig(ts::writeModelFile(ts::enciphered(ts::onnxReluNetwork({-1, 2, 1, 2}), kKey))));
    EXPECT_EQ(onnx->submit(client, item)->get().at("result").get<std::vector<float>>(), planes_out);

    auto session = onnx->inferSession();
    ASSERT_TRUE(session->setBatchSize(0, 2));
    std::vector<float> two(8, 1.f);
    // With a batch of 2 the call is refused for a good pointer and for null alike, so the buffer
    // of two full entries does not help.
    for (auto* input : {static_cast<void*>(two.data()), static_cast<void*>(nullptr)})
        EXPECT_NE(errorText([&] { session->inferInterleaved(input); }).find("0x5d0e3a74"), std::string::npos);
    ASSERT_TRUE(session->setBatchSize(0, 1));
    // This session takes a single entry, so here the null pointer alone causes the error.
    EXPECT_NE(errorText([&] { engine.inferSession()->inferInterleaved(nullptr); }).find("0x5d0e3a74"),
              std::string::npos);
}

// The engine's session offers its own room for an interleaved entry: an entry written there runs
// in place, one from elsewhere is still read from where it lies, and either gives its own outputs,
// also for a network whose front is a .tflite record (the room is its interpreter's own input);
// values given in planes after the room was handed out run as well. An ONNX record offers none.
TEST(ProcessingServer, InterleavedEntryInTheSessionsRoom) {
    namespace nw = qel::tools::network_writer;
    namespace labels = qel::cnn::labels;
    qel::tflite::testing::ModelWriter w;  // doubles a 1 x 2 image of two channels
    // One row, two columns and two channels, channel last, which is the interleaved order itself;
    // the record names the same image {2, 1, 2}.
    const int in = w.floatTensor("in", {1, 1, 2, 2}), out = w.floatTensor("out", {1, 1, 2, 2});
    w.op(qel::tflite::kMul, {in, w.floatConstant("two", {1}, {2.f})}, {out});
    const nw::ModuleRecord doubling{labels::adapter_tflite, {2, 1, 2}, {2, 1, 2}, {}, {}, {}, w.finish({in}, {out})};
    // The reshape is an engine layer behind the record, so the network is no longer made of
    // .tflite records only.
    const nw::ModuleRecord flat{labels::view, {2, 1, 2}, {4, 1, 1}, {}, {}, {}, {}};
    const std::string tflite_front =
        nw::networkBytes({labels::sequential, {2, 1, 2}, {4, 1, 1}, {}, {}, {doubling, flat}, {}},
                         std::vector<unsigned char>(kKey.begin(), kKey.end()));
    struct Case {
        const char* name;
        std::string model;
        // The outputs of an interleaved entry, and of the same values in planes.
        std::function<std::vector<float>(const std::vector<float>&)> interleaved, planar;
    };
    const std::vector<Case> cases = {
        {"engine layers", ts::enciphered(ts::reluNetwork({2, 1, 2}), kKey),
         [](const std::vector<float>& v) { return std::vector<float>{std::max(v[0], 0.f), std::max(v[2], 0.f), std::max(v[1], 0.f), std::max(v[3], 0.f)}; },
         [](const std::vector<float>& v) { return std::vector<float>{std::max(v[0], 0.f), std::max(v[1], 0.f), std::max(v[2], 0.f), std::max(v[3], 0.f)}; }},
        {"a .tflite front", tflite_front,
         [](const std::vector<float>& v) { return std::vector<float>{2 * v[0], 2 * v[2], 2 * v[1], 2 * v[3]}; },
         [](const std::vector<float>& v) { return std::vector<float>{2 * v[0], 2 * v[1], 2 * v[2], 2 * v[3]}; }},
    };
    // The signs are opposite at each position, so an output computed from the other entry cannot
    // pass: interleaved through the ReLU, the first gives {1, 3, 0, 0} and the second {0, 0, 6,
    // 8}.
    const std::vector<float> first = {1, -2, 3, -4}, second = {-5, 6, -7, 8};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The models in the table are already enciphered, one by ts::enciphered and the other by
        // networkBytes, so they are written as they are.
        auto engine = serverFor(keyedConfig(ts::writeModelFile(c.model)));
        auto session = engine->inferSession();
        const auto outputs = [](const qel::inference::ByteBuffer& out) {
            const auto* values = reinterpret_cast<const float*>(out.get());
            return std::vector<float>(values, values + 4);
        };
        float* room = session->interleavedEntry();
        ASSERT_NE(room, nullptr);
        std::copy(first.begin(), first.end(), room);
        EXPECT_EQ(outputs(session->inferInterleaved(room)), c.interleaved(first));
        // The room still holds the first entry at this point, so a session that ignored the
        // pointer would return the first entry's outputs.
        EXPECT_EQ(outputs(session->inferInterleaved(second.data())), c.interleaved(second));
        // The room is asked for again rather than reused, so the test does not rely on the earlier
        // pointer staying good after a run.
        room = session->interleavedEntry();
        std::copy(first.begin(), first.end(), room);
        EXPECT_EQ(outputs(session->inferInterleaved(room)), c.interleaved(first));
        std::vector<float> planes = second;
        // Given as planes, the second entry keeps its order: {0, 6, 0, 8} from the ReLU and {-10,
        // 12, -14, 16} from the doubling.
        EXPECT_EQ(outputs(session->infer({planes.data()})), c.planar(second));
    }

    auto onnx = serverFor(keyedConfig(ts::writeModelFile(ts::enciphered(ts::onnxReluNetwork({1, 2, 1, 2}), kKey))));
    EXPECT_EQ(onnx->inferSession()->interleavedEntry(), nullptr);
}

TEST(ProcessingServer, ScopedTimerWithoutCollector) {
    auto collector = std::make_shared<qel::inference::StatisticsCollector>();
    { qel::inference::ScopedTimer timer(collector, "step"); }
    { qel::inference::ScopedTimer timer(nullptr, "step"); }
    // A timer records when it is destroyed, so the braces above end both before this check. The
    // one without a collector adds nothing, which leaves a single entry.
    ASSERT_EQ(collector->series("step").size(), 1u);
    EXPECT_GE(collector->series("step")[0], 0.0);
}

}  // namespace
