#pragma once
// The loops of the face mask's region on the face mesh (indices of the fitter's mesh points, each
// listed in order around it): the outer boundary, then the two eye openings and the mouth opening.
#include <array>
#include <vector>

namespace qel::modules {

inline const std::array<std::vector<int>, 4> kFaceMaskLoops = {
    std::vector<int>{10,  109, 67,  103, 54,  21,  162, 127, 234, 93,  132, 58,  172, 136, 150, 149, 176, 148,
                     152, 377, 400, 378, 379, 365, 397, 288, 361, 323, 454, 356, 389, 251, 284, 332, 297, 338},
    std::vector<int>{7, 163, 144, 145, 153, 154, 155, 133, 173, 157, 158, 159, 160, 161, 246, 33},
    std::vector<int>{249, 263, 466, 388, 387, 386, 385, 384, 398, 362, 382, 381, 380, 374, 373, 390},
    std::vector<int>{13, 82, 81, 80, 191, 78, 95, 88, 178, 87, 14, 317, 402, 318, 324, 308, 415, 310, 311, 312}};

}  // namespace qel::modules
