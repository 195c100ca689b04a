/*
 * Fills a tree that its caller has already sized, reading nodes, leaf values and the reject
 * threshold in stored order.
 */
#include "fitter/lbf/random_tree.h"

#include "utils/binaryio/binaryio.h"
#include "utils/rassert/error.h"

namespace qel::lbf {

void loadRandomTree(std::istream& stream, RandomTree& tree) {
    // The loops below run over the vectors, so their sizes decide how much is read.
    QEL_ASSERT_EXPLAINED(tree.node_count >= 0 && tree.leaf_count >= 0 &&
                             tree.nodes.size() == static_cast<std::size_t>(tree.node_count) + 1 &&
                             tree.leaf_values.size() == static_cast<std::size_t>(tree.leaf_count),
                         0x67589f06, "the tree is not sized for its counts", "");
    utils::binaryio::bifstream in(stream);
    using utils::binaryio::loadFloatBin;
    using utils::binaryio::loadIntBin;
    // Record 0 is not in the stream: seven nodes fill records 1 to 7.
    for (std::size_t n = 1; n < tree.nodes.size(); ++n) {
        RandomTree::Node& node = tree.nodes[n];
        node.x1 = loadFloatBin(in);
        node.y1 = loadFloatBin(in);
        node.x2 = loadFloatBin(in);
        node.y2 = loadFloatBin(in);
        node.first_landmark = loadIntBin(in);
        node.second_landmark = loadIntBin(in);
        // Stored before the threshold, so it must be consumed here to keep later reads aligned.
        node.unused = loadIntBin(in);
        node.threshold = loadFloatBin(in);
    }
    for (float& value : tree.leaf_values) value = loadFloatBin(in);
    tree.reject_threshold = loadFloatBin(in);
}

}  // namespace qel::lbf
