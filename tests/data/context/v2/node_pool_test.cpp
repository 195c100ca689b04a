#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "data/context/v2/context.h"
#include "data/context/v2/node_pool.h"

using namespace qel::data::context::v2;

namespace {

namespace pool = node_pool;

// A tree of the shape a fitter fills: `count` maps of one three-value "proj" array each, beside
// a text and a leaf.
Context pointTree(int count, double scale) {
    Context tree = Context::createObject();
    Context& points = tree["points"];
    points = Context::createArray();
    for (int i = 0; i < count; ++i) {
        Context point = Context::createObject();
        point["proj"] = Context::createArray({Context(i * scale), Context(2 * i * scale), Context(3 * i * scale)});
        points.push_back(std::move(point));
    }
    tree["name"] = std::string("a name long enough to need its own block of memory");
    tree["values"] = std::vector<double>{scale, 2 * scale};
    return tree;
}

void expectPointTree(const Context& tree, int count, double scale) {
    const Context& points = tree.at("points");
    ASSERT_EQ(points.size(), std::size_t(count));
    for (int i = 0; i < count; ++i)
        for (int k = 0; k < 3; ++k)
            ASSERT_EQ(points.at(i).at("proj").at(k).get<double>(), (k + 1) * i * scale) << i << " " << k;
    EXPECT_EQ(tree.at("name").get<std::string>(), "a name long enough to need its own block of memory");
    EXPECT_EQ(tree.at("values").get<const std::vector<double>&>(), (std::vector<double>{scale, 2 * scale}));
}

}  // namespace

// A freed block is handed out again for a request of the same 16-byte step, and only for one;
// blocks past the largest step and a thread's blocks past its limit are freed at once. On a
// thread of its own, whose lists start empty.
TEST(NodePool, KeepsFreedBlocksPerStepUpToItsLimit) {
    if (!pool::kKeeps) GTEST_SKIP() << "the sanitizer builds keep no blocks";
    std::thread([] {
        void* block = pool::allocate(40);
        const std::size_t kept = pool::keptBytes();
        pool::release(block, 40);
        EXPECT_EQ(pool::keptBytes(), kept + 48);
        void* other_step = pool::allocate(64);
        EXPECT_NE(other_step, block);
        EXPECT_EQ(pool::allocate(33), block);  // 33 to 48 bytes: the same step
        EXPECT_EQ(pool::keptBytes(), kept);
        pool::release(block, 48);
        pool::release(other_step, 64);

        void* large = pool::allocate(pool::kLargestBlock + 1);
        const std::size_t before_large = pool::keptBytes();
        pool::release(large, pool::kLargestBlock + 1);
        EXPECT_EQ(pool::keptBytes(), before_large);

        std::vector<void*> blocks(2 * pool::kKeptBytes / pool::kLargestBlock);
        for (void*& b : blocks) b = pool::allocate(pool::kLargestBlock);
        for (void* b : blocks) pool::release(b, pool::kLargestBlock);
        EXPECT_LE(pool::keptBytes(), pool::kKeptBytes);
        EXPECT_GT(pool::keptBytes(), pool::kKeptBytes - pool::kLargestBlock);
        pool::release(nullptr, 16);
    }).join();
}

// A thread that never asked for a block keeps none that it frees; one that asked keeps them.
TEST(NodePool, KeepsOnlyOnThreadsThatAllocate) {
    if (!pool::kKeeps) GTEST_SKIP() << "the sanitizer builds keep no blocks";
    void* block = pool::allocate(24);
    std::size_t freeing_kept = 1;
    std::thread([&] {
        pool::release(block, 24);
        freeing_kept = pool::keptBytes();
    }).join();
    EXPECT_EQ(freeing_kept, 0u);

    std::size_t allocating_kept = 0;
    std::thread([&] {
        pool::release(pool::allocate(24), 24);
        allocating_kept = pool::keptBytes();
    }).join();
    EXPECT_EQ(allocating_kept, 32u);
}

// Trees built, copied and freed again and again, on one thread and across threads, keep their
// values: blocks handed out again carry nothing of their last use.
TEST(NodePoolThreaded, TreesSurviveReusedBlocks) {
    for (int round = 0; round < 3; ++round) {
        Context tree = pointTree(470, 0.5 + round);
        Context copy = tree;
        tree = pointTree(100, 7.0);
        expectPointTree(copy, 470, 0.5 + round);
        expectPointTree(tree, 100, 7.0);
    }
    std::vector<Context> built(4);
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t) workers.emplace_back([&built, t] { built[std::size_t(t)] = pointTree(200, t + 1.0); });
    for (auto& worker : workers) worker.join();
    for (int t = 0; t < 4; ++t) expectPointTree(built[std::size_t(t)], 200, t + 1.0);
    Context handed = std::move(built[0]);
    built.clear();  // blocks of the workers' trees freed here
    std::thread([tree = std::move(handed)]() mutable {
        tree = Context();  // and one freed on a thread of its own
    }).join();
    expectPointTree(pointTree(300, 2.0), 300, 2.0);
}
