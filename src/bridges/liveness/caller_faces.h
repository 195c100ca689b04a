#pragma once
// The caller's faces of the liveness block: the face objects of the caller's "objects", read
// before the block captures, and the pairing of the faces the block finds with them by box.
#include <array>
#include <cstdint>
#include <vector>

#include "data/context/v2/context.h"

namespace murn::vultex::zqu {

// A box [x1, y1, x2, y2] in fractions of the image's width and height.
using FaceBox = std::array<double, 4>;

// The least intersection over union of a found face's box and a caller's face box for the two to
// be one face: on the group photo the capturer's and the "uld" block's boxes of one face overlap
// 0.80 to 0.96, those of two faces not at all.
inline constexpr double kSameFaceOverlap = 0.5;

// "objects" other than an array of objects, or a face box with a corner that is not finite.
constexpr std::int32_t kCallerObjectsCode = 0x3c2f7e65;

struct CallerFace {
    std::int64_t position;  // in "objects"
    FaceBox box;
};

// The faces of `objects`, an array of objects: those isFaceObject takes (module_functions.h),
// each with its "bbox" of four finite numbers (else refused: no "bbox" or not four numbers with
// the blocks' box errors, a corner not finite with kCallerObjectsCode). Other objects are not read.
std::vector<CallerFace> callerFaces(const qel::data::context::v2::Context& objects);

// For each found box, the position of the caller's face it is, or -1: pairs are taken from the
// largest overlap down, each found box and each face at most once, while the overlap is at least
// kSameFaceOverlap.
std::vector<std::int64_t> matchFaces(const std::vector<FaceBox>& found, const std::vector<CallerFace>& faces);

}  // namespace murn::vultex::zqu
