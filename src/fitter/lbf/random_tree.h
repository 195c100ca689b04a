#pragma once
// One tree of the LBF face detector's cascades, read record by record from its file.
#include <cstdint>
#include <iosfwd>
#include <vector>

namespace qel::lbf {

struct RandomTree {
    struct Node {
        // Offsets of the two compared pixels in the normalised face frame.
        float x1 = 0;
        float y1 = 0;
        float x2 = 0;
        float y2 = 0;
        std::int32_t first_landmark = 0;
        std::int32_t second_landmark = 0;
        float threshold = 0;
        std::int32_t unused = 0;
    };

    // Numbered from 1 in heap order (children of n: 2n, 2n + 1); record 0 unused.
    std::vector<Node> nodes;
    std::vector<float> leaf_values;
    float reject_threshold = 0;
    std::int32_t tree_depth = 0;
    std::int32_t node_count = 0;
    std::int32_t leaf_count = 0;
};

// Reads `node_count` node records, `leaf_count` leaf scores and the reject threshold into a
// tree its caller sized (node_count + 1 records, leaf_count leaves); an unsized tree is an
// engine error.
void loadRandomTree(std::istream& in, RandomTree& tree);

}  // namespace qel::lbf
