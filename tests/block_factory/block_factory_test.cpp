/*
 * Builds blocks through ProcessingBlock from small configurations and checks which defaults are
 * filled in, which configurations are refused, and how errors and concurrent runs come back to the
 * caller. The rows under test are registered by testRoot(), which also lays out a temporary tree
 * of model files, so a test must call it before it makes a block. configOf() and nestedCascades()
 * supply the configurations, and errorText() turns a thrown error into text, empty when nothing
 * was thrown. The "blocking" row takes its behaviour from the global gBlockingAction, which the
 * threaded test sets before its first run and empties at its end.
 */
#include "block_factory/block_factory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>

#include "modules/legacy_inference_module.h"
#include "block_factory/block_registry.h"
#include "support/block_models.h"
#include "support/engine_error.h"
#include "utils/rassert/error.h"

namespace {

using murn::vultex::zqu::BlockRow;
using murn::vultex::zqu::ModelLayout;
using qel::data::context::v2::Context;
namespace ts = test_support;
namespace fs = std::filesystem;

using vultex_test::errorText;

// Runs a caller-given action; the block of the tests' rows.
class ActionBlock : public qel::modules::ProcessingBlock {
public:
    // A null action is allowed and makes process() do nothing, which is enough for rows whose
    // tests look at the configuration alone.
    explicit ActionBlock(std::function<void(Context&)> action) : _action(std::move(action)) {}
    void process(Context& context) override {
        if (_action) _action(context);
    }

private:
    std::function<void(Context&)> _action;
};

// A legacy block over the ReLU network of its configuration: "value" in, "result" out.
class ReluBlock : public qel::modules::LegacyInferenceModule<ReluBlock> {
public:
    explicit ReluBlock(const Context& config) : LegacyInferenceModule(config) {}
    static qel::inference::ModelKeyProvider modelKeyProvider() { return qel::inference::tableKeyProvider("test_relu"); }
    // Puts one float in a fresh buffer as the input of the first entry of "objects@input". The
    // Context holds numbers as double, so the value is narrowed here and widened again in
    // postprocess().
    void preprocess(Context& run) override {
        auto bytes = qel::inference::allocateBytes(sizeof(float));
        *reinterpret_cast<float*>(bytes.get()) = static_cast<float>(run.at("value").get<double>());
        run["objects@input"][0]["input_ptr"] = bytes;
    }
    // Reads the first float of the output only, so the network must give at least one value.
    void postprocess(qel::inference::ByteBuffer output, Context& run) override {
        run["result"] = static_cast<double>(*reinterpret_cast<const float*>(output.get()));
    }
};

// The factory lambda of the "blocking" row captures nothing and reads this pointer on each run, so
// a test can change the action after the row is registered. The function starts empty, and calling
// an empty std::function throws std::bad_function_call, so it must be set before such a block
// runs.
std::function<void(Context&)>* gBlockingAction = new std::function<void(Context&)>();

// Enciphers the relu model in testRoot() and is given again as "key_data" by the test that runs
// it; the two must stay the same.
const std::string kKey(64, '\x33');

// An installation tree with the model files of the tests' rows, the rows registered once.
const std::string& testRoot() {
    // A function-local static runs its initialiser once, on the first call, so the rows are added
    // a single time however many tests ask for the root. The function returns the same path each
    // time.
    static const std::string root = [] {
        const std::string dir = ts::uniqueTempPath("install");
        const std::string units = dir + "/share/processing_block/test_unit/";
        // "dir/1" stays an empty directory: its row has the Directory layout, and the test expects
        // the path of the directory itself, with a closing slash.
        for (const char* sub : {"file", "dir/1", "parts/3", "relu", "throwing", "blocking"}) fs::create_directories(units + sub);
        // The "file" row lists versions 2 and 1 but only 2.enc is written, which gives the
        // "missing model file" case its failure. These files hold plain text, not a network, so
        // their blocks must never try to load them.
        for (const char* file : {"file/2.enc", "parts/3/part1.enc", "parts/3/part2.enc", "throwing/1.enc", "blocking/1.enc"})
            std::ofstream(units + file) << "model";
        // The one real network of the tree, since ReluBlock does run its model.
        ts::writeModelFile(ts::enciphered(ts::reluNetwork({1, 1, 1}), kKey), units + "relu/1.enc");
        // Ignores the configuration and makes a block without an action.
        const auto keep = [](const Context&) { return std::make_unique<ActionBlock>(nullptr); };
        const auto add = [](BlockRow row) { murn::vultex::zqu::addBlockRowForTesting(std::move(row)); };
        // The order of the versions matters: the first listed is the default, so a configuration
        // without "version" gets 2, not 1. This row is also the first registered for TEST_UNIT,
        // which makes "file" the default modification.
        add({"TEST_UNIT", "file", {2, 1}, ModelLayout::File, 0,
             [](Context& config) {
                 // Fills the threshold only where the caller left it out; a caller's 0.9 has to
                 // survive completion.
                 if (!config.contains("confidence_threshold")) config["confidence_threshold"] = 0.5;
             },
             keep});
        add({"TEST_UNIT", "dir", {1}, ModelLayout::Directory, 0, nullptr, keep});
        // The 2 is the number of part files, which become "model_path_part_1" and
        // "model_path_part_2".
        add({"TEST_UNIT", "parts", {3}, ModelLayout::Parts, 2, nullptr, keep});
        add({"TEST_UNIT", "relu", {1}, ModelLayout::File, 0, nullptr,
             [](const Context& config) { return std::make_unique<ReluBlock>(config); }});
        add({"TEST_UNIT", "throwing", {1}, ModelLayout::File, 0, nullptr, [](const Context&) {
                 return std::make_unique<ActionBlock>([](Context& c) {
                     // The Context of the run picks the kind of failure, so one block serves both
                     // halves of the BlockErrors test.
                     if (c.contains("engine")) QEL_ERROR(0x1234abcd, "engine failure");
                     throw std::logic_error("block failure");
                 });
             }});
        add({"TEST_UNIT", "blocking", {1}, ModelLayout::File, 0, nullptr, [](const Context&) {
                 return std::make_unique<ActionBlock>([](Context& c) { (*gBlockingAction)(c); });
             }});
        return dir;
    }();
    return root;
}

// An empty modification or a None version leaves its key out altogether, which is how a test asks
// for the factory's defaults.
Context configOf(const std::string& modification, Context version = Context()) {
    Context config;
    config["unit_type"] = std::string("TEST_UNIT");
    if (!modification.empty()) config["modification"] = modification;
    if (!version.isNone()) config["version"] = version;
    return config;
}

TEST(BlockFactory, RegistryAndCompletedConfigurations) {
    const std::string& root = testRoot();
    const std::string units = root + "/share/processing_block/test_unit/";
    struct Case {
        const char* name;
        Context config;
        std::string error;  // empty: made; else a text the error holds
        std::vector<std::pair<std::string, std::string>> texts;  // completed text keys
        long long model_version;
    };
    // The key "@sdk_path" must win over the root passed to the constructor: the error has to name
    // a path under /nonexistent although `root` holds the file.
    Context other_root = configOf("file");
    other_root["@sdk_path"] = std::string("/nonexistent");
    Context named = configOf("file", Context(2ll));
    named["template_extractor_method"] = std::string("mine");
    named["confidence_threshold"] = 0.9;
    Context unknown_unit = configOf("file");
    unknown_unit["unit_type"] = std::string("NO_SUCH_UNIT");
    const std::vector<Case> cases = {
        {"unknown unit", unknown_unit, "0x836504b1", {}, 0},
        {"unknown modification", configOf("nope"), "0x836504b2", {}, 0},
        {"unknown version", configOf("file", Context(7ll)), "0x836504b3", {}, 0},
        {"missing model file", configOf("file", Context(1ll)), "0x836504b4", {}, 0},
        {"root from @sdk_path", other_root, "/nonexistent/share/processing_block/test_unit/file/2.enc", {}, 0},
        {"first version by default", configOf("file"), "",
         {{"model_path", units + "file/2.enc"}, {"template_extractor_method", "file_2"}}, 2},
        {"version as a double", configOf("file", Context(2.0)), "", {{"model_path", units + "file/2.enc"}}, 2},
        {"caller's keys kept", named, "", {{"template_extractor_method", "mine"}}, 2},
        {"first modification by default", configOf(""), "", {{"modification", "file"}}, 2},
        {"model directory", configOf("dir"), "", {{"model_path", units + "dir/1/"}}, 1},
        {"model parts", configOf("parts"), "",
         {{"model_path_part_1", units + "parts/3/part1.enc"}, {"model_path_part_2", units + "parts/3/part2.enc"}}, 3},
    };
    // A case with an error text ends at the continue, as there is no block to look at. For the
    // others the ASSERT stops the test on an unexpected error, before the null block would be
    // dereferenced.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<murn::vultex::zqu::ProcessingBlock> block;
        const std::string error = errorText([&] { block = std::make_unique<murn::vultex::zqu::ProcessingBlock>(c.config, root); });
        if (!c.error.empty()) {
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
            continue;
        }
        ASSERT_EQ(error, "");
        const Context& done = block->completedConfig();
        for (const auto& [key, text] : c.texts) EXPECT_EQ(done.at(key).get<std::string>(), text) << key;
        EXPECT_EQ(done.at("model_version").get<long long>(), c.model_version);
    }
    // The row's own default only where the caller gave none.
    EXPECT_EQ(murn::vultex::zqu::ProcessingBlock(configOf("file"), root).completedConfig().at("confidence_threshold").get<double>(), 0.5);
    EXPECT_EQ(murn::vultex::zqu::ProcessingBlock(named, root).completedConfig().at("confidence_threshold").get<double>(), 0.9);
}

// A face detector "cascade" of `cascades` cascades, each the only entry of the one around it; the
// innermost runs no detector.
Context nestedCascades(int cascades) {
    // Builds from the inside out: the loop wraps what exists so far cascades - 1 times, so 1 gives
    // the bare innermost entry and 3 gives two wrappers around it. The moves hand the nest over at
    // each step, where a copy would walk the whole depth again. Only the outermost level gets
    // "unit_type", set after the loop.
    Context config;
    config["face_detectors"] = Context::createArray();
    config["modification"] = std::string("cascade");
    for (int i = 1; i < cascades; ++i) {
        Context outer;
        outer["face_detectors"].push_back(std::move(config));
        outer["modification"] = std::string("cascade");
        config = std::move(outer);
    }
    config["unit_type"] = std::string("FACE_DETECTOR");
    return config;
}

TEST(BlockFactory, CascadesNestToALimit) {
    using murn::vultex::zqu::kMaxNestedBlocks;
    EXPECT_EQ(errorText([] { murn::vultex::zqu::ProcessingBlock(nestedCascades(kMaxNestedBlocks), testRoot()); }), "");
    // One level above the limit checks the boundary, and 100000 checks that a very deep nest ends
    // in the same error. The text expected below spells out 8, so a change of kMaxNestedBlocks
    // needs a change there too.
    for (const int cascades : {kMaxNestedBlocks + 1, 100000}) {
        SCOPED_TRACE(cascades);
        const Context config = nestedCascades(cascades);
        const std::string error =
            errorText([&] { murn::vultex::zqu::ProcessingBlock(config, testRoot()); });
        EXPECT_NE(error.find("nests more than 8 cascade blocks"), std::string::npos) << error;
        EXPECT_NE(error.find("0x836504b5"), std::string::npos) << error;
    }
}

TEST(BlockFactory, KeyFromTheConfigurationRunsTheModel) {
    Context config = configOf("relu");
    config["key_len"] = static_cast<long long>(kKey.size());
    config["key_data"] = kKey;
    murn::vultex::zqu::ProcessingBlock block(config, testRoot());
    // One value on each side of zero: 2.5 passes through unchanged, and -1.0 comes out as 0.
    for (const double value : {2.5, -1.0}) {
        Context run;
        run["value"] = value;
        block.process(run);
        EXPECT_EQ(run.at("result").get<double>(), std::max(0.0, value));
    }
    // The same length with another byte, so "key_len" still holds and only the content of the key
    // is wrong. The failure must come when the block is made, not at the first run.
    config["key_data"] = std::string(64, '\x34');
    EXPECT_NE(errorText([&] { murn::vultex::zqu::ProcessingBlock(config, testRoot()); }), "");
}

TEST(BlockFactory, BlockErrors) {
    murn::vultex::zqu::ProcessingBlock block(configOf("throwing"), testRoot());
    Context context;
    try {
        block.process(context);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "block failure");
    }
    // Sends the same block down its other branch. An engine error must arrive with its own type
    // and code; it also shows the block can be run again after a failure.
    context["engine"] = true;
    try {
        block.process(context);
        ADD_FAILURE();
    } catch (const qel::utils::rassert::Error& e) {
        EXPECT_EQ(static_cast<std::uint32_t>(e.code), 0x1234abcdu);
    }
}

TEST(BlockFactoryThreaded, SecondConcurrentRunRefused) {
    murn::vultex::zqu::ProcessingBlock block(configOf("blocking"), testRoot());
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> runs{0};
    *gBlockingAction = [&](Context&) {
        // Only the first run waits. The last call of the test runs on the test's own thread after
        // the release, and set_value() on `entered` a second time would throw.
        if (runs++ == 0) {
            entered.set_value();
            released.wait();
        }
    };
    std::thread first([&] {
        Context context;
        block.process(context);
    });
    // Waits until the first run is inside the action; without this the second call could start
    // first and be accepted.
    entered.get_future().wait();
    Context context;
    EXPECT_EQ(errorText([&] { block.process(context); }),
              "Assertion 'success' failed (ProcessingBlock TEST_UNIT can't be run in two threads by the same object in "
              "the same time. ), error code: 0xff837ac1.");
    // The release must come before the join, or the first thread would wait for ever.
    release.set_value();
    first.join();
    EXPECT_EQ(errorText([&] { block.process(context); }), "");  // the mark is cleared
    // The refused call never reached the action, so the first run and the one after it make 2. The
    // action is emptied afterwards because it holds references to locals of this test.
    EXPECT_EQ(runs.load(), 2);
    *gBlockingAction = nullptr;
}

}  // namespace
