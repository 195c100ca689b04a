// Placement of the computed tensors: tensors alive at the same step never share bytes, and a
// chain of operators reuses memory without disturbing the inputs between invokes, or lends an
// input's place to later values when inputs are not kept.
#include "cnn/tflite/interpreter/arena_plan.h"
#include "cnn/tflite/interpreter/builtin_codes.h"
#include "cnn/tflite/interpreter/test_support.h"
#include "support/tflite_model_writer.h"

#include <gtest/gtest.h>

#include <random>

using namespace qel::tflite;
using namespace qel::tflite::testing;

namespace {

TEST(TfliteArenaPlan, LiveTensorsNeverShareBytes) {
    std::mt19937 rng(5);
    for (int trial = 0; trial < 50; ++trial) {
        std::vector<TensorLifetime> tensors(1 + rng() % 30);
        for (TensorLifetime& t : tensors) {
            t.bytes = rng() % 5 == 0 ? 0 : 1 + rng() % 5000;
            t.first = static_cast<int>(rng() % 20) - 1;
            t.last = t.first + static_cast<int>(rng() % 6);
        }
        const ArenaPlan plan = planArena(tensors);
        ASSERT_EQ(plan.offsets.size(), tensors.size());
        for (std::size_t i = 0; i < tensors.size(); ++i) {
            if (tensors[i].bytes == 0) continue;
            EXPECT_EQ(plan.offsets[i] % 64, 0u);
            EXPECT_LE(plan.offsets[i] + tensors[i].bytes, plan.size);
            for (std::size_t j = 0; j < i; ++j) {
                const bool same_time = tensors[i].first <= tensors[j].last && tensors[j].first <= tensors[i].last;
                const bool same_bytes = plan.offsets[i] < plan.offsets[j] + tensors[j].bytes &&
                                        plan.offsets[j] < plan.offsets[i] + tensors[i].bytes;
                if (tensors[j].bytes && same_time) {
                    EXPECT_FALSE(same_bytes) << trial << ": " << i << " and " << j;
                }
            }
        }
    }
    // A chain of three steps needs two places, not three.
    const ArenaPlan chain = planArena({{1000, 0, 1}, {1000, 1, 2}, {1000, 2, 3}});
    EXPECT_EQ(chain.size, 2 * 1024u);
    EXPECT_EQ(chain.offsets[0], chain.offsets[2]);
}

// x -> RELU -> a -> MUL(a, a) -> b -> RELU6 -> c -> ADD(c, b) -> out: only the first step
// reads x; `a` and `c` may share.
struct Chain {
    int x, a, b, c, out;
    std::vector<char> bytes;
    Chain() {
        ModelWriter w;
        x = w.floatTensor("x", {1, 2, 2, 3});
        a = w.floatTensor("a", {1, 2, 2, 3}), b = w.floatTensor("b", {1, 2, 2, 3});
        c = w.floatTensor("c", {1, 2, 2, 3}), out = w.floatTensor("out", {1, 2, 2, 3});
        w.op(kRelu, {x}, {a});
        w.op(kMul, {a, a}, {b});
        w.op(kRelu6, {b}, {c});
        w.op(kAdd, {c, b}, {out});
        bytes = w.finish({x}, {out});
    }
    static std::vector<float> values() { return {-3, -1, 0, 0.5f, 1, 2, 2.5f, 3, -0.5f, 4, -2, 1.5f}; }
    static std::vector<float> expected() {
        std::vector<float> result;
        for (float v : values()) {
            const float square = std::max(v, 0.0f) * std::max(v, 0.0f);
            result.push_back(std::min(std::max(square, 0.0f), 6.0f) + square);
        }
        return result;
    }
};

// Whether any of `others` shares a byte with tensor `t`.
bool sharesBytes(Interpreter& interpreter, int t, const std::vector<int>& others) {
    const char* begin = static_cast<const char*>(interpreter.tensor(t)->data);
    const char* end = begin + interpreter.tensor(t)->bytes;
    for (int o : others) {
        const char* o_begin = static_cast<const char*>(interpreter.tensor(o)->data);
        if (begin < o_begin + interpreter.tensor(o)->bytes && o_begin < end) return true;
    }
    return false;
}

TEST(TfliteArenaPlan, InputsAndOutputsSurviveAChainOfOperators) {
    const Chain chain;
    LoadedModel m;
    ASSERT_TRUE(m.load(chain.bytes)) << m.reporter.text;
    EXPECT_FALSE(sharesBytes(*m.interpreter, chain.x, {chain.a, chain.b, chain.c, chain.out}));
    m.setInput(0, Chain::values());
    for (int run = 0; run < 2; ++run) {  // the second run reuses the input as it stands
        ASSERT_EQ(m.interpreter->Invoke(), kOk) << m.reporter.text;
        EXPECT_EQ(m.output(0), Chain::expected()) << run;
    }
}

TEST(TfliteArenaPlan, InputsNotKeptLendTheirPlaceOnceRead) {
    const Chain chain;
    LoadedModel m;
    ASSERT_TRUE(m.load(chain.bytes)) << m.reporter.text;
    m.interpreter->SetInputsPersistent(false);
    ASSERT_EQ(m.interpreter->AllocateTensors(), kOk) << m.reporter.text;
    // x is alive with a (its reader's output) only; a later value takes its place.
    EXPECT_FALSE(sharesBytes(*m.interpreter, chain.x, {chain.a}));
    EXPECT_TRUE(sharesBytes(*m.interpreter, chain.x, {chain.b, chain.c, chain.out}));
    for (int run = 0; run < 2; ++run) {  // written before each run
        m.setInput(0, Chain::values());
        ASSERT_EQ(m.interpreter->Invoke(), kOk) << m.reporter.text;
        EXPECT_EQ(m.output(0), Chain::expected()) << run;
    }
}

}  // namespace
