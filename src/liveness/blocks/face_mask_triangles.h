#pragma once
// The face mask's triangles: triples of face-mesh point indices whose union is the region of
// face_mask_loops.h, made by tools/face_mask_triangles.
#include <array>
#include <cstdint>
#include <vector>

#include "utils/never_destroyed.h"

namespace qel::modules {

extern const qel::utils::NeverDestroyed<const std::vector<std::array<std::int32_t, 3>>> kFaceMaskTriangles;

}  // namespace qel::modules
