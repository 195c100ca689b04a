// Face crops by the landmarks of a Context and the padded letterbox of a box.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "face_geometry/crop_share.h"
#include "face_geometry/crop_transform.h"
#include "image/image_geometry.h"
#include "modules/functions/image_functions.h"
#include "modules/functions/module_functions.h"
#include "utils/rassert/error.h"

namespace qel::modules {

using data::context::v2::Context;

namespace {

// The current object's "keypoints": context["objects"][context["objects@current_id"]].
const Context& currentKeypoints(const Context& context) {
    // The returned reference points into `context`, so it must not be used after that Context
    // changes or ends.
    const int current = context["objects@current_id"].get<int>();
    return context["objects"][current]["keypoints"];
}

// Whether `value` truncates toward zero to an int without overflow.
bool truncatesToInt(double value) { return std::isfinite(value) && value > INT_MIN - 1.0 && value < INT_MAX + 1.0; }

}  // namespace

// Only the size of `image` is used, to turn landmark fractions into pixels; its pixels are not
// read. The map therefore fits images of exactly that size. All points carry the same weight of 1.
cv::Mat getFaceAlignmentTransform(const Context& keypoints, const cv::Mat& image, int size) {
    std::vector<cv::Point2f> points;
    extract21Landmarks(keypoints, points, image.cols, image.rows);
    return crop_by_fda::getCropTransform(points, std::vector<float>(points.size(), 1.f), {}, {}, size, 0,
                                         crop_by_fda::FACE_CROP_INSIGHTFACE, false);
}

void warpAffineAntialiased(const cv::Mat& source, cv::Mat& destination, const cv::Mat& transform,
                           const cv::Size& size) {
    QEL_ASSERT(transform.rows == 2 && transform.cols == 3 && transform.channels() == 1, 0x7d0c3b61);
    cv::Matx23f map;
    // A transform of another depth, such as double, is accepted and narrowed to float here.
    transform.convertTo(map, CV_32F);
    imaget::warpAffinePlane(source, destination, map, size, true, cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                            cv::BORDER_CONSTANT, cv::Scalar());
}

void alignFaceByKeypoints(cv::Mat& image, const Context& context, int size) {
    const cv::Mat transform = getFaceAlignmentTransform(currentKeypoints(context), image, size);
    // The warp goes into a separate Mat and `image` is then pointed at it, so other Mats sharing
    // the old pixels keep them unchanged.
    cv::Mat aligned;
    imaget::warpAffinePlane(image, aligned, cv::Matx23f(transform), cv::Size(size, size), false,
                            cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT, cv::Scalar());
    image = aligned;
}

namespace {
// The square around the "left_eye", "right_eye" and "mouth" of `keypoints` in pixels of an
// image of `size` (it may reach past the image).
cv::Rect2d eyesAndMouthSquare(const Context& keypoints, const cv::Size& size) {
    const auto pixel = [&](const char* name) {
        const Context& proj = keypoints[name]["proj"];
        return cv::Point2d(proj[0].get<double>() * size.width, proj[1].get<double>() * size.height);
    };
    const cv::Point2d left_eye = pixel("left_eye"), right_eye = pixel("right_eye"), mouth = pixel("mouth");

    // The region spans 0.9 d above the eyes to 0.55 d below the mouth, and 0.55 e beyond each eye.
    // Eyes at (40, 50) and (60, 50) with the mouth at (50, 70) give d = 20 and e = 20, so top 32,
    // bottom 81, left 29 and right 71.
    const double eyes_y = (left_eye.y + right_eye.y) / 2;
    const double d = mouth.y - eyes_y;
    double top = eyes_y - 0.9 * d, bottom = mouth.y + 0.55 * d;
    const double e = right_eye.x - left_eye.x;
    double left = left_eye.x - 0.55 * e, right = right_eye.x + 0.55 * e;
    const double w = right - left, h = bottom - top;
    // The shorter side grows equally at both ends, which keeps the centre. In the example w = 42
    // and h = 49, so left and right move out by 3.5 to 25.5 and 74.5, making a 49 x 49 square.
    if (w > h) {
        top -= (w - h) / 2;
        bottom += (w - h) / 2;
    } else {
        left -= (h - w) / 2;
        right += (h - w) / 2;
    }
    return {left, top, right - left, bottom - top};
}
}  // namespace

// Measures the box first, then the eyes and mouth square if its three points can be read, and
// keeps the larger share. An object without a "bbox" starts at 0, while a malformed one makes
// boxOf throw.
double faceShareOutside(const Context& object, const cv::Size& size) {
    double share = 0;
    if (object.contains("bbox")) {
        const std::array<double, 4> box = boxOf(object);
        const cv::Point2d a(box[0] * size.width, box[1] * size.height), b(box[2] * size.width, box[3] * size.height);
        // Taking the smaller corner and the absolute lengths measures a box with swapped corners
        // like an ordered one.
        share = crop_by_fda::shareOutside(cv::Rect2d(std::min(a.x, b.x), std::min(a.y, b.y), std::fabs(b.x - a.x),
                                                     std::fabs(b.y - a.y)),
                                          size);
    }
    if (!object.contains("keypoints") || !object.at("keypoints").isObject()) return share;
    const Context& keypoints = object.at("keypoints");
    for (const char* name : {"left_eye", "right_eye", "mouth"}) {  // as the square's crop reads them
        if (!keypoints.contains(name) || !keypoints.at(name).isObject() || !keypoints.at(name).contains("proj")) return share;
        const Context& proj = keypoints.at(name).at("proj");
        // eyesAndMouthSquare reads these values with get<double>() and does no checks of its own,
        // so points in another form must be turned away here; the box's share then stands alone.
        if (!proj.isArray() || proj.size() < 2 || !proj.at(0).is<double>() || !proj.at(1).is<double>()) return share;
    }
    // The square's crop keeps out the image's last column and row (cropFaceByEyesAndMouth).
    const double square =
        crop_by_fda::shareOutside(eyesAndMouthSquare(keypoints, size), cv::Size(size.width - 1, size.height - 1));
    // NaN is tested by hand because std::max(0.2, NaN) returns 0.2 and would hide it. Callers such
    // as edge_bounds::judges rely on NaN getting through.
    return std::isnan(share) ? share : std::isnan(square) ? square : std::max(share, square);
}

void cropFaceByEyesAndMouth(cv::Mat& image, const Context& context) {
    const cv::Rect2d square = eyesAndMouthSquare(currentKeypoints(context), image.size());
    // Only the corner is clamped and the size is kept, so the square slides inward: x = -10 with w
    // = 49 becomes columns 0 to 48, not 0 to 38.
    double x = std::max(0.0, square.x), y = std::max(0.0, square.y);
    double w = square.width, h = square.height;
    // With 100 columns, x = 60 and w = 49 reach past 99, so w becomes 38 and the crop holds
    // columns 60 to 97. Width and height are cut separately, so the result need not stay square.
    if (x + w >= image.cols - 1) w = image.cols - 2 - x;
    if (y + h >= image.rows - 1) h = image.rows - 2 - y;
    // Casting a double that does not fit an int is undefined, so this has to come before the casts
    // below. A NaN corner turns into 0 in std::max, but its width is NaN as well and fails here.
    QEL_ASSERT_EXPLAINED(truncatesToInt(x) && truncatesToInt(y) && truncatesToInt(w) && truncatesToInt(h), 0x3a9e5c10,
                         "the face region of the key points is not finite", "");
    QEL_ASSERT_EXPLAINED(static_cast<int>(w) > 0 && static_cast<int>(h) > 0, 0x3a9e5c20,
                         "the face region of the key points lies outside the image", "");
    image = image(cv::Rect(static_cast<int>(x), static_cast<int>(y), static_cast<int>(w), static_cast<int>(h)));
}

std::array<double, 3> letterboxBox(const cv::Mat& image, const std::array<double, 4>& box, int width, int height,
                                   cv::Mat& result) {
    QEL_ASSERT(width > 0 && height > 0, 0x3a9e5c13);
    for (const double v : box) {
        QEL_ASSERT_EXPLAINED(truncatesToInt(v), 0x3a9e5c11, "the crop box is not finite", "");
    }
    const int x1 = static_cast<int>(box[0]), y1 = static_cast<int>(box[1]);
    // Taken in 64 bits because the difference of two ints may not fit an int; the range check that
    // follows makes the later casts to int valid.
    const std::int64_t w = static_cast<std::int64_t>(box[2]) - x1, h = static_cast<std::int64_t>(box[3]) - y1;
    QEL_ASSERT(w >= 0 && h >= 0 && w <= INT_MAX && h <= INT_MAX, 0x3a9e5c12);
    QEL_ASSERT(w > 0 && h > 0, 0x3a9e5c14);
    // The larger ratio makes both sides fit. A 200 x 100 box into 64 x 64 gives r = 3.125, a
    // fitted size of 64 x 32 and pads of left 0 and top 16. A result point (u, v) maps back to ((u
    // - left) * r + x1, (v - top) * r + y1).
    const double r = std::max(static_cast<double>(w) / width, static_cast<double>(h) / height);
    const int fitted_width = static_cast<int>(static_cast<double>(w) / r);
    const int fitted_height = static_cast<int>(static_cast<double>(h) / r);
    // A 1000 x 1 box into 64 x 64 has r = 15.625 and a fitted height of 0.064, which truncates to
    // 0.
    QEL_ASSERT_EXPLAINED(fitted_width > 0 && fitted_height > 0, 0x3a9e5c17,
                         "the crop box is too narrow to be scaled into the letterbox", "");
    const cv::Mat fitted = resizeExtendedArea(image, cv::Rect(x1, y1, static_cast<int>(w), static_cast<int>(h)),
                                              cv::Size(fitted_width, fitted_height), cv::Scalar::all(0));
    const int left = (width - fitted_width) / 2, top = (height - fitted_height) / 2;
    // The right and bottom pads are what remains, so the total is exact even when the rest is odd:
    // 31 spare rows split into 15 above and 16 below.
    cv::copyMakeBorder(fitted, result, top, height - fitted_height - top, left, width - fitted_width - left,
                       cv::BORDER_CONSTANT, cv::Scalar(200, 0, 0));
    return {static_cast<double>(left), static_cast<double>(top), r};
}

}  // namespace qel::modules
