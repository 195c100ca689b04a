#pragma once
// Shape geometry of the LBF fitter and the LBF face detector: bounds, normalisation into the
// unit square, placing into a box, similarity transforms between shapes, eye centres and the
// face region implied by two eye points. Stateless free functions.
#include <cstdint>
#include <vector>

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

namespace qel::lbf {

struct Params;

struct ShapeBounds {
    double min_x = 0;
    double max_x = 0;
    double min_y = 0;
    double max_y = 0;
};

// Fails on an empty shape.
ShapeBounds shapeBounds(const std::vector<cv::Point2f>& shape);
// Whether the shape's bounding box has a positive, finite width and height: placing or
// normalising a shape divides by both.
bool hasExtent(const std::vector<cv::Point2f>& shape);
// Every point mapped into [0, 1] by the shape's own bounding box.
std::vector<cv::Point2f> normalizeShape(const std::vector<cv::Point2f>& shape);
// The shape stretched so that its bounding box fills `box` (left, top, width, height).
std::vector<cv::Point2f> placeShapeInRect(const cv::Rect2f& box, const std::vector<cv::Point2f>& shape);
// Least-squares similarity [a, b, tx; -b, a, ty] (2 x 3, CV_64F) mapping p onto q.
void fitSimilarity(const std::vector<cv::Point2f>& p, const std::vector<cv::Point2f>& q, cv::Mat& transform);
// After centring both shapes: forward maps the source onto the destination, inverse the
// destination onto the source. Either output may be null.
void similarityBetweenShapes(const std::vector<cv::Point2f>& src_shape, const std::vector<cv::Point2f>& dst_shape,
                             cv::Mat* forward, cv::Mat* inverse);
// Means of the two eye ranges chosen by the shape's point count; fails when the shape is
// shorter than its ranges.
void eyeCentres(const std::vector<cv::Point2f>& shape, cv::Point2f& first_eye, cv::Point2f& second_eye);
// The square face region, turned with the eye line, that the block's mean shape gives for two
// eye points in an image of the given size. Coincident or non-finite eyes are refused.
cv::RotatedRect rectFromEyes(const Params& params, const cv::Point2f& first_eye, const cv::Point2f& second_eye,
                             std::int32_t image_width, std::int32_t image_height);

}  // namespace qel::lbf
