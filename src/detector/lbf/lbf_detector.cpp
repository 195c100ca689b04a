// The detector file, in host byte order (int32 and float32 values):
//   start label 0xf7878b0e; the LBF parameter block; tree count T; tree depth D (1 to 20);
//   T trees of 2^D - 1 node records (x1, y1, x2, y2, anchor i1, anchor i2, reserved,
//   threshold), 2^(D-1) leaf values and a reject threshold; the verification network.
#include "detector/lbf/lbf_detector.h"

#include <cmath>
#include <fstream>

#include "inference/network/load_network.h"
#include "detector/lbf/lbf_detector_loader.h"
#include "fitter/lbf/lbf_geometry.h"
#include "utils/binaryio/binaryio.h"
#include "utils/rassert/error.h"

namespace qel::detector {
namespace {

constexpr std::int32_t detector_start_label = static_cast<std::int32_t>(0xf7878b0e);
constexpr std::int32_t kMaxTreeDepth = 20;
// Bytes of one node record in the file.
constexpr std::uint64_t kNodeRecordBytes = 32;

bool isAnchor(std::int32_t index, std::size_t shape_size) {
    return index >= 0 && static_cast<std::size_t>(index) < shape_size;
}

}  // namespace

LBFDetector::LBFDetector() : npd_table(lbf::npdTable()) {}

void LBFDetector::load(const std::string& path) {
    std::ifstream input_detector(path, std::ios::binary);
    QEL_ASSERT_FILE_OPEN(input_detector.is_open() && input_detector.good(), 0x8a5a6372, path, "");
    const std::int32_t start_label = utils::binaryio::loadIntBin(input_detector);
    QEL_ASSERT(start_label == detector_start_label, 0);
    lbf::loadParams(input_detector, params);

    std::vector<cv::Point2f> selected;
    lbf::selectByIndices(params.mean_shape, selected, params.point_indices);
    params.mean_shape = selected;
    // The anchors are placed by the shape normalised into its own box: both sides must be
    // positive and finite.
    QEL_ASSERT_EXPLAINED(lbf::hasExtent(params.mean_shape), 0xbd7c0eef, "the mean shape has no extent on an axis", "");

    loadTrees(input_detector);
    const std::vector<cv::Point2f> anchors = lbf::normalizeShape(params.mean_shape);
    for (lbf::RandomTree& tree : rtrees) {
        for (std::size_t n = 1; n < tree.nodes.size(); ++n) {
            lbf::RandomTree::Node& node = tree.nodes[n];
            QEL_ASSERT_EXPLAINED(isAnchor(node.first_landmark, anchors.size()) &&
                                     isAnchor(node.second_landmark, anchors.size()),
                                 0xe096d00d, "a node is anchored to a point outside the mean shape", "");
            node.x1 += anchors[node.first_landmark].x;
            node.y1 += anchors[node.first_landmark].y;
            node.x2 += anchors[node.second_landmark].x;
            node.y2 += anchors[node.second_landmark].y;
        }
    }
    QEL_ASSERT(rtrees.empty() == false, 0);
    loadVerifier(input_detector);
}

void LBFDetector::loadTrees(std::ifstream& in_rtree) {
    QEL_ASSERT(in_rtree.is_open() && in_rtree.good(), 0);
    utils::binaryio::bifstream in(in_rtree);
    const std::int32_t tree_count = utils::binaryio::loadIntBin(in);
    const std::int32_t depth = utils::binaryio::loadIntBin(in);
    QEL_ASSERT(tree_count >= 0, 0x612b9dff);
    QEL_ASSERT(depth >= 1 && depth <= kMaxTreeDepth, 0xb8a3e5ca);
    const std::int32_t node_count = (1 << depth) - 1;
    const std::int32_t leaf_count = 1 << (depth - 1);
    const std::uint64_t tree_bytes = kNodeRecordBytes * node_count + sizeof(float) * (leaf_count + 1);
    utils::binaryio::requireReadable(in, tree_bytes * static_cast<std::uint64_t>(tree_count));

    rtrees.assign(static_cast<std::size_t>(tree_count), lbf::RandomTree{});
    for (lbf::RandomTree& tree : rtrees) {
        tree.tree_depth = depth;
        tree.node_count = node_count;
        tree.leaf_count = leaf_count;
        tree.nodes.resize(static_cast<std::size_t>(node_count) + 1);
        tree.leaf_values.resize(static_cast<std::size_t>(leaf_count));
        lbf::loadRandomTree(in_rtree, tree);
    }
}

void LBFDetector::loadVerifier(std::istream& in) {
    verifier.net = cnn::loadNetwork(in, cnn::RuntimeSettings());
    const cnn::Size input_size = verifier.net->input_size();
    QEL_ASSERT(input_size.rows == input_size.cols, 0);
    // The crop fills one channel of at least one pixel.
    QEL_ASSERT(input_size.channels == 1 && input_size.rows >= 1 && input_size.rows <= 4096, 0x31fcf997);
    verifier.input_side = static_cast<std::int32_t>(input_size.rows);
}

}  // namespace qel::detector

namespace qel::lbf_detector_loader {

cv::Ptr<detector::FaceDetector> load_lbf_detector(const std::string& path) {
    cv::Ptr<detector::LBFDetector> detector = cv::makePtr<detector::LBFDetector>();
    detector->load(path);
    return detector;
}

}  // namespace qel::lbf_detector_loader
