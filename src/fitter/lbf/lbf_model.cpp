/*
 * Reads the cascade from a stream in fixed order: two parameter blocks, the forest, the regression
 * weights and the 3-D reference points. The first parameter block governs the rest, since later
 * sections repeat its counts or must be large enough for them. Counts are checked, and the bytes
 * they imply requested, before the large tables are allocated. The stream is left just behind the
 * reference points, where the LbfFitter constructor reads on.
 */
#include "fitter/lbf/lbf_model.h"

#include <algorithm>

#include "fitter/lbf/lbf_geometry.h"
#include "utils/binaryio/binaryio.h"
#include "utils/rassert/error.h"

namespace qel::lbf {
namespace {

using utils::binaryio::bifstream;
using utils::binaryio::loadIntBin;
using utils::binaryio::requireReadable;
using utils::binaryio::saturatedProduct;

// A negative value would wrap, -1 becoming 2^64 - 1, so a count's sign has to be tested before it
// is converted.
std::uint64_t u64(std::int32_t value) { return static_cast<std::uint64_t>(value); }

}  // namespace

void LbfModel::read(std::istream& stream) {
    bifstream in(stream);
    read(in);
}

void LbfModel::read(bifstream& in) {
    QEL_ASSERT(in.is_open() && in.good(), 0x00000000);
    loadParams(in, params);
    loadParams(in, pose_params);
    // Sorting puts the largest index last, which the check through back() relies on.
    std::sort(params.point_indices.begin(), params.point_indices.end());
    std::sort(pose_params.point_indices.begin(), pose_params.point_indices.end());
    // An index of 67 needs at least 68 stored points, hence the strict comparison.
    QEL_ASSERT_EXPLAINED(params.mean_shape.size() > static_cast<std::size_t>(params.point_indices.back()), 0x8db45669,
                         "the stored mean shape lacks points that the parameter block selects", "");
    // A copy is needed because params.mean_shape is both the source and the destination of the
    // selection.
    const std::vector<cv::Point2f> stored = params.mean_shape;
    selectByIndices(stored, params.mean_shape, params.point_indices);
    // The fit places this shape in the face's box: without extent every point would be NaN.
    QEL_ASSERT_EXPLAINED(hasExtent(params.mean_shape), 0x88aacae3, "the mean shape has no extent on an axis", "");
    // The pose pairing reads positions up to 20. Only 68-point shapes go through these indices;
    // estimatePose uses a 29-point shape whole.
    QEL_ASSERT_EXPLAINED(params.num_points != 68 || pose_params.point_indices.size() >= 21, 0x03d71fb5,
                         "the pose block of a 68-point model selects fewer than 21 points", "");
    readForest(in);
    readRegression(in);
    readReferencePoints(in);
}

void LbfModel::readForest(bifstream& in) {
    const std::int32_t num_points = loadIntBin(in);
    const std::int32_t tree_count = loadIntBin(in);
    const std::int32_t tree_depth = loadIntBin(in);
    const std::int32_t stage_count = loadIntBin(in);
    // Checked before the shifts below, which use the depth as their shift count.
    QEL_ASSERT_EXPLAINED(tree_depth >= 1 && tree_depth <= kMaxTreeDepth, 0x0af35aa2, "the tree depth lies outside 1 to 20", "");
    QEL_ASSERT_EXPLAINED(tree_count >= 1 && stage_count >= 0 && params.stage_count >= 0, 0xf04cb978,
                         "a tree or stage count of the model is not positive", "");
    QEL_ASSERT_EXPLAINED(num_points == params.num_points, 0xc0ae9ede,
                         "the forest's point count differs from the parameter block's", "");
    QEL_ASSERT_EXPLAINED(tree_count == params.tree_count, 0x87b7f186,
                         "the forest's tree count differs from the parameter block's", "");
    QEL_ASSERT_EXPLAINED(tree_depth == params.tree_depth, 0xc8106fc7,
                         "the forest's tree depth differs from the parameter block's", "");
    // Surplus stages are accepted and read as well, because the sections behind them have to be
    // reached.
    QEL_ASSERT_EXPLAINED(stage_count >= params.stage_count, 0xaaab569a,
                         "the model stores fewer stages than the parameter block runs", "");

    // Nodes and leaves of a full binary tree: depth 5 has 31 nodes, 16 of them leaves.
    const std::int32_t node_count = (1 << tree_depth) - 1;
    const std::int32_t leaf_count = 1 << (tree_depth - 1);
    // Per tree and node: four float64 offsets and one float32 threshold.
    const std::uint64_t node_bytes = 4 * sizeof(double) + sizeof(float);
    // The saturated product keeps huge counts from wrapping round to a small size that would pass.
    requireReadable(in, saturatedProduct({u64(stage_count), u64(num_points), u64(tree_count), u64(node_count), node_bytes}));
    // Slot 0 of each row stays zero and the trees follow from slot 1. Node n of tree k sits at k *
    // node_count + n + 1, so at depth 5 tree 2 starts at slot 63.
    const std::size_t row_length = static_cast<std::size_t>(tree_count) * static_cast<std::size_t>(node_count) + 1;
    // Scratch space for the offsets of one tree, reused for each: 31 nodes need 124 doubles.
    std::vector<double> offsets(stage_count > 0 ? static_cast<std::size_t>(node_count) * 4 : 0);

    stages.assign(static_cast<std::size_t>(stage_count), Stage{});
    for (Stage& stage : stages) {
        stage.num_points = num_points;
        stage.tree_count = tree_count;
        stage.tree_depth = tree_depth;
        stage.node_count = node_count;
        stage.leaf_count = leaf_count;
        stage.features.assign(static_cast<std::size_t>(num_points), std::vector<cv::Vec4f>(row_length, cv::Vec4f::all(0)));
        for (std::vector<cv::Vec4f>& row : stage.features) {
            for (std::size_t k = 0; k < static_cast<std::size_t>(tree_count); ++k) {
                utils::binaryio::loadDoubleArrayBin(offsets.data(), node_count * 4, in);
                cv::Vec4f* nodes = row.data() + k * static_cast<std::size_t>(node_count) + 1;
                for (std::size_t n = 0; n < static_cast<std::size_t>(node_count); ++n) {
                    // Offsets are float64 in the file but kept as float32.
                    for (int c = 0; c < 4; ++c) nodes[n][c] = static_cast<float>(offsets[4 * n + c]);
                }
            }
        }
        // A stage's thresholds are stored after the offsets of all its points, so the two loops
        // cannot be merged. Both tables use the same slot for the same node.
        stage.thresholds.assign(static_cast<std::size_t>(num_points), std::vector<float>(row_length, 0.0f));
        for (std::vector<float>& row : stage.thresholds) {
            for (std::size_t k = 0; k < static_cast<std::size_t>(tree_count); ++k) {
                utils::binaryio::loadFloatArrayBin(row.data() + k * static_cast<std::size_t>(node_count) + 1, node_count, in);
            }
        }
    }
}

void LbfModel::readRegression(bifstream& in) {
    const std::int32_t num_points = params.num_points;
    const std::int32_t dim_y = loadIntBin(in);
    const std::int32_t dim_x = loadIntBin(in);
    const std::int32_t weight_stage_count = loadIntBin(in);
    QEL_ASSERT(num_points == dim_y, 0x00000000);
    QEL_ASSERT_EXPLAINED(dim_x >= 0 && weight_stage_count >= 0, 0xe7eda2b9, "a regression count of the model is negative", "");
    QEL_ASSERT_EXPLAINED(weight_stage_count >= params.stage_count, 0xfb8779e2,
                         "the model stores fewer regression stages than the parameter block runs", "");
    // The least row length the model needs: 68 points, 10 trees and depth 5 give 2 * 68 * 10 * 16
    // = 21760. Longer rows are accepted.
    const std::uint64_t leaves = saturatedProduct({2, u64(params.num_points), u64(params.tree_count),
                                                   u64(1) << (params.tree_depth - 1)});
    QEL_ASSERT_EXPLAINED(u64(dim_x) >= leaves, 0xb7959054, "the regression rows are shorter than the model's leaves", "");
    requireReadable(in, saturatedProduct({u64(weight_stage_count), u64(dim_y), u64(dim_x), sizeof(float)}));

    regression_weights.assign(static_cast<std::size_t>(weight_stage_count), {});
    for (auto& stage : regression_weights) {
        // Weights are stored stage by stage, each with dim_y rows of dim_x floats; the row buffer
        // must have its full length before the load writes into it.
        stage.assign(static_cast<std::size_t>(dim_y), std::vector<float>(static_cast<std::size_t>(dim_x)));
        for (std::vector<float>& row : stage) utils::binaryio::loadFloatArrayBin(row.data(), dim_x, in);
    }
}

void LbfModel::readReferencePoints(bifstream& in) {
    const std::int32_t count = loadIntBin(in);
    // The sign test comes first, so the conversion never sees a negative count. The upper bound
    // matches the eight entries of the pose pairing table. Zero is allowed, and estimatePose then
    // leaves the pose at its default.
    QEL_ASSERT_EXPLAINED(count >= 0 && u64(count) <= kMaxReferencePoints, 0x1d6bca9e,
                         "the model holds a negative count or more than eight reference points", "");
    reference_points.assign(static_cast<std::size_t>(count), cv::Point3f());
    for (cv::Point3f& p : reference_points) {
        p.x = utils::binaryio::loadFloatBin(in);
        p.y = utils::binaryio::loadFloatBin(in);
        p.z = utils::binaryio::loadFloatBin(in);
    }
}

}  // namespace qel::lbf
