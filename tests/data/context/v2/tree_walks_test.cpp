// Trees of any depth are copied, compared and freed, and elements stay where they are while their
// array changes around them.
#include <gtest/gtest.h>

#include <vector>

#include "data/context/v2/context.h"

using qel::data::context::v2::Context;

namespace {

// A chain of `depth` containers, maps and arrays in turn, with `value` at the bottom; each level
// also holds a scalar beside the chain.
Context chain(int depth, long long value) {
    Context bottom(value);
    for (int level = 0; level < depth; ++level) {
        Context outer;
        if (level % 2 == 0) {
            outer["side"] = level;
            outer["next"] = std::move(bottom);
        } else {
            outer.push_back(level);
            outer.push_back(std::move(bottom));
        }
        bottom = std::move(outer);
    }
    return bottom;
}

TEST(ContextTreeWalks, DeepTreesAreCopiedComparedAndFreed) {
    constexpr int kDepth = 1000000;
    const Context tree = chain(kDepth, 7);
    Context copy = tree;
    EXPECT_TRUE(copy.compare(tree));
    EXPECT_TRUE(tree.compare(copy));
    // The copy is a tree of its own: a change at its bottom tells them apart.
    Context* bottom = &copy;
    for (int level = kDepth - 1; level >= 0; --level) bottom = level % 2 == 0 ? &bottom->at("next") : &bottom->at(1);
    *bottom = 8ll;
    EXPECT_FALSE(copy.compare(tree));
    Context other = chain(kDepth, 7);
    other = std::move(copy);  // frees the other chain
    copy.push_back(tree);
    EXPECT_EQ(copy.size(), 1u);
}

TEST(ContextTreeWalks, ElementsStayWhereTheyAre) {
    Context array = Context::createArray({1, 2, 3});
    const Context* first = &array[0];
    const Context* third = &array[2];
    array.reserve(1000);
    for (int i = 0; i < 1000; ++i) array.push_back(i);
    EXPECT_EQ(&array[0], first);
    auto second = array.begin();
    second += 1;
    array.erase(second);
    EXPECT_EQ(&array[1], third);
    EXPECT_EQ(third->get<int>(), 3);
}

}  // namespace
