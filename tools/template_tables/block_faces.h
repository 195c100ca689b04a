#pragma once
// The faces the "1000" extractor's ROC rows are measured on and checked with, as the blocks see
// them: each an RGB image with one fitted face object ({"image", "objects": [face]}). ORL
// photos get the hand box (orl_block_faces.h); the faces of a colour photo are those the "uld"
// detector block (precision level 3) finds and the "mesh" fitter block fits, at least
// kLeastFaceWidth pixels wide. Each face also comes scaled down to the widths of
// scaledFaceWidths() below its own (by more than a tenth) and fitted again there.
#include <string>
#include <vector>

#include "data/context/v2/context.h"
#include "template_tables/orl_block_faces.h"

namespace qel::tools::template_tables {

// Faces narrower than this (pixels) are left out: below it the separation of genuine and
// impostor pairs falls off (about eyes 16 px apart).
constexpr double kLeastFaceWidth = 40;

// The face box widths (pixels) faces are scaled down to: 80, 60, 40.
const std::vector<double>& scaledFaceWidths();

struct BlockFace {
    std::string person;  // pairs of one person are genuine, of two impostor
    std::string source;  // the face it was scaled from: scaled copies of one face are not paired
    double width;        // of its box, pixels
    data::context::v2::Context face;
};

class BlockFaces {
public:
    // `root`: the installation tree holding the "uld" and "mesh" blocks' files.
    BlockFaces(const std::string& root, const std::string& orl_dir);

    // Shot `shot` of ORL person `person`, as photographed.
    data::context::v2::Context orlFace(int person, int shot) { return _orl.face(person, shot); }
    // Persons `first` to `last` of ORL, shots 1 to 10, each as photographed and scaled.
    std::vector<BlockFace> orl(int first, int last);
    // The faces of the colour photo at `path`, each a person of its own, as found.
    std::vector<BlockFace> found(const std::string& path);
    // The same, each also scaled.
    std::vector<BlockFace> photo(const std::string& path);

private:
    std::vector<BlockFace> withScaledCopies(const std::string& person, const std::string& source,
                                            const data::context::v2::Context& face);

    OrlBlockFaces _orl;
    murn::vultex::zqu::ProcessingBlock _detector, _mesh;
};

}  // namespace qel::tools::template_tables
