// Placement of the computed tensors: tensors alive at the same step never share bytes, and a
// chain of operators reuses memory without disturbing the inputs between invokes, or lends an
// input's place to later values when inputs are not kept; bound inputs are read where they lie,
// and arenas not held come from the process's pool.
#include "cnn/tflite/interpreter/arena_plan.h"
#include "cnn/tflite/interpreter/arena_pool.h"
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
// reads x; `a` and `c` may share. Each tensor is 1 x rows x 2 x 3.
struct Chain {
    int x, a, b, c, out;
    int rows;
    std::vector<char> bytes;
    explicit Chain(int rows_ = 2) : rows(rows_) {
        ModelWriter w;
        const std::vector<int> dims = {1, rows, 2, 3};
        x = w.floatTensor("x", dims);
        a = w.floatTensor("a", dims), b = w.floatTensor("b", dims);
        c = w.floatTensor("c", dims), out = w.floatTensor("out", dims);
        w.op(kRelu, {x}, {a});
        w.op(kMul, {a, a}, {b});
        w.op(kRelu6, {b}, {c});
        w.op(kAdd, {c, b}, {out});
        bytes = w.finish({x}, {out});
    }
    // The first 12 values, then the same again shifted by the row.
    std::vector<float> values() const {
        const float first[] = {-3, -1, 0, 0.5f, 1, 2, 2.5f, 3, -0.5f, 4, -2, 1.5f};
        std::vector<float> result;
        for (int i = 0; i < rows * 6; ++i) result.push_back(first[i % 12] + 0.25f * static_cast<float>(i / 12));
        return result;
    }
    std::vector<float> expected() const {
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

// Loads the chain, sets one of the interpreter's options and allocates again.
void loadWith(LoadedModel& m, const Chain& chain, void (Interpreter::*option)(bool), bool value) {
    ASSERT_TRUE(m.load(chain.bytes)) << m.reporter.text;
    (m.interpreter.get()->*option)(value);
    ASSERT_EQ(m.interpreter->AllocateTensors(), kOk) << m.reporter.text;
}

TEST(TfliteArenaPlan, InputsAndOutputsSurviveAChainOfOperators) {
    const Chain chain;
    LoadedModel m;
    ASSERT_TRUE(m.load(chain.bytes)) << m.reporter.text;
    EXPECT_FALSE(sharesBytes(*m.interpreter, chain.x, {chain.a, chain.b, chain.c, chain.out}));
    m.setInput(0, chain.values());
    for (int run = 0; run < 2; ++run) {  // the second run reuses the input as it stands
        ASSERT_EQ(m.interpreter->Invoke(), kOk) << m.reporter.text;
        EXPECT_EQ(m.output(0), chain.expected()) << run;
    }
}

TEST(TfliteArenaPlan, InputsNotKeptLendTheirPlaceOnceRead) {
    const Chain chain;
    LoadedModel m;
    ASSERT_NO_FATAL_FAILURE(loadWith(m, chain, &Interpreter::SetInputsPersistent, false));
    // x is alive with a (its reader's output) only; a later value takes its place.
    EXPECT_FALSE(sharesBytes(*m.interpreter, chain.x, {chain.a}));
    EXPECT_TRUE(sharesBytes(*m.interpreter, chain.x, {chain.b, chain.c, chain.out}));
    for (int run = 0; run < 2; ++run) {  // written before each run
        m.setInput(0, chain.values());
        ASSERT_EQ(m.interpreter->Invoke(), kOk) << m.reporter.text;
        EXPECT_EQ(m.output(0), chain.expected()) << run;
    }
}

TEST(TfliteArenaPlan, BoundInputsTakeNoPlaceAndAreReadWhereTheyLie) {
    const Chain chain;
    LoadedModel m;
    ASSERT_NO_FATAL_FAILURE(loadWith(m, chain, &Interpreter::SetInputsBound, true));
    EXPECT_EQ(m.interpreter->Invoke(), kError);
    EXPECT_NE(m.reporter.text.find("input 'x' is not bound"), std::string::npos) << m.reporter.text;
    for (int run = 0; run < 2; ++run) {
        const std::vector<float> values = chain.values();
        ASSERT_EQ(m.interpreter->BindInput(0, values.data()), kOk) << m.reporter.text;
        EXPECT_EQ(m.interpreter->tensor(chain.x)->data, values.data());
        ASSERT_EQ(m.interpreter->Invoke(), kOk) << m.reporter.text;
        EXPECT_EQ(m.output(0), chain.expected()) << run;
        EXPECT_EQ(values, chain.values()) << run;
    }
    EXPECT_EQ(m.interpreter->BindInput(1, nullptr), kError);
}

// Interpreters that do not hold their arenas take it from the pool for a lease: one after
// another they share one block, as large as the largest; at the same time each has its own.
TEST(TfliteArenaPlan, ArenasNotHeldShareThePoolsBlocks) {
    const Chain small_chain(2), large_chain(64);
    LoadedModel small, large;
    ASSERT_NO_FATAL_FAILURE(loadWith(small, small_chain, &Interpreter::SetArenaHeld, false));
    ASSERT_NO_FATAL_FAILURE(loadWith(large, large_chain, &Interpreter::SetArenaHeld, false));
    EXPECT_EQ(small.interpreter->Invoke(), kError);
    EXPECT_NE(small.reporter.text.find("outside an arena lease"), std::string::npos) << small.reporter.text;
    const auto run = [](LoadedModel& m, const Chain& chain) {
        const Interpreter::ArenaLease lease(*m.interpreter);
        m.setInput(0, chain.values());
        ASSERT_EQ(m.interpreter->Invoke(), kOk) << m.reporter.text;
        EXPECT_EQ(m.output(0), chain.expected());
    };
    const std::size_t large_bytes = 2 * 64 * 2 * 3 * sizeof(float);  // two values alive at once
    run(small, small_chain);
    EXPECT_EQ(arena_pool::holding().blocks, 1u);
    run(large, large_chain);
    EXPECT_EQ(arena_pool::holding().blocks, 1u);  // the small block gave way to the large one
    EXPECT_GE(arena_pool::holding().bytes, large_bytes);
    run(small, small_chain);  // in the large block
    EXPECT_EQ(arena_pool::holding().blocks, 1u);
    EXPECT_EQ(small.interpreter->tensor(small_chain.out)->data, nullptr);  // placed only during a lease
    {
        const Interpreter::ArenaLease first(*small.interpreter);
        const Interpreter::ArenaLease second(*large.interpreter);
        EXPECT_EQ(arena_pool::holding().blocks, 0u);
        const char* a = static_cast<const char*>(small.interpreter->tensor(small_chain.out)->data);
        const char* b = static_cast<const char*>(large.interpreter->tensor(large_chain.out)->data);
        ASSERT_TRUE(a && b);
        EXPECT_TRUE(a + small.interpreter->tensor(small_chain.out)->bytes <= b ||
                    b + large.interpreter->tensor(large_chain.out)->bytes <= a);
    }
    EXPECT_EQ(arena_pool::holding().blocks, 2u);
    small.interpreter.reset();
    EXPECT_EQ(arena_pool::holding().blocks, 2u);
    large.interpreter.reset();
    EXPECT_EQ(arena_pool::holding().blocks, 0u);  // freed with the last interpreter that used the pool
}

}  // namespace
