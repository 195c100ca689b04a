/*
 * Tests a max-flow solver on pixel grids, where pixels have capacities from a source and to a sink
 * and one-way edges to their four neighbours. Random grids are also solved by a Boost peer, and
 * the total flow and the sink side of the pixels must agree; small hand-made grids have flows that
 * can be worked out on paper. Capacities are set first, then maxFlow runs, and reachesSink is
 * asked last. A separate test pins the numbering of nodes in 8 x 8 blocks.
 */
#include "estimators/face_attributes/grid_max_flow.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "support/boost_grid_flow.h"

namespace {

using qel::faceattributes::GridMaxFlow;
using vultex_test::GridCapacities;

// Random grid: about a third of the pixels tied to a terminal (some to both), asymmetric edges
// with zeros among them.
GridCapacities randomGrid(int rows, int cols, std::mt19937& random) {
    GridCapacities g{rows, cols, {}, {}, {}};
    const std::size_t n = static_cast<std::size_t>(rows) * cols;
    g.source.assign(n, 0);
    g.sink.assign(n, 0);
    g.edges.assign(n * 4, 0);
    std::uniform_int_distribution<int> pick(0, 9), capacity(0, 40);
    for (std::size_t i = 0; i < n; ++i) {
        const int kind = pick(random);
        if (kind < 2) g.source[i] = capacity(random) + 1;
        if (kind >= 2 && kind < 4) g.sink[i] = capacity(random) + 1;
        if (kind == 4) {
            g.source[i] = capacity(random);
            g.sink[i] = capacity(random);
        }
    }
    // Index d means right, down, up, left in that order, and it is also the position of the edge
    // among a pixel's four slots. Slots that point out of the grid keep the 0 assigned above.
    const int dr[] = {0, 1, -1, 0}, dc[] = {1, 0, 0, -1};
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c)
            for (int d = 0; d < 4; ++d) {
                const int rr = r + dr[d], cc = c + dc[d];
                if (rr >= 0 && cc >= 0 && rr < rows && cc < cols)
                    g.edges[(static_cast<std::size_t>(r) * cols + c) * 4 + d] = pick(random) < 2 ? 0 : capacity(random);
            }
    return g;
}

TEST(GridMaxFlow, FlowAndSinkSideEqualBoostsOnRandomAsymmetricGrids) {
    std::mt19937 random(7);
    const std::pair<int, int> sizes[] = {{1, 1}, {1, 17}, {13, 1}, {7, 7}, {8, 8}, {9, 15}, {16, 23}, {31, 40}, {64, 57}};
    for (const auto& [rows, cols] : sizes) {
        for (int trial = 0; trial < 6; ++trial) {
            SCOPED_TRACE(testing::Message() << rows << "x" << cols << " trial " << trial);
            const GridCapacities g = randomGrid(rows, cols, random);
            GridMaxFlow ours(rows, cols);
            vultex_test::loadGrid(ours, g);
            vultex_test::BoostGridFlow peer(g);
            ASSERT_EQ(ours.maxFlow(), peer.maxFlow());
            const std::vector<bool> reachable = peer.sinkReachable();
            int differing = 0;
            for (int r = 0; r < rows; ++r)
                for (int c = 0; c < cols; ++c)
                    differing += ours.reachesSink(r, c) != reachable[static_cast<std::size_t>(r) * cols + c];
            EXPECT_EQ(differing, 0);
        }
    }
}

TEST(GridMaxFlow, SaturatedGridsAndLongPaths) {
    // A snake of one-way edges from a source pixel to a sink pixel: the flow is the narrowest edge.
    const int rows = 9, cols = 11;
    GridMaxFlow flow(rows, cols);
    flow.setTerminals(0, 0, 500, 0);
    flow.setTerminals(rows - 1, cols - 1, 0, 500);
    for (int r = 0; r < rows; ++r) {
        const bool rightward = r % 2 == 0;
        // Horizontal edges hold at least 30, so the eight down edges of 29 limit the flow. Even
        // rows run right and odd rows left, which makes row 8 end at the sink pixel.
        for (int c = 0; c + 1 < cols; ++c)
            flow.setEdge(r, rightward ? c : c + 1, rightward ? GridMaxFlow::kRight : GridMaxFlow::kLeft, 30 + r + c);
        if (r + 1 < rows) flow.setEdge(r, rightward ? cols - 1 : 0, GridMaxFlow::kDown, 29);
    }
    EXPECT_EQ(flow.maxFlow(), 29);
    // The full down edges cut off row 0, while edges of the last row keep 38 + c - 29 = 9 + c and
    // still lead to the sink.
    EXPECT_TRUE(flow.reachesSink(rows - 1, 0));
    EXPECT_FALSE(flow.reachesSink(0, 0));
}

TEST(GridMaxFlow, TerminalsOfOnePixelSendTheSmallerAtOnce) {
    GridMaxFlow flow(2, 2);
    flow.setTerminals(0, 0, 7, 3);   // 3 through, 4 left from the source
    flow.setTerminals(1, 1, 2, 9);   // 2 through, 7 left to the sink
    flow.setTerminals(0, 1, 5, 5);   // all through, nothing left
    EXPECT_EQ(flow.maxFlow(), 10);
    EXPECT_TRUE(flow.reachesSink(1, 1));
    EXPECT_FALSE(flow.reachesSink(0, 1));
    EXPECT_FALSE(flow.reachesSink(0, 0));
}

TEST(GridMaxFlow, BlockIndexFormulaAndPadding) {
    struct Case {
        std::size_t y, x, width, index;
    };
    // Example: (17, 3) at width 24 lies in block 2 * 3 + 0 = 6, at row 1 and column 3 inside it,
    // so its index is 6 * 64 + 8 + 3 = 395.
    const Case cases[] = {{0, 0, 16, 0}, {0, 7, 16, 7}, {0, 8, 16, 64}, {1, 0, 16, 8}, {7, 7, 16, 63},
                          {8, 0, 16, 128}, {9, 9, 16, 64 * 3 + 8 + 1}, {17, 3, 24, 64 * 6 + 8 + 3}};
    for (const Case& c : cases) EXPECT_EQ(GridMaxFlow::blockIndex(c.y, c.x, c.width), c.index) << c.y << "," << c.x;
    // These values fit the side plus two, rounded up to a multiple of 8: 205 gives 207, then 208;
    // 7 gives 9, then 16; 6 gives 8.
    EXPECT_EQ(GridMaxFlow::paddedSide(205), 208u);
    EXPECT_EQ(GridMaxFlow::paddedSide(7), 16u);
    EXPECT_EQ(GridMaxFlow::paddedSide(6), 8u);
    // Every padded node has its own index below the node count.
    const std::size_t width = GridMaxFlow::paddedSide(21), height = GridMaxFlow::paddedSide(13);
    std::set<std::size_t> seen;
    for (std::size_t y = 0; y < height; ++y)
        for (std::size_t x = 0; x < width; ++x) seen.insert(GridMaxFlow::blockIndex(y, x, width));
    EXPECT_EQ(seen.size(), width * height);
    EXPECT_EQ(*seen.rbegin(), width * height - 1);
}

}  // namespace
