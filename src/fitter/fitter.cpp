/*
 * Turns an upright integer rectangle into a rotated one at angle 0 and hands it to the subclass's
 * fit with key points.
 */
#include "fitter/fitter.h"

namespace qel::fitter {

cv::Ptr<IShape> IFitter::fit(const ImagePtr& image, const cv::Rect& rect, const QelKeyPoints& initial_keypoints,
                             float focal_length) {
    const cv::Rect2f r(rect);
    const cv::RotatedRect rrect(cv::Point2f(r.x + 0.5f * r.width, r.y + 0.5f * r.height), r.size(), 0.f);
    return fit(image, rrect, QelKeyPoints(initial_keypoints), focal_length);
}

}  // namespace qel::fitter
