/*
 * Derives the foci and axes of an ellipse from two eye points, then answers bounding-box and
 * pixel-membership queries from them.
 */
#include "liveness/face_ellipse.h"

#include <cmath>

namespace qel::liveness {
namespace {

// trunc(value) within [0, limit]; NaN gives 0.
int clampedTrunc(float value, int limit) {
    // The negated test also catches NaN; clamping comes before the cast because converting an
    // out-of-range float to int is undefined.
    if (!(value > 0.0f)) return 0;
    if (value >= static_cast<float>(limit)) return limit;
    return static_cast<int>(value);
}

float distanceToPoint(float x, float y, const cv::Point2f& p) {
    const double dx = x - p.x, dy = y - p.y;
    return static_cast<float>(std::sqrt(dx * dx + dy * dy));
}

}  // namespace

FaceEllipse::FaceEllipse(const cv::Point2f& left, const cv::Point2f& right, float above, float below, float major) {
    // (d, -e) is the eye vector. For eyes at (0, 0) and (60, 0) with 0.4, 1 and 2.5, the foci are
    // (30, -24) and (30, 60) and the major axis is 150.
    const float d = right.x - left.x, e = left.y - right.y;
    const float cx = (left.x + right.x) / 2, cy = (left.y + right.y) / 2;
    _f1 = {cx - above * e, cy - above * d};
    _f2 = {cx + below * e, cy + below * d};
    _major = major * static_cast<float>(std::sqrt(static_cast<double>(d * d + e * e)));
    _semi_major = _major / 2;
    _centre = {(_f1.x + _f2.x) / 2, (_f1.y + _f2.y) / 2};
    const float c = distanceToPoint(_f1.x, _f1.y, _f2) / 2;
    _semi_minor = std::sqrt(_semi_major * _semi_major - c * c);
}

cv::Range FaceEllipse::rows(int limit) const {
    return {clampedTrunc(_centre.y - _semi_major, limit), clampedTrunc(_centre.y + _semi_major, limit)};
}

cv::Range FaceEllipse::cols(int limit) const {
    return {clampedTrunc(_centre.x - _semi_minor, limit), clampedTrunc(_centre.x + _semi_minor, limit)};
}

bool FaceEllipse::contains(int j, int i) const {
    const float x = static_cast<float>(j), y = static_cast<float>(i);
    return distanceToPoint(x, y, _f1) + distanceToPoint(x, y, _f2) <= _major;
}

}  // namespace qel::liveness
