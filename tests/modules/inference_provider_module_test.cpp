/*
 * Runs InferenceProviderModule through a small block over a scripted model, so expected results
 * can be worked out by hand. In a standard run, preprocessSingle turns each item's value into a
 * request of four floats, and postprocessSingle writes the first output back into the item. The
 * hook member lets a test act inside a run, either to throw or to block. Beyond plain runs, the
 * tests cover a failure midway, the checks standardFinish makes on its futures, and destruction
 * during a run on another thread.
 */
#include "modules/inference_provider_module.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "modules/scripted_session.h"

namespace {

using qel::data::context::v2::Context;
using qel::inference::ByteBuffer;
using modules_test::ScriptedSession;
using vultex_test::errorText;

std::shared_ptr<qel::inference::ProcessingServer> scriptedServer() {
    return std::make_shared<qel::inference::ProcessingServer>(std::make_shared<ScriptedSession>(false));
}

// Takes the item's "value" as its model input and writes "result", the first output value.
class ProviderBlock : public qel::modules::InferenceProviderModule<ProviderBlock> {
public:
    explicit ProviderBlock(bool standard = true)
        : InferenceProviderModule(Context(), scriptedServer(), nullptr, std::make_shared<qel::modules::MultiInputAdapter>()),
          _standard(standard) {}
    // The wait belongs in this destructor: hook and requests are gone once it ends, before any
    // base destructor starts, and a run on another thread may still use them.
    ~ProviderBlock() override { waitIdle(); }

    static qel::inference::ModelKeyProvider modelKeyProvider() { return qel::inference::tableKeyProvider("test"); }

    // With _standard false, start and finish do nothing, so process() makes no request and writes
    // no result.
    void start(Context& run) override {
        if (_standard) standardStart(run);
    }
    void finish(Context& run) override {
        if (_standard) standardFinish(run);
    }
    void preprocessSingle(Context& item, Context& request) override {
        ++requests;
        // Set before the hook, so a throwing hook leaves the key on the item being worked on;
        // after a success postprocessSingle erases it.
        item["objects@current_id"] = 0;
        if (hook) hook(item);
        request["input"] = std::vector<float>{static_cast<float>(item.at("value").get<long long>()), 0, 0, 0};
    }
    // The pointer leads into the vector held by the request, so it is valid only while that entry
    // stays in place.
    void* getInputData(Context& request) override { return request.at("input").get<std::vector<float>&>().data(); }
    void postprocessSingle(ByteBuffer output, Context& item, Context&, std::int64_t) override {
        float first = 0;
        std::memcpy(&first, output.get(), sizeof first);
        item["result"] = static_cast<double>(first);
        item.erase("objects@current_id");
    }

    std::function<void(Context&)> hook;
    int requests = 0;

private:
    bool _standard;
};

Context valueItem(long long value) {
    Context made;
    made["value"] = value;
    return made;
}

TEST(InferenceProviderModule, RunsAndEdgeCases) {
    struct Case {
        const char* name;
        bool standard;
        Context caller;
        int requests;
        std::vector<double> results;  // per item; empty: no result written
    };
    Context three = Context::createArray();
    for (long long v : {1, 2, 3}) three.push_back(valueItem(v));
    const std::vector<Case> cases = {
        {"empty array", true, Context::createArray(), 0, {}},
        {"map", true, valueItem(4), 1, {4}},
        {"array of three", true, three, 3, {1, 2, 3}},
        {"no start or finish", false, valueItem(4), 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProviderBlock block(c.standard);
        Context caller = c.caller;
        block.process(caller);
        EXPECT_EQ(block.requests, c.requests);
        EXPECT_EQ(caller.isArray(), c.caller.isArray());
        if (!c.caller.isArray()) {
            EXPECT_EQ(caller.at("value").get<long long>(), c.caller.at("value").get<long long>());
            EXPECT_EQ(caller.contains("result"), !c.results.empty());
            if (!c.results.empty()) {
                // For the map case, value 4 gives the input {4, 0, 0, 0}, the first output is 4,
                // and the result is 4.0.
                EXPECT_EQ(caller.at("result").get<double>(), c.results[0]);
            }
            continue;
        }
        // Stops the test on a size mismatch, before the loop indexes by the expected count.
        ASSERT_EQ(caller.size(), c.results.size());
        for (std::size_t i = 0; i < c.results.size(); ++i) {
            EXPECT_EQ(caller[std::int64_t(i)].at("value").get<long long>(), static_cast<long long>(i + 1));
            EXPECT_EQ(caller[std::int64_t(i)].at("result").get<double>(), c.results[i]);
        }
    }
}

// A failed run leaves the caller's items as they were, those done before the failure too.
TEST(InferenceProviderModule, FailedRunLeavesTheCallersItems) {
    ProviderBlock block;
    // Item 1 gets through preprocessing; item 2 throws when its current_id key is already set, so
    // the comparison below also covers that key.
    block.hook = [](Context& it) {
        if (it.at("value").get<long long>() == 2) throw std::runtime_error("unsupported image");
    };
    Context caller = Context::createArray();
    for (long long v : {1, 2, 3}) caller.push_back(valueItem(v));
    const Context before = caller;
    EXPECT_EQ(errorText([&] { block.process(caller); }), "unsupported image");
    EXPECT_TRUE(caller.compare(before));
    // The block is idle and runs again.
    block.hook = nullptr;
    Context again = valueItem(5);
    block.process(again);
    EXPECT_EQ(again.at("result").get<double>(), 5);
}

// Calls standardFinish on a hand-built run. Each step mends the previous complaint and so reaches
// the next check: no future for one input, then a null pointer, then a future without shared
// state.
TEST(InferenceProviderModule, FinishChecksItsFutures) {
    Context run;
    run["input"] = Context::createArray();
    run["input"].push_back(valueItem(1));
    run["__result_futures"] = Context::createArray();
    EXPECT_EQ(errorText([&] { qel::modules::provider_details::standardFinish(run); }), "invalid futures size!");
    run["__result_futures"].push_back(std::shared_ptr<std::future<Context>>());
    EXPECT_EQ(errorText([&] { qel::modules::provider_details::standardFinish(run); }), "invalid future pointer");
    run["__result_futures"][0] = std::make_shared<std::future<Context>>();
    EXPECT_EQ(errorText([&] { qel::modules::provider_details::standardFinish(run); }), "invalid future");
}

TEST(InferenceProviderModuleThreaded, DestructionWaitsForARun) {
    auto block = std::make_unique<ProviderBlock>();
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    block->hook = [&](Context&) {
        entered.set_value();
        released.wait();
    };
    // Taken before the destroyer starts, because reset() changes the unique_ptr while the runner
    // needs the block.
    ProviderBlock* const running = block.get();
    std::thread runner([running] {
        Context caller = valueItem(1);
        running->process(caller);
    });
    // Destruction may start only once the run is inside the hook; otherwise there might be no run
    // to wait for.
    entered.get_future().wait();
    std::atomic<bool> destroyed{false};
    std::thread destroyer([&] {
        block.reset();
        destroyed = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(destroyed.load());
    // Must come before the joins: the runner is blocked in the hook, and the destroyer waits for
    // the runner's run.
    release.set_value();
    runner.join();
    destroyer.join();
    EXPECT_TRUE(destroyed.load());
}

}  // namespace
