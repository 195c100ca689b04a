#pragma once
// For each fitter layout, the index of the point (in the layout's order) that carries each
// feature identifier, or -1 when the layout gives that feature to no point.
#include <array>
#include <cstdint>

#include "keypoints/qel_keypoints.h"

namespace qel::fitter::feature_tables {

using Table = std::array<std::int32_t, QelKeyPoints::FEATURES_COUNT>;

//                          feature: 0    1    2    3    4   5    6    7    8    9   10   11  12  13  14  15  16   17   18   19
constexpr Table kEyes            = {-1,  -1,  -1,  -1,  -1, -1,  -1,  -1,  -1,  -1,   0,   1, -1, -1, -1, -1, -1,  -1,  -1,  -1};
constexpr Table kEsr             = { 8,  10,  22,  23,  34, 25,  11,   9,  18,  19,  16,  17, 20, 21, -1, -1, -1,  -1,  -1,  -1};
constexpr Table kLbf29           = {11,  14,  23,  25,  26, 24,  17,  20,   8,  10,  29,  30,  7,  9, -1, -1, -1,  -1,  -1,  -1};
constexpr Table kLbf68           = {36,  39,  48,  54,  57, 51,  42,  45,  31,  35,  68,  69, 30, 33, -1, -1, -1,  -1,  -1,  -1};
constexpr Table kFda             = { 6,   8,  17,  19,  -1, -1,   9,  11,  13,  15,   7,  10, 14, -1, -1, -1, 12,  16,  20,  18};
constexpr Table kMesh            = {33, 133,  78, 308,  16,  0, 362, 263, 218, 294, 468, 469,  1,  2, -1, -1, 93, 361, 152,  -1};
constexpr Table kIris            = {-1,  -1,  -1,  -1,  -1, -1,  -1,  -1,  -1,  -1,   0,  20, -1, -1, -1, -1, -1,  -1,  -1,  -1};

}  // namespace qel::fitter::feature_tables
