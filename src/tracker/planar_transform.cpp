/*
 * Builds, combines and applies the matrices that place a head in a frame, and derives outlines,
 * tests, drawings and crops from them. The shape functions send the unit square through
 * transformCorners and rely on the order of the four points that come back. Tests of frame points
 * go the other way, through the inverse matrix, so that a tilted head becomes a plain circle. No
 * state is kept between calls apart from the constant corner list; premultiply and
 * translateTransform change their argument, and the drawing functions write into the image they
 * are given.
 */
#include "tracker/planar_transform.h"

#include <cmath>

#include <opencv2/imgproc.hpp>

#include "tracker/robust_similarity.h"
#include "utils/never_destroyed.h"
#include "utils/rassert/error.h"

namespace facetrackerscommon {

namespace {

cv::Mat translation(float dx, float dy) {
    cv::Mat t = cv::Mat::eye(3, 3, CV_32F);
    t.at<float>(0, 2) = dx;
    t.at<float>(1, 2) = dy;
    return t;
}

// There is no division by a third coordinate: the last row of m is ignored, so the mapping is
// affine whatever that row holds.
cv::Point2f mapPoint(const cv::Matx33f& m, const cv::Point2f& p) {
    return {m(0, 0) * p.x + m(0, 1) * p.y + m(0, 2), m(1, 0) * p.x + m(1, 1) * p.y + m(1, 2)};
}

std::vector<cv::Point2f> mapPoints(const std::vector<cv::Point2f>& points, const cv::Matx33f& m) {
    std::vector<cv::Point2f> mapped;
    mapped.reserve(points.size());
    for (const cv::Point2f& p : points) mapped.push_back(mapPoint(m, p));
    return mapped;
}

float distance(const cv::Point2f& a, const cv::Point2f& b) { return static_cast<float>(cv::norm(a - b)); }

}  // namespace

const std::vector<cv::Point2f>& unitSquareCorners() {
    // The order walks round the square, so neighbours in the list share a side: c0 to c3 is the
    // head's x axis, c0 to c1 its y axis.
    static const qel::utils::NeverDestroyed<const std::vector<cv::Point2f>> corners({{0, 0}, {0, 1}, {1, 1}, {1, 0}});
    return *corners;
}

cv::Mat identityTransform() { return cv::Mat::eye(3, 3, CV_32F); }

cv::Mat rectToTransform(const cv::Rect2f& rect) {
    return (cv::Mat_<float>(3, 3) << rect.width, 0.f, rect.x, 0.f, rect.height, rect.y, 0.f, 0.f, 1.f);
}

void premultiply(cv::Mat& T, const cv::Mat& M) {
    cv::Mat product = M * T;
    // convertTo keeps T's buffer when it is already 3 x 3 CV_32F, so other headers on the same
    // data see the new values too.
    product.convertTo(T, CV_32F);
}

void translateTransform(cv::Mat& T, float dx, float dy) {
    T.at<float>(0, 2) += dx;
    T.at<float>(1, 2) += dy;
}

cv::Mat blendTransforms(const cv::Mat& A, const cv::Mat& B, float a, float b) {
    // The shares add up to 1, so a + b must not be 0: a = 3, b = 1 gives 0.75 A + 0.25 B. The mean
    // is taken per element, so blending two different rotations also shrinks the head.
    cv::Mat blended = (a / (a + b)) * A + (b / (a + b)) * B;
    return blended;
}

cv::Mat transferTransform(const cv::Mat& A, const cv::Mat& B, const cv::Mat& C) {
    // B inverse(A) is the frame motion that takes A to B, and here it is applied to C; with C
    // equal to A the result is B. A must be invertible.
    cv::Mat product = B * A.inv(cv::DECOMP_LU) * C;
    return product.clone();
}

cv::Mat relativeTransform(const cv::Mat& T, float angle, float tx, float ty, float sx, float sy) {
    const cv::Mat centre = T * (cv::Mat_<float>(3, 1) << 0.5f, 0.5f, 1.f);
    const float w = centre.at<float>(2);
    const cv::Point2f c(centre.at<float>(0) / w, centre.at<float>(1) / w);
    cv::Mat rotation = cv::Mat::eye(3, 3, CV_32F);
    // OpenCV wants degrees and turns the other way, hence the minus: a positive angle turns the x
    // axis towards the y axis, which points down in the frame. Only the top two rows are written;
    // the third stays (0, 0, 1).
    cv::getRotationMatrix2D(c, -angle * 180.0 / 3.141592653589793, 1.0).convertTo(rotation.rowRange(0, 2), CV_32F);
    const cv::Mat scaling = translation(0.5f, 0.5f) * cv::Mat(cv::Matx33f(sx, 0, 0, 0, sy, 0, 0, 0, 1)) *
                            translation(-0.5f, -0.5f);
    // Read from right to left: frame to head, scale about (0.5, 0.5), back to the frame, turn
    // about c, move. Scaling and turning both leave c in place, so the head centre ends at c +
    // (tx, ty) whatever the angle.
    cv::Mat M = translation(tx, ty) * rotation * T * scaling * T.inv(cv::DECOMP_LU);
    return M;
}

std::vector<cv::Point2f> applyTransform(const std::vector<cv::Point2f>& points, const cv::Mat& mat) {
    if (!(mat.rows == 3 && mat.cols == 3)) qel::utils::rassert::failAssertion("mat.rows == 3 && mat.cols == 3", 0);
    // The elements are read as float, so mat must be CV_32F; its third row is replaced by (0, 0,
    // 1).
    const cv::Matx33f m(mat.ptr<float>(0)[0], mat.ptr<float>(0)[1], mat.ptr<float>(0)[2], mat.ptr<float>(1)[0],
                        mat.ptr<float>(1)[1], mat.ptr<float>(1)[2], 0.f, 0.f, 1.f);
    return mapPoints(points, m);
}

std::vector<cv::Point2f> applyTransformChecked(const std::vector<cv::Point2f>& points, const cv::Mat& mat) {
    if (mat.type() != CV_32FC1)
        qel::utils::rassert::failAssertion("mat.type() == (((5) & ((1 << 3) - 1)) + (((1)-1) << 3))", 0);
    if (!(mat.rows == 3 && mat.cols == 3)) qel::utils::rassert::failAssertion("mat.rows == 3 && mat.cols == 3", 0);
    const cv::Matx33f src(mat);
    return mapPoints(points, src);
}

std::vector<cv::Point2f> toHeadCoordinates(const cv::Mat& T, const std::vector<cv::Point2f>& framePoints) {
    // Returning early for an empty list saves the matrix inversion.
    if (framePoints.empty()) return {};
    return applyTransformChecked(framePoints, T.inv(cv::DECOMP_LU));
}

std::vector<cv::Point2f> toImageCoordinates(const cv::Mat& T, const std::vector<cv::Point2f>& headPoints) {
    if (headPoints.empty()) return {};
    return applyTransform(headPoints, T);
}

std::vector<cv::Point2f> transformCorners(const cv::Mat& T) { return applyTransform(unitSquareCorners(), T); }

cv::Rect transformBoundingRect(const cv::Mat& T) {
    const std::vector<cv::Point2f> c = transformCorners(T);
    float minX = c[0].x, maxX = c[0].x, minY = c[0].y, maxY = c[0].y;
    for (const cv::Point2f& p : c) {
        minX = std::min(minX, p.x), maxX = std::max(maxX, p.x);
        minY = std::min(minY, p.y), maxY = std::max(maxY, p.y);
    }
    // The added 1 keeps both sides at 1 pixel or more, even for a collapsed transform. Corners
    // spanning x from 10.2 to 20.7 give x = 10 and width 10 + 1 = 11.
    return {static_cast<int>(minX), static_cast<int>(minY), static_cast<int>(maxX - minX) + 1,
            static_cast<int>(maxY - minY) + 1};
}

cv::RotatedRect transformRotatedRect(const cv::Mat& T) {
    const std::vector<cv::Point2f> c = transformCorners(T);
    const cv::Point2f centre = (c[0] + c[1] + c[2] + c[3]) * 0.25f;
    // c2 and c3 are the ends of the side x = 1, so the vector from the centre to their midpoint
    // points along the head's x axis. Any shear in T is lost, as a rotated rectangle cannot hold
    // it.
    const cv::Point2f axis = (c[2] + c[3]) * 0.5f - centre;
    const double angle = std::atan2(axis.y, axis.x) * 180.0 / 3.141592653589793;
    return cv::RotatedRect(centre, cv::Size2f(distance(c[0], c[3]), distance(c[0], c[1])), static_cast<float>(angle));
}

std::vector<bool> insideUnitCircle(const std::vector<cv::Point2f>& headPoints) {
    std::vector<bool> inside;
    inside.reserve(headPoints.size());
    for (const cv::Point2f& p : headPoints) inside.push_back(distance(p, {0.5f, 0.5f}) <= 0.5f);
    return inside;
}

std::vector<int> insideUnitCircleFlags(const std::vector<cv::Point2f>& headPoints) {
    const std::vector<bool> inside = insideUnitCircle(headPoints);
    return std::vector<int>(inside.begin(), inside.end());
}

std::vector<bool> insideHeadEllipse(const cv::Mat& T, const std::vector<cv::Point2f>& framePoints) {
    return insideUnitCircle(toHeadCoordinates(T, framePoints));
}

float coverageFraction(const cv::Mat& A, const cv::Mat& B) {
    // M takes B's head coordinates straight to A's, where being inside A is a test against 0 and
    // 1. The measure is not symmetric: a small B within a large A gives 1, the reverse gives less.
    cv::Mat M = A.inv(cv::DECOMP_LU) * B;
    std::vector<cv::Point2f> grid;
    grid.reserve(400);
    // The samples are cell centres, 0.025, 0.075 up to 0.975. If B is A shifted by half its width,
    // 10 of the 20 columns stay inside and the result is 200 / 400 = 0.5.
    for (int i = 0; i < 20; ++i)
        for (int j = 0; j < 20; ++j) grid.emplace_back((2 * i + 1) / 40.f, (2 * j + 1) / 40.f);
    int count = 0;
    for (const cv::Point2f& p : applyTransform(grid, M))
        if (p.x >= 0 && p.x <= 1 && p.y >= 0 && p.y <= 1) ++count;
    return count / 400.f;
}

void drawTransformQuad(const cv::Mat& T, cv::Mat& image, const cv::Scalar& colour, int thickness) {
    const std::vector<cv::Point2f> c = transformCorners(T);
    for (int i = 0; i < 4; ++i)
        cv::line(image, cv::Point(cvRound(c[i].x), cvRound(c[i].y)),
                 cv::Point(cvRound(c[(i + 1) % 4].x), cvRound(c[(i + 1) % 4].y)), colour, thickness, cv::LINE_8);
}

void drawTransformEllipse(const cv::Mat& T, cv::Mat& image, const cv::Scalar& colour, int thickness) {
    cv::ellipse(image, transformRotatedRect(T), colour, thickness, cv::LINE_8);
}

cv::Matx33f cropTransform(const cv::Mat& T, cv::Size2f size, float margin) {
    const float w = size.width, h = size.height, m = margin;
    // Listed in the order of unitSquareCorners, because the fit pairs points by index. The fit is
    // a similarity, so a head whose proportions differ from `size` meets these targets only
    // approximately.
    const std::vector<cv::Point2f> targets{{m, m}, {m, h + m}, {w + m, h + m}, {w + m, m}};
    return M_estimator(transformCorners(T), targets, 10);
}

cv::Mat cropHead(const cv::Mat& T, const cv::Mat& image, cv::Size2f size, int interpolation, int borderMode,
                 const cv::Scalar& borderValue, cv::Size cropSize, float margin) {
    // Adding 0.5 before floor rounds to the nearest pixel: a head 100 wide with margin 10 gives a
    // crop 120 wide.
    if (cropSize.width < 1 || cropSize.height < 1)
        cropSize = cv::Size(static_cast<int>(std::floor(size.width + 2 * margin + 0.5f)),
                            static_cast<int>(std::floor(size.height + 2 * margin + 0.5f)));
    cv::Mat crop;
    // The matrix maps frame to crop, which warpPerspective inverts itself; `interpolation` must
    // therefore not contain WARP_INVERSE_MAP.
    cv::warpPerspective(image, crop, cv::Mat(cropTransform(T, size, margin)), cropSize, interpolation, borderMode,
                        borderValue);
    return crop;
}

}  // namespace facetrackerscommon
