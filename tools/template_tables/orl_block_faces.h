#pragma once
// The ORL faces (../shared/data/orl-faces, people s1-s40, ten 92 x 112 gray photos each) as the
// recognition blocks see them: the photo as an RGB image and one face object, its box the hand
// box x 9-82, y 11-100, fitted by the installation's "mesh" face fitter block. The template
// tables' tool measures the "1000" extractor on them, and the tests check it with them.
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "data/context/v2/context.h"
#include "block_factory/block_factory.h"

namespace qel::tools::template_tables {

class OrlBlockFaces {
public:
    // `root`: the installation tree holding share/processing_block/face_fitter/mesh/1.enc.
    OrlBlockFaces(const std::string& root, std::string orl_dir);

    // Person 1 to 40, shot 1 to 10: {"image", "objects": [the fitted face]}.
    data::context::v2::Context face(int person, int shot);

private:
    std::string _orl_dir;
    murn::vultex::zqu::ProcessingBlock _mesh;
};

// {"image": `rgb` (8-bit, 3 channels), "objects": [{"class": "face", "bbox": `box` relative to
// the image}]}.
data::context::v2::Context faceContext(const cv::Mat& rgb, const cv::Rect2d& box);

// A block of the installation under `root` by unit type and modification.
murn::vultex::zqu::ProcessingBlock installedBlock(const std::string& root, const std::string& unit_type,
                                                  const std::string& modification);

}  // namespace qel::tools::template_tables
