#pragma once
// Maximum flow on a 4-connected grid by the two-tree augmenting-path method (a source tree and
// a sink tree grown alternately from an active-node list, paths augmented, orphans adopted).
//
// Nodes are stored in 8 x 8 blocks for locality: the grid is padded by one node before the
// first row and column and up to ((n + 1) / 8) * 8 + 8 nodes per side; padding nodes carry no
// capacity, so neighbour steps need no bounds checks. All arrays of one graph live in one
// zero-filled block aligned to 64 bytes.
#include <cstddef>
#include <cstdint>
#include <memory>

namespace qel::faceattributes {

class GridMaxFlow {
public:
    enum Direction : std::uint8_t { kRight = 0, kDown = 1, kUp = 2, kLeft = 3 };

    GridMaxFlow(int rows, int cols);
    ~GridMaxFlow();
    GridMaxFlow(const GridMaxFlow&) = delete;
    GridMaxFlow& operator=(const GridMaxFlow&) = delete;

    int rows() const { return _rows; }
    int cols() const { return _cols; }

    // Capacities from the source and to the sink of pixel (r, c), both >= 0; the smaller goes
    // through at once and counts as flow. Set once per pixel, before maxFlow.
    void setTerminals(int r, int c, std::int32_t source, std::int32_t sink);
    // Capacity of the edge from pixel (r, c) to its neighbour in `direction`, which must lie
    // inside the grid; >= 0.
    void setEdge(int r, int c, Direction direction, std::int32_t capacity);

    // Runs once; the total flow, the pre-sent terminal flow included.
    std::int64_t maxFlow();
    // After maxFlow: whether the sink can still be reached from pixel (r, c) along edges with
    // residual capacity.
    bool reachesSink(int r, int c) const;

    // Index of padded node (y, x) in the blocked layout.
    static std::size_t blockIndex(std::size_t y, std::size_t x, std::size_t padded_width) {
        return ((y / 8) * (padded_width / 8) + x / 8) * 64 + (y % 8) * 8 + (x % 8);
    }
    static std::size_t paddedSide(int n) { return (static_cast<std::size_t>(n) + 1) / 8 * 8 + 8; }

private:
    std::size_t node(int r, int c) const {
        return blockIndex(static_cast<std::size_t>(r) + 1, static_cast<std::size_t>(c) + 1, _padded_width);
    }
    std::size_t neighbour(std::size_t i, unsigned direction) const;
    void activate(std::uint32_t i);
    std::uint32_t nextActive();
    void augment(std::uint32_t s_end, unsigned direction, std::uint32_t t_end);
    void adopt(std::uint32_t i);
    void makeOrphan(std::size_t i);
    // Distance of `j` to its terminal along valid parents, or -1 when its chain reaches an orphan.
    std::int32_t originDistance(std::uint32_t j);

    int _rows, _cols;
    std::size_t _padded_width, _padded_height, _nodes;
    std::int64_t _flow = 0;
    std::uint32_t _time = 0;

    struct FreeBlock {
        void operator()(void* p) const;
    };
    std::unique_ptr<unsigned char, FreeBlock> _block;
    std::int32_t* _residual = nullptr;   // 4 per node: right, down, up, left
    std::int32_t* _terminal = nullptr;   // > 0 from the source, < 0 to the sink
    std::uint32_t* _next = nullptr;      // active list link; 0 when not listed, self at the end
    std::uint32_t* _stamp = nullptr;     // time of the last distance update
    std::int32_t* _distance = nullptr;
    std::uint8_t* _tree = nullptr;       // 0 free, 1 source tree, 2 sink tree
    std::uint8_t* _parent = nullptr;     // direction to the parent, or kTerminal / kOrphan / kNone

    std::uint32_t _first = 0, _last = 0;  // active list, 1-based node numbers (0: empty)
    std::uint32_t* _orphans = nullptr;    // orphan stack
    std::size_t _orphan_count = 0;
};

}  // namespace qel::faceattributes
