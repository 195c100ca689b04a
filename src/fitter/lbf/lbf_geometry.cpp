/*
 * Does the point arithmetic behind fitting: bounding boxes for normalising and placing shapes, a
 * least-squares solver for the similarity between two shapes, and eye means. rectFromEyes combines
 * the bounds and the eye means to derive a face square from two eye points. Points are stored as
 * floats, while bounds, centring sums and normal equations are accumulated in double. Normalising
 * and placing divide by the shape's width and height, so they need a shape that passes hasExtent.
 */
#include "fitter/lbf/lbf_geometry.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <opencv2/core.hpp>

#include "fitter/lbf/lbf_params.h"
#include "utils/rassert/error.h"

namespace qel::lbf {
namespace {

// Half-open index ranges: begin is included, end is not.
struct EyeRanges {
    std::size_t first_begin, first_end, second_begin, second_end;
};

// For 29 points the eyes are points 11 to 16 and 17 to 22; layouts of 19, 37 and 48 points have a
// single point per eye. The ranges for 31 and 51 are the default ones shifted down by 17. Every
// unlisted count gets the default, so the caller must still compare the length with the ranges.
EyeRanges eyeRangesOf(std::size_t count) {
    switch (count) {
    case 19:
        return {7, 8, 10, 11};
    case 29:
        return {11, 17, 17, 23};
    case 31:
    case 51:
        return {19, 25, 25, 31};
    case 37:
    case 48:
        return {14, 15, 16, 17};
    default:
        return {36, 42, 42, 48};
    }
}

// The range must hold at least one point, since its length is the divisor.
cv::Point2f meanOf(const std::vector<cv::Point2f>& shape, std::size_t begin, std::size_t end) {
    cv::Point2f sum(0, 0);
    for (std::size_t i = begin; i < end; ++i) sum += shape[i];
    return sum / static_cast<float>(end - begin);
}

// Moves the centroid to the origin. An empty shape gives an empty result, because the means are
// then never used.
std::vector<cv::Point2f> centred(const std::vector<cv::Point2f>& shape) {
    double sum_x = 0;
    double sum_y = 0;
    for (const cv::Point2f& p : shape) {
        sum_x += p.x;
        sum_y += p.y;
    }
    const double mean_x = sum_x / static_cast<double>(shape.size());
    const double mean_y = sum_y / static_cast<double>(shape.size());
    std::vector<cv::Point2f> result;
    result.reserve(shape.size());
    for (const cv::Point2f& p : shape) {
        result.emplace_back(static_cast<float>(p.x - mean_x), static_cast<float>(p.y - mean_y));
    }
    return result;
}

// Truncation toward zero, saturated to the int range (NaN gives 0), so that no conversion is
// undefined; values inside the range are unchanged.
std::int32_t truncated(double value) {
    // Only NaN differs from itself. It has to be caught here because the clamp would let it
    // through to the cast.
    if (!(value == value)) return 0;
    // Both int32 limits are exact in double, so the clamped value always fits; -3.7 becomes -3.
    const double limited = std::clamp(value, static_cast<double>(std::numeric_limits<std::int32_t>::min()),
                                      static_cast<double>(std::numeric_limits<std::int32_t>::max()));
    return static_cast<std::int32_t>(limited);
}

bool isFinite(const cv::Point2f& p) { return std::isfinite(p.x) && std::isfinite(p.y); }

}  // namespace

ShapeBounds shapeBounds(const std::vector<cv::Point2f>& shape) {
    QEL_ASSERT(shape.empty() == false, 0x00000000);
    // Starting from the first point rather than from zero keeps the origin out of the box when all
    // coordinates are positive.
    ShapeBounds b{shape[0].x, shape[0].x, shape[0].y, shape[0].y};
    for (const cv::Point2f& p : shape) {
        b.min_x = std::min<double>(b.min_x, p.x);
        b.max_x = std::max<double>(b.max_x, p.x);
        b.min_y = std::min<double>(b.min_y, p.y);
        b.max_y = std::max<double>(b.max_y, p.y);
    }
    return b;
}

bool hasExtent(const std::vector<cv::Point2f>& shape) {
    const ShapeBounds b = shapeBounds(shape);
    const double width = b.max_x - b.min_x, height = b.max_y - b.min_y;
    // An infinite coordinate would pass the sign test, so finiteness is checked too. Points (1, 1)
    // and (1, 5) have zero width and are rejected.
    return width > 0 && height > 0 && std::isfinite(width) && std::isfinite(height);
}

// With x running from 10 to 30, a point at 15 maps to 5 / 20 = 0.25. The axes are scaled
// independently, so the aspect ratio is lost.
std::vector<cv::Point2f> normalizeShape(const std::vector<cv::Point2f>& shape) {
    const ShapeBounds b = shapeBounds(shape);
    std::vector<cv::Point2f> result;
    result.reserve(shape.size());
    for (const cv::Point2f& p : shape) {
        const float dx = static_cast<float>(p.x - b.min_x);
        const float dy = static_cast<float>(p.y - b.min_y);
        result.emplace_back(static_cast<float>(dx / (b.max_x - b.min_x)), static_cast<float>(dy / (b.max_y - b.min_y)));
    }
    return result;
}

// With shape x from 0.2 to 0.8 and a box starting at 100 and 60 wide, x = 0.5 lands at 0.3 * 60 /
// 0.6 + 100 = 130.
std::vector<cv::Point2f> placeShapeInRect(const cv::Rect2f& box, const std::vector<cv::Point2f>& shape) {
    const ShapeBounds b = shapeBounds(shape);
    std::vector<cv::Point2f> result;
    result.reserve(shape.size());
    for (const cv::Point2f& p : shape) {
        const float sx = static_cast<float>(p.x - b.min_x) * box.width;
        const float sy = static_cast<float>(p.y - b.min_y) * box.height;
        result.emplace_back(static_cast<float>(sx / (b.max_x - b.min_x) + box.x),
                            static_cast<float>(sy / (b.max_y - b.min_y) + box.y));
    }
    return result;
}

void fitSimilarity(const std::vector<cv::Point2f>& p, const std::vector<cv::Point2f>& q, cv::Mat& transform) {
    QEL_ASSERT(p.size() == q.size(), 0x325eea98);
    // Normal equations of the rows [x, y, 1, 0] -> u and [y, -x, 0, 1] -> v.
    cv::Matx44d normal = cv::Matx44d::zeros();
    // The unknowns are a, b, tx, ty in that order, with u = a*x + b*y + tx and v = a*y - b*x + ty.
    // Summing products point by point keeps the system at 4 x 4 for any number of points.
    cv::Vec4d right = cv::Vec4d::all(0);
    for (std::size_t i = 0; i < p.size(); ++i) {
        const double x = p[i].x;
        const double y = p[i].y;
        const cv::Vec4d rows[2] = {{x, y, 1, 0}, {y, -x, 0, 1}};
        const double targets[2] = {q[i].x, q[i].y};
        for (int r = 0; r < 2; ++r) {
            for (int a = 0; a < 4; ++a) {
                for (int c = 0; c < 4; ++c) normal(a, c) += rows[r][a] * rows[r][c];
                right[a] += rows[r][a] * targets[r];
            }
        }
    }
    cv::Matx44d inverse;
    // A unique solution needs at least two distinct points. For a singular matrix cv::invert fills
    // the inverse with zeros, and the transform then becomes all zero.
    cv::invert(normal, inverse, cv::DECOMP_LU);
    const cv::Vec4d params = inverse * right;
    transform.create(2, 3, CV_64F);
    auto* t = transform.ptr<double>();
    // Four parameters fill six cells: reusing a and the negated b in the second row restricts the
    // linear part to rotation with uniform scale. A quarter turn taking (1, 0) to (0, 1) has a = 0
    // and b = -1.
    t[0] = params[0];
    t[1] = params[1];
    t[2] = params[2];
    t[3] = -params[1];
    t[4] = params[0];
    t[5] = params[3];
}

void similarityBetweenShapes(const std::vector<cv::Point2f>& src_shape, const std::vector<cv::Point2f>& dst_shape,
                             cv::Mat* forward, cv::Mat* inverse) {
    QEL_ASSERT(src_shape.size() == dst_shape.size(), 0x00000000);
    // With both centroids at the origin the fitted translation vanishes up to rounding, leaving
    // rotation and scale.
    const std::vector<cv::Point2f> src = centred(src_shape);
    const std::vector<cv::Point2f> dst = centred(dst_shape);
    if (forward) fitSimilarity(src, dst, *forward);
    // A separate least-squares fit with the roles swapped, not the matrix inverse of forward; the
    // two are exact inverses only when the shapes match perfectly.
    if (inverse) fitSimilarity(dst, src, *inverse);
}

void eyeCentres(const std::vector<cv::Point2f>& shape, cv::Point2f& first_eye, cv::Point2f& second_eye) {
    const EyeRanges r = eyeRangesOf(shape.size());
    // Guards the default ranges: a 40-point shape is given ranges ending at 48 and is refused
    // here.
    QEL_ASSERT_EXPLAINED(shape.size() >= std::max(r.first_end, r.second_end), 0x5868a8ae,
                         "the shape has fewer points than its eye ranges need", "");
    first_eye = meanOf(shape, r.first_begin, r.first_end);
    second_eye = meanOf(shape, r.second_begin, r.second_end);
}

cv::RotatedRect rectFromEyes(const Params& params, const cv::Point2f& first_eye, const cv::Point2f& second_eye,
                             std::int32_t image_width, std::int32_t image_height) {
    // The eyes must differ because their distance is a divisor further down.
    QEL_ASSERT_EXPLAINED(isFinite(first_eye) && isFinite(second_eye) && first_eye != second_eye, 0x3153906c,
                         "the eye points are coincident or not finite", "");
    cv::Point2f mean_first;
    cv::Point2f mean_second;
    eyeCentres(params.mean_shape, mean_first, mean_second);
    // Eyes 60 pixels apart and a mean-shape eye distance of 0.3 give a scale of 200.
    const float eye_distance = static_cast<float>(cv::norm(first_eye - second_eye));
    const float scale = eye_distance / static_cast<float>(cv::norm(mean_first - mean_second));

    // The mean shape scaled and moved, unturned, so that its eye midpoint lies on the eyes'.
    const cv::Point2f centre = (first_eye + second_eye) / 2;
    const cv::Point2f scaled_mid = ((mean_first + mean_second) * scale) / 2;
    std::vector<cv::Point2f> placed;
    placed.reserve(params.mean_shape.size());
    for (const cv::Point2f& p : params.mean_shape) placed.push_back(centre + (p * scale - scaled_mid));

    // A square around the placed shape's box, clipped to the image.
    const ShapeBounds b = shapeBounds(placed);
    // The side is the average of width and height: 180 x 220 gives 200.
    const float side = static_cast<float>(((b.max_x - b.min_x) + (b.max_y - b.min_y)) / 2);
    const cv::Point2f box_centre(static_cast<float>((b.max_x + b.min_x) / 2), static_cast<float>((b.max_y + b.min_y) / 2));
    const cv::Point2f corner = box_centre - cv::Point2f(side / 2, side / 2);
    const cv::Point2f clipped_corner(std::max(corner.x, 0.0f), std::max(corner.y, 0.0f));
    // Far corners are inclusive pixel positions, hence the -1 here and the +1 in the size. A
    // corner at 10 with side 200 ends at 209; in an image 150 wide it ends at 149, leaving a width
    // of 140.
    const cv::Point2f far_corner(std::min(corner.x + side - 1, static_cast<float>(image_width - 1)),
                                 std::min(corner.y + side - 1, static_cast<float>(image_height - 1)));
    const cv::Point2f clipped_size = far_corner - clipped_corner + cv::Point2f(1, 1);

    // A square of the larger clipped side around the clipped box's centre, clipped again.
    const float larger = std::max(clipped_size.x, clipped_size.y);
    const double sx = clipped_corner.x + clipped_size.x / 2.0;
    const double sy = clipped_corner.y + clipped_size.y / 2.0;
    // Continuing with clipped x from 10, width 140 and height 200: the centre is 80 and the larger
    // side 200, so left goes from -20 to 0 and right from 180 to 149, which is 150 columns.
    const std::int32_t left = std::max(truncated(sx - larger / 2.0), 0);
    const std::int32_t right = std::min(truncated(sx + larger / 2.0), image_width - 1);
    const std::int32_t top = std::max(truncated(sy - larger / 2.0), 0);
    const std::int32_t bottom = std::min(truncated(sy + larger / 2.0), image_height - 1);
    // The shorter extent wins, so the result stays square. Widening to 64 bits keeps the
    // subtraction from overflowing. Eyes far outside the image can give zero or less, which
    // LbfFitter refuses as an unusable region.
    const std::int64_t square_side = std::min(std::int64_t{right} - left + 1, std::int64_t{bottom} - top + 1);
    const float square = static_cast<float>(square_side);

    // The square's centre, relative to the eye midpoint, turned with the eye line.
    const cv::Point2f eye_vector = second_eye - first_eye;
    const float angle = std::atan2(eye_vector.y, eye_vector.x);
    const float cos_a = eye_vector.x / eye_distance;
    const float sin_a = eye_vector.y / eye_distance;
    // Offset of the square's centre from the eye midpoint, still in the unturned frame. The
    // clipping was done in that frame, so the turned square may reach past the image edge.
    const float dx = static_cast<float>(left) + square / 2 - centre.x;
    const float dy = static_cast<float>(top) + square / 2 - centre.y;
    // Rotates the offset about the eye midpoint. For eyes (100, 100) and (100, 160) the midpoint
    // is (100, 130) and the turn 90 degrees, so an offset of (0, 30) puts the centre at (70, 130).
    return cv::RotatedRect(cv::Point2f(centre.x + cos_a * dx - sin_a * dy, centre.y + sin_a * dx + cos_a * dy),
                           cv::Size2f(square, square), static_cast<float>(angle * 57.29577951308232));
}

}  // namespace qel::lbf
