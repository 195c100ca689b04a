/*
 * Computes where to look for a head in the next frame, and how large the head is, from its planar
 * transform.
 */
#include "tracker/legacy/head_search.h"

#include <algorithm>

#include "tracker/planar_transform.h"
#include "tracker/tracker_image_utils.h"

namespace libkoratracker {
namespace fc = facetrackerscommon;
namespace {

cv::Rect boundingOrCentre(const cv::Mat& transform, bool centreOnly) {
    const cv::Rect box = fc::transformBoundingRect(transform);
    // Integer division rounds down: a box at x = 10 of width 41 gives a rectangle starting at x =
    // 30.
    return centreOnly ? cv::Rect(box.x + box.width / 2, box.y + box.height / 2, 2, 2) : box;
}

}  // namespace

cv::Rect headSearchRect(const FaceHead& head, int margin, bool withPrediction, bool centreOnly) {
    cv::Rect rect = boundingOrCentre(head.transform, centreOnly);
    // A head without a motion has no predicted place, and an empty matrix could not be multiplied.
    if (withPrediction && !head.motion.empty())
        rect = fc::uniteRects(rect, boundingOrCentre(head.motion * head.transform, centreOnly));
    return fc::growRect(rect, margin);
}

float headSize(const cv::Mat& transform) {
    const cv::RotatedRect r = fc::transformRotatedRect(transform);
    return std::max(r.size.width, r.size.height);
}

}  // namespace libkoratracker
