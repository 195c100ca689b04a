/*
 * Checks how LegacyInferenceModule carries one caller Context through preprocess, the model and
 * postprocess. Preprocess leaves a buffer, and optionally a batch size, under "objects@input";
 * postprocess turns the output bytes into "outputs", sized by the session's current output shape.
 * A table of cases covers accepted and refused inputs, and after each one the caller must have its
 * own data back without the working keys. Separate tests cover arrays, an empty Context and a
 * batch size that changes between runs.
 */
#include "modules/legacy_inference_module.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>

#include "modules/scripted_session.h"
#include "utils/rassert/error.h"

namespace {

using qel::data::context::v2::Context;
using qel::inference::ByteBuffer;
using modules_test::ScriptedSession;
using vultex_test::errorText;

// An input buffer of `entries` entries of four floats, the first value `first`.
ByteBuffer inputOf(float first, int entries = 1) {
    // One entry takes 16 bytes with four-byte floats, three take 48. Everything after the first
    // value is zeroed, so the model never reads uninitialized memory.
    ByteBuffer bytes = qel::inference::allocateBytes(sizeof(float) * 4 * std::size_t(entries));
    std::memset(bytes.get(), 0, sizeof(float) * 4 * std::size_t(entries));
    std::memcpy(bytes.get(), &first, sizeof first);
    return bytes;
}

class LegacyBlock : public qel::modules::LegacyInferenceModule<LegacyBlock> {
public:
    // The session is shared with the server, so a test can keep its own pointer and read the run
    // count, batches and shapes afterwards.
    explicit LegacyBlock(std::shared_ptr<ScriptedSession> session)
        : LegacyInferenceModule(std::make_shared<qel::inference::ProcessingServer>(session)) {}

    static qel::inference::ModelKeyProvider modelKeyProvider() { return qel::inference::tableKeyProvider("test"); }

    void preprocess(Context& run) override {
        // With no prepare function nothing is written, which is how the table produces a run
        // without "objects@input".
        if (prepare) prepare(run);
    }
    void postprocess(ByteBuffer output, Context& run) override {
        const auto& shape = server->inferSession()->outputShapes().at(0);
        const auto* values = reinterpret_cast<const float*>(output.get());
        // The shape is entries by values per entry: 3 by 2 copies six floats. The vector owns its
        // copy, so "outputs" does not depend on the buffer.
        run["outputs"] = std::vector<float>(values, values + shape[0] * shape[1]);
    }

    std::function<void(Context&)> prepare;
};

// A caller's Context: an image stand-in and one object.
Context callerContext() {
    Context caller;
    caller["image"] = std::string("pixels");
    caller["objects"][0]["id"] = 7ll;
    return caller;
}

TEST(LegacyInferenceModule, RunsAndEdgeCases) {
    struct Case {
        const char* name;
        bool dynamic;
        std::function<void(Context& caller)> caller;  // changes to the caller's Context
        std::function<void(Context& run)> prepare;
        std::string error;  // empty: the run succeeds
        std::vector<float> outputs;
    };
    const auto input = [](float first, int entries = 1, Context batch = Context()) {
        // Captures by value, since the returned function runs long after input() has returned. The
        // buffer is allocated anew on each call.
        return [=](Context& run) {
            run["objects@input"][0]["input_ptr"] = inputOf(first, entries);
            // A batch left as None writes no key at all, which differs from a batch size of 0: the
            // first runs as a plain input, the second is refused.
            if (!batch.isNone()) run["objects@input"][0]["batch_size"] = batch;
            // Read back from the caller at the end, to show that what preprocess writes survives a
            // successful run.
            run["prepared"] = true;
        };
    };
    // The output counts up from the first input value, two values per entry: 5 gives {5, 6}, and
    // three entries starting at 1 give 1 to 6. Only an unsigned long passes as batch_size; the
    // same 1 as a signed integer or a double is a type mismatch.
    const std::vector<Case> cases = {
        {"one input", false, nullptr, input(5), "", {5, 6}},
        {"batch_size 1 on a fixed batch", false, nullptr, input(5, 1, Context(1ul)), "", {5, 6}},
        {"batch_size 2 on a fixed batch", false, nullptr, input(5, 2, Context(2ul)),
         "model input type is static but requested dynamic batch", {}},
        {"batch_size 3 on a variable batch", true, nullptr, input(1, 3, Context(3ul)), "", {1, 2, 3, 4, 5, 6}},
        {"batch_size as a signed integer", true, nullptr, input(1, 1, Context(1ll)), "type mismatch", {}},
        {"batch_size as a double", true, nullptr, input(1, 1, Context(1.0)), "type mismatch", {}},
        {"batch_size 0", true, nullptr, input(1, 1, Context(0ul)), "0x2c7a51e2", {}},
        {"items past the model's inputs ignored", false, nullptr,
         [&](Context& run) {
             // The model has one input, so it takes the item starting with 2 and yields {2, 3};
             // the added 9 must leave no trace.
             input(2)(run);
             Context extra;
             extra["input_ptr"] = inputOf(9);
             run["objects@input"].push_back(std::move(extra));
         },
         "", {2, 3}},
        {"no items", false, nullptr, [](Context& run) { run["objects@input"] = Context::createArray(); }, "0x2c7a51e1",
         {}},
        {"no objects@input", false, nullptr, nullptr, "has no item", {}},
        {"forged objects@input", false,
         [](Context& caller) { caller["objects@input"][0]["input_ptr"] = inputOf(42); }, nullptr, "has no item", {}},
        {"item without input_ptr", false, nullptr, [](Context& run) { run["objects@input"][0]["x"] = 1ll; },
         "has no item", {}},
        {"failing preprocess", false, nullptr,
         [](Context& run) {
             // Both working keys are set before the throw, so this case shows that they are
             // removed on the failure path too.
             run["objects@current_id"] = 0;
             run["objects@input"][0]["input_ptr"] = inputOf(1);
             throw std::runtime_error("unsupported image");
         },
         "unsupported image", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new session per case keeps the run count below specific to that case.
        auto session = std::make_shared<ScriptedSession>(c.dynamic);
        LegacyBlock block(session);
        block.prepare = c.prepare;
        Context caller = callerContext();
        // A caller can put its own "objects@input" in place; the expected error shows that it does
        // not stand in for the one preprocess should write.
        if (c.caller) c.caller(caller);
        const std::string error = errorText([&] { block.process(caller); });
        // Whatever happened, the caller has its tree back without working keys.
        EXPECT_EQ(caller.at("image").get<std::string>(), "pixels");
        EXPECT_EQ(caller.at("objects")[0].at("id").get<long long>(), 7);
        EXPECT_FALSE(caller.contains("objects@input"));
        EXPECT_FALSE(caller.contains("objects@current_id"));
        if (!c.error.empty()) {
            // Searches for a part of the message, since the table holds only the telling fragment
            // or code.
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
            EXPECT_EQ(session->runs, 0);  // refused before the model ran
            continue;
        }
        ASSERT_EQ(error, "");
        EXPECT_EQ(caller.at("outputs").get<std::vector<float>>(), c.outputs);
        EXPECT_TRUE(caller.at("prepared").get<bool>());
    }
}

TEST(LegacyInferenceModule, ArrayRefusedBeforePreprocess) {
    LegacyBlock block(std::make_shared<ScriptedSession>(false));
    bool prepared = false;
    block.prepare = [&](Context&) { prepared = true; };
    Context caller = Context::createArray();
    caller.push_back(callerContext());
    EXPECT_EQ(errorText([&] { block.process(caller); }), "multiple input is not supported");
    // The refusal has to come first: preprocess is written for a single Context and would
    // otherwise be handed an array.
    EXPECT_FALSE(prepared);
    ASSERT_TRUE(caller.isArray());
    EXPECT_EQ(caller.size(), 1u);
}

// An empty Context reaches preprocess, which names what the block lacks.
TEST(LegacyInferenceModule, EmptyContextReachesPreprocess) {
    LegacyBlock block(std::make_shared<ScriptedSession>(false));
    block.prepare = [](Context&) { throw std::runtime_error("no image here"); };
    Context caller;
    EXPECT_EQ(errorText([&] { block.process(caller); }), "no image here");
    EXPECT_TRUE(caller.isNone());
}

// Reuses one session for batches of 3 and then 1, expecting 6 and then 2 output values. A shape
// kept from the first run would make the second copy too much.
TEST(LegacyInferenceModule, SuccessiveBatchesOnAVariableBatch) {
    auto session = std::make_shared<ScriptedSession>(true);
    LegacyBlock block(session);
    for (const unsigned long batch : {3ul, 1ul}) {
        block.prepare = [batch](Context& run) {
            run["objects@input"][0]["input_ptr"] = inputOf(0, int(batch));
            // The loop variable is an unsigned long because batch_size is refused in other number
            // types.
            run["objects@input"][0]["batch_size"] = batch;
        };
        Context caller = callerContext();
        block.process(caller);
        EXPECT_EQ(caller.at("outputs").get<std::vector<float>>().size(), 2 * batch);
        EXPECT_EQ(session->outputShapes().at(0).at(0), static_cast<long long>(batch));
    }
    EXPECT_EQ(session->batches, (std::vector<long long>{3, 1}));
}

}  // namespace
