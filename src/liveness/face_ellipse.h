#pragma once
// The elliptic face region of the depth variants, from the two eyes: foci on the perpendicular
// to the eye line through the eyes' midpoint, `above` eye distances above it and `below` under
// it, major axis `major` eye distances. Coordinates in 32-bit float; box bounds are clamped in
// floating point before they become integers, so far or non-finite eyes give an empty box.
#include <opencv2/core/types.hpp>

namespace qel::liveness {

class FaceEllipse {
public:
    FaceEllipse(const cv::Point2f& left_eye, const cv::Point2f& right_eye, float above, float below, float major);

    // Rows (or columns) of the ellipse's box within [0, limit).
    cv::Range rows(int limit) const;
    cv::Range cols(int limit) const;
    // Whether pixel (column j, row i) lies in the ellipse (sum of focal distances at most L).
    bool contains(int j, int i) const;

private:
    cv::Point2f _f1, _f2, _centre;
    float _major = 0, _semi_major = 0, _semi_minor = 0;
};

}  // namespace qel::liveness
