/*
 * Lays a grid of reference boxes over the pyramid levels and converts them to unit coordinates.
 * The loop order (level, row, column, ratio) fixes an anchor's index, and the proposal stage uses
 * that index to find the anchor's scores and deltas in the network outputs, so reordering the
 * loops would pair boxes with the wrong values.
 */
#include "detector/mask_rcnn/anchors.h"

#include <cmath>
#include <cstdint>

namespace qel::processing {

namespace {
// Rounds cells / stride up, to match the loops in generateAnchors: 5 cells at stride 2 give (5 -
// 1) / 2 + 1 = 3, for positions 0, 2 and 4.
std::size_t steps(int cells, int stride) { return cells > 0 ? static_cast<std::size_t>((cells - 1) / stride + 1) : 0; }
}  // namespace

std::size_t anchorCount(std::size_t ratios, int stride, const std::vector<LevelSize>& levels) {
    std::size_t count = 0;
    for (const LevelSize& level : levels) count += steps(level.height, stride) * steps(level.width, stride) * ratios;
    return count;
}

std::vector<Box> generateAnchors(const std::vector<float>& scales, const std::vector<float>& ratios, int stride,
                                 const std::vector<LevelSize>& levels, int imageWidth, int imageHeight) {
    std::vector<Box> anchors;
    anchors.reserve(anchorCount(ratios.size(), stride, levels));
    for (std::size_t i = 0; i < levels.size(); ++i) {
        const int pixels = imageHeight / levels[i].height;
        std::vector<Box> shapes;
        for (const float r : ratios) {
            const float root = std::sqrt(r);
            shapes.emplace_back(0.0f, 0.0f, scales[i] * root, scales[i] / root);
        }
        for (int y = 0; y < levels[i].height; y += stride)
            for (int x = 0; x < levels[i].width; x += stride)
                for (const Box& shape : shapes)
                    anchors.emplace_back(static_cast<float>(std::int64_t{x} * pixels) - shape.width / 2,
                                         static_cast<float>(std::int64_t{y} * pixels) - shape.height / 2, shape.width,
                                         shape.height);
    }
    normalizeBoxes(anchors, imageWidth, imageHeight);
    return anchors;
}

}  // namespace qel::processing
