/*
 * Lifts 2-D points into the plane z = 0, allocating once for the whole list.
 */
#include "fitter/shape.h"

namespace qel::fitter {

std::vector<cv::Point3f> toPoints3d(const std::vector<cv::Point2f>& points) {
    std::vector<cv::Point3f> widened;
    widened.reserve(points.size());
    for (const cv::Point2f& p : points) widened.emplace_back(p.x, p.y, 0.f);
    return widened;
}

}  // namespace qel::fitter
