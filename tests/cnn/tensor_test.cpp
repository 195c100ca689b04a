#include "cnn/tensor.h"
#include "cnn/workspace.h"
#include "cnn_test_helpers.h"

#include <gtest/gtest.h>

#include <cstdint>

using qel::cnn::Size;
using qel::cnn::Tensor;
using qel::cnn::Workspace;

using cnn_test::errorOf;

TEST(CnnTensor, WithoutWorkspaceKeepsLargeEnoughBuffer) {
    Tensor t;
    EXPECT_EQ(t.data(), nullptr);
    t.resize({4, 2, 3});
    const float* first = t.data();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(first) % 32, 0u);
    t.resize({4, 1, 3});
    EXPECT_EQ(t.data(), first);
    EXPECT_EQ(t.size(), (Size{4, 1, 3}));
    t.resize({4, 4, 4});
    EXPECT_NE(t.data(), first);
}

TEST(CnnTensor, CopyIsDeepAndExact) {
    Tensor t;
    t.resize({4, 2, 2});
    for (int i = 0; i < 16; ++i) t.data()[i] = float(i);
    Tensor copy(t);
    EXPECT_NE(copy.data(), t.data());
    EXPECT_EQ(copy.size(), t.size());
    for (int i = 0; i < 16; ++i) EXPECT_EQ(copy.data()[i], float(i));
    Tensor empty_copy{Tensor()};
    EXPECT_EQ(empty_copy.data(), nullptr);
    EXPECT_EQ(empty_copy.size(), Size{});
}

TEST(CnnTensor, ZeroSizeFieldsFailInOrder) {
    Tensor t;
    EXPECT_EQ(errorOf([&] { t.resize({0, 0, 1}); }), "Assertion 'size.channels > 0' failed, error code: 0x00000000.");
    EXPECT_EQ(errorOf([&] { t.resize({1, 0, 0}); }), "Assertion 'size.rows > 0' failed, error code: 0x00000000.");
    EXPECT_EQ(errorOf([&] { t.resize({1, 1, 0}); }), "Assertion 'size.cols > 0' failed, error code: 0x00000000.");
    EXPECT_NE(errorOf([&] { t.resize({1u << 31, 1u << 31, 1u << 31}); }), "");
}

TEST(CnnWorkspace, BestFitReuseAndReplacement) {
    Workspace ws;
    Tensor a;
    Tensor b;
    a.resize({4, 4, 4}, &ws);
    b.resize({4, 4, 4}, &ws);
    EXPECT_NE(a.data(), b.data());  // both alive: different buffers
    EXPECT_EQ(ws.buffers.size(), 2u);

    // Shrinking with a workspace gives the buffer up and takes the best free fit: itself.
    const float* a_buffer = a.data();
    a.resize({4, 2, 4}, &ws);
    EXPECT_EQ(a.data(), a_buffer);
    EXPECT_EQ(ws.buffers.size(), 2u);

    // Released buffers are handed out again; the smallest that fits wins.
    a = Tensor();
    b = Tensor();
    Tensor c;
    c.resize({4, 2, 4}, &ws);
    EXPECT_EQ(ws.buffers.size(), 2u);

    // Only too-small free buffers: the largest is replaced, the pool does not grow.
    Workspace small;
    Tensor x;
    Tensor y;
    x.resize({1, 1, 8}, &small);
    y.resize({1, 1, 16}, &small);
    const float* smaller = x.data();
    x = Tensor();
    y = Tensor();
    Tensor z;
    z.resize({1, 1, 64}, &small);
    ASSERT_EQ(small.buffers.size(), 2u);
    EXPECT_EQ(small.buffers[0]->data(), smaller);
    EXPECT_EQ(small.buffers[1]->count(), 64u);
    EXPECT_EQ(small.buffers[1]->data(), z.data());

    // Among free buffers that fit, the smallest is taken, the earliest of equal ones first.
    Workspace pool;
    for (const std::uint64_t count : {32, 16, 16, 64}) pool.buffers.push_back(std::make_shared<qel::cnn::AlignedFloats>(count));
    Tensor first, second, third;
    first.resize({1, 1, 10}, &pool);
    second.resize({1, 1, 10}, &pool);
    third.resize({1, 1, 20}, &pool);
    EXPECT_EQ(first.data(), pool.buffers[1]->data());
    EXPECT_EQ(second.data(), pool.buffers[2]->data());
    EXPECT_EQ(third.data(), pool.buffers[0]->data());
    EXPECT_EQ(pool.buffers.size(), 4u);
}

TEST(CnnTensor, MovedFromTensorIsEmpty) {
    // A moved-from tensor must not keep a size without a buffer: modules check only sizes.
    Tensor a;
    a.resize({4, 2, 2});
    const float* buffer = a.data();
    Tensor b(std::move(a));
    EXPECT_EQ(b.data(), buffer);
    EXPECT_EQ(a.size(), Size{});
    EXPECT_EQ(a.data(), nullptr);
    Tensor c;
    c = std::move(b);
    EXPECT_EQ(c.data(), buffer);
    EXPECT_EQ(c.size(), (Size{4, 2, 2}));
    EXPECT_EQ(b.size(), Size{});
    EXPECT_EQ(b.data(), nullptr);
}
