#pragma once
// Planar transforms: 3 x 3 CV_32F matrices mapping head coordinates (the unit square)
// to frame pixels; points are mapped by the first two rows.
#include <vector>

#include <opencv2/core.hpp>

namespace facetrackerscommon {

// (0, 0), (0, 1), (1, 1), (1, 0): their images are a head's corners c0..c3.
const std::vector<cv::Point2f>& unitSquareCorners();

cv::Mat identityTransform();
// The unit square onto the rectangle.
cv::Mat rectToTransform(const cv::Rect2f& rect);
// T = M T.
void premultiply(cv::Mat& T, const cv::Mat& M);
void translateTransform(cv::Mat& T, float dx, float dy);
// a/(a+b) A + b/(a+b) B.
cv::Mat blendTransforms(const cv::Mat& A, const cv::Mat& B, float a, float b);
// B inverse(A) C.
cv::Mat transferTransform(const cv::Mat& A, const cv::Mat& B, const cv::Mat& C);
// M such that M T is T scaled by (sx, sy) about the head centre, turned by `angle`
// (radians) about its frame centre and moved by (tx, ty).
cv::Mat relativeTransform(const cv::Mat& T, float angle, float tx, float ty, float sx, float sy);

std::vector<cv::Point2f> applyTransform(const std::vector<cv::Point2f>& points, const cv::Mat& mat);
// As applyTransform, for a matrix checked to be CV_32FC1 first.
std::vector<cv::Point2f> applyTransformChecked(const std::vector<cv::Point2f>& points, const cv::Mat& mat);
std::vector<cv::Point2f> toHeadCoordinates(const cv::Mat& T, const std::vector<cv::Point2f>& framePoints);
std::vector<cv::Point2f> toImageCoordinates(const cv::Mat& T, const std::vector<cv::Point2f>& headPoints);

std::vector<cv::Point2f> transformCorners(const cv::Mat& T);
cv::Rect transformBoundingRect(const cv::Mat& T);
cv::RotatedRect transformRotatedRect(const cv::Mat& T);

// Within the inscribed circle (centre (0.5, 0.5), radius 0.5), per head point.
std::vector<bool> insideUnitCircle(const std::vector<cv::Point2f>& headPoints);
std::vector<int> insideUnitCircleFlags(const std::vector<cv::Point2f>& headPoints);
std::vector<bool> insideHeadEllipse(const cv::Mat& T, const std::vector<cv::Point2f>& framePoints);

// Share of head B's area inside head A, on a 20 x 20 grid.
float coverageFraction(const cv::Mat& A, const cv::Mat& B);

void drawTransformQuad(const cv::Mat& T, cv::Mat& image, const cv::Scalar& colour, int thickness);
void drawTransformEllipse(const cv::Mat& T, cv::Mat& image, const cv::Scalar& colour, int thickness);

// Frame to crop: the head fills [m, m + w] x [m, m + h], its x axis along the crop's.
cv::Matx33f cropTransform(const cv::Mat& T, cv::Size2f size, float margin);
// The head warped upright; a crop size without area becomes the head size plus margins.
cv::Mat cropHead(const cv::Mat& T, const cv::Mat& image, cv::Size2f size, int interpolation, int borderMode,
                 const cv::Scalar& borderValue, cv::Size cropSize, float margin);

}  // namespace facetrackerscommon
