/*
 * Measures how much of a crop's area falls outside an image, as 1 minus the inside area over the
 * whole area. Upright boxes need just interval arithmetic; a region of a warped crop is carried
 * into the image as a quadrilateral and intersected with the image rectangle.
 */
#include "face_geometry/crop_share.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include <opencv2/imgproc.hpp>

namespace qel::crop_by_fda {

double shareOutside(const cv::Rect2d& crop, const cv::Size& size) {
    const double area = crop.width * crop.height;
    // Written as a negated comparison so that a width or height that is not a number is refused
    // too.
    if (!std::isfinite(crop.x) || !std::isfinite(crop.y) || !(crop.width > 0 && crop.height > 0) || !std::isfinite(area))
        return std::numeric_limits<double>::quiet_NaN();
    // A crop at x = -10 of width 100 in a 200 wide image keeps 90 columns; with all rows inside
    // the share is 0.1.
    const double inside_w = std::min(crop.x + crop.width, double(size.width)) - std::max(crop.x, 0.0);
    const double inside_h = std::min(crop.y + crop.height, double(size.height)) - std::max(crop.y, 0.0);
    // Has to precede the product: two negative overlaps would multiply to a positive area.
    if (!(inside_w > 0 && inside_h > 0)) return 1;
    return std::clamp(1 - inside_w * inside_h / area, 0.0, 1.0);
}

double shareOutside(const cv::Mat& transform, const cv::Rect& region, const cv::Size& size) {
    const cv::Matx23d map(transform);
    std::vector<cv::Point2f> corners;
    for (const cv::Point& corner : {region.tl(), cv::Point(region.br().x, region.y), region.br(),
                                     cv::Point(region.x, region.br().y)}) {
        const cv::Vec2d p = map * cv::Vec3d(corner.x, corner.y, 1);
        if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || std::fabs(p[0]) > 1e7 || std::fabs(p[1]) > 1e7) return 1;
        corners.emplace_back(float(p[0]), float(p[1]));
    }
    const double area = std::fabs(cv::contourArea(corners));
    if (!(area > 0)) return std::numeric_limits<double>::quiet_NaN();
    const std::vector<cv::Point2f> image = {{0, 0}, {float(size.width), 0}, {float(size.width), float(size.height)},
                                            {0, float(size.height)}};
    std::vector<cv::Point2f> common;
    // The last argument makes a quadrilateral lying wholly within the image, or the reverse, count
    // as overlap.
    const double inside = double(cv::intersectConvexConvex(corners, image, common, true));
    return std::clamp(1 - inside / area, 0.0, 1.0);
}

}  // namespace qel::crop_by_fda
