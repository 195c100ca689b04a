/*
 * Refines a landmark shape in stages of decision trees, starting from the mean shape placed in the
 * face box. In each stage fit has computeLeaves walk the trees on pixel pairs near the current
 * points, then applyStage adds the weights of the leaves reached, and the frame scale is taken
 * anew from the moved shape. Both steps of a stage have to use the same scale, and the leaves
 * buffer carries the result of the first to the second.
 */
#include <cmath>

#include <opencv2/core.hpp>

#include "fitter/lbf/lbf_geometry.h"
#include "fitter/lbf/lbf_model.h"
#include "fitter/lbf/npd_table.h"
#include "utils/rassert/error.h"

namespace qel::lbf {
namespace {

// A truncated position as an index within [0, last]; NaN gives 0.
int clampedIndex(float truncated, int last) {
    // The negated test also catches NaN, whose cast to int would be undefined.
    if (!(truncated >= 0)) return 0;
    if (truncated >= static_cast<float>(last)) return last;
    return static_cast<int>(truncated);
}

}  // namespace

std::vector<cv::Point2f> LbfModel::fit(const cv::Mat& image, const cv::Rect2f& box, const std::optional<cv::Point2f>& centre,
                                       bool bgr, bool rgb, float angle) const {
    QEL_ASSERT_EXPLAINED(!image.empty() && image.depth() == CV_8U && image.channels() == ((bgr || rgb) ? 3 : 1), 0x728d0be4,
                         "the image form does not match the pixel layout asked for", "");
    const std::vector<cv::Point2f> reference = placeShapeInRect(box, params.mean_shape);
    std::vector<std::int32_t> leaves(static_cast<std::size_t>(params.tree_count) * static_cast<std::size_t>(params.num_points), 0);

    std::vector<cv::Point2f> current = reference;
    if (std::abs(static_cast<double>(angle)) > 1e-6) {
        const cv::Point2f c = centre ? *centre : cv::Point2f(box.x + box.width / 2, box.y + box.height / 2);
        const float s = std::sin(angle);
        const float k = std::cos(angle);
        // The angle is in radians and y points down: at a quarter turn a point 10 pixels right of
        // the centre lands 10 pixels above it.
        for (cv::Point2f& p : current) {
            const float dx = p.x - c.x;
            const float dy = p.y - c.y;
            p = cv::Point2f(c.x + k * dx + s * dy, c.y + k * dy - s * dx);
        }
    }

    cv::Mat transform;
    const auto frameScale = [&] {
        similarityBetweenShapes(current, reference, nullptr, &transform);
        QEL_ASSERT(transform.empty() == false, 0x00000000);
        const double* m = transform.ptr<double>();
        // Turns offsets given as fractions of the box into pixels. With an identity transform a
        // 200-wide box gives a = 200 and b = 0, so an x offset of 0.1 is 20 pixels; m[2] and m[5]
        // are the translation and are left out.
        return FrameScale{static_cast<float>(m[0] * box.width), static_cast<float>(m[1] * box.width),
                          static_cast<float>(m[3] * box.height), static_cast<float>(m[4] * box.height)};
    };
    FrameScale scale = frameScale();
    for (std::size_t i = 0; i < static_cast<std::size_t>(params.stage_count); ++i) {
        computeLeaves(i, image, bgr, rgb, current, scale, leaves);
        applyStage(i, leaves, scale, current);
        scale = frameScale();
    }
    return current;
}

void LbfModel::computeLeaves(std::size_t stage_index, const cv::Mat& image, bool bgr, bool rgb,
                             const std::vector<cv::Point2f>& shape, const FrameScale& scale,
                             std::vector<std::int32_t>& leaves) const {
    const Stage& stage = stages[stage_index];
    const NpdTable& npd = npdTable();
    const int last_col = image.cols - 1;
    const int last_row = image.rows - 1;
    const auto pixel = [&](float x, float y) -> int {
        const uchar* row = image.ptr<uchar>(clampedIndex(std::trunc(y), last_row));
        const int col = clampedIndex(std::trunc(x), last_col);
        if (bgr) {
            const uchar* p = row + 3 * col;
            // The weights sum to 127, so white gives 255 x 127 >> 7 = 253 and the gray value stays
            // below 256.
            return (14 * p[0] + 75 * p[1] + 38 * p[2]) >> 7;
        }
        if (rgb) {
            const uchar* p = row + 3 * col;
            return (38 * p[0] + 75 * p[1] + 14 * p[2]) >> 7;
        }
        return row[col];
    };

    const std::size_t trees = static_cast<std::size_t>(stage.tree_count);
    const std::size_t nodes = static_cast<std::size_t>(stage.node_count);
    const std::int32_t leaf_count = stage.leaf_count;
    for (std::size_t j = 0; j < static_cast<std::size_t>(stage.num_points); ++j) {
        const float x = shape[j].x;
        const float y = shape[j].y;
        const std::vector<cv::Vec4f>& features = stage.features[j];
        const std::vector<float>& thresholds = stage.thresholds[j];
        for (std::size_t k = 0; k < trees; ++k) {
            // Nodes are numbered as in a heap from 1, with children 2n and 2n + 1, so slot 0 of a
            // tree's block is not read.
            std::int32_t n = 1;
            for (std::int32_t level = 1; level < stage.tree_depth; ++level) {
                const std::size_t at = k * nodes + static_cast<std::size_t>(n);
                const cv::Vec4f& f = features[at];
                const int g1 = pixel(x + (scale.a * f[0] + scale.b * f[1]) + 0.5f, y + (scale.c * f[0] + scale.e * f[1]) + 0.5f);
                const int g2 = pixel(x + (scale.a * f[2] + scale.b * f[3]) + 0.5f, y + (scale.c * f[2] + scale.e * f[3]) + 0.5f);
                n = npd[g1][g2] >= thresholds[at] ? 2 * n + 1 : 2 * n;
            }
            const std::int32_t g = static_cast<std::int32_t>(j * trees + k);
            // Position of the leaf's x weight; the y weight follows it, hence the factor 2. With
            // leaf_count 16 and depth 5, n ends in 16 to 31, so tree 0 gets 0 to 30 and tree 1
            // gets 32 to 62.
            leaves[static_cast<std::size_t>(g)] = 2 * (n + (g - 1) * leaf_count);
        }
    }
}

void LbfModel::applyStage(std::size_t stage_index, const std::vector<std::int32_t>& leaves, const FrameScale& scale,
                          std::vector<cv::Point2f>& shape) const {
    const std::vector<std::vector<float>>& weights = regression_weights[stage_index];
    for (std::size_t p = 0; p < static_cast<std::size_t>(params.num_points); ++p) {
        const float* row = weights[p].data();
        float dx = 0;
        float dy = 0;
        // Each tree contributes one leaf, so this sum equals a product with a long 0/1 vector; a
        // point draws on the trees of all points, not just its own.
        for (std::int32_t e : leaves) {
            dx += row[e];
            dy += row[e + 1];
        }
        shape[p].x += scale.a * dx + scale.b * dy;
        shape[p].y += scale.c * dx + scale.e * dy;
    }
}

}  // namespace qel::lbf
