#pragma once
// Anchor boxes of the region proposal network, in the order the network emits its outputs.
#include "detector/mask_rcnn/box_operations.h"

#include <cstddef>
#include <vector>

namespace qel::processing {

// One feature-pyramid level's size in cells.
struct LevelSize {
    int width;
    int height;
};

// Anchors per level (largest first, one scale each), row by row every `stride` cells, one
// per ratio at each cell: height scale / sqrt(r), width scale * sqrt(r), centred on the cell
// at (imageHeight / level height) pixels per cell. Unit coordinates of the image.
// `stride` >= 1 and every level height >= 1.
std::vector<Box> generateAnchors(const std::vector<float>& scales, const std::vector<float>& ratios, int stride,
                                 const std::vector<LevelSize>& levels, int imageWidth, int imageHeight);
// How many anchors generateAnchors makes.
std::size_t anchorCount(std::size_t ratios, int stride, const std::vector<LevelSize>& levels);

}  // namespace qel::processing
