/*
 * Turns a face rectangle or a pair of eye points into a landmark shape with a head pose. The
 * constructor reads the model file strictly in sequence: start label, cascade, tracker mean shape,
 * box transform, end label. Both fitting entry points only work out a starting box and a region,
 * then meet in fitInBox, which runs the cascade and passes the new shape to estimatePose.
 */
#include "fitter/lbf/lbf_fitter.h"

#include <cmath>
#include <fstream>

#include "fitter/lbf/lbf_geometry.h"
#include "fitter/lbf/lbf_head_pose.h"
#include "image/image_t.h"
#include "utils/binaryio/binaryio.h"
#include "utils/rassert/error.h"

namespace qel::fitter {
namespace {

using utils::binaryio::loadFloatBin;
using utils::binaryio::loadIntBin;

// The start label is compared before any model data is read and the end label after the last
// field, so a file whose layout is out of step with the reader is refused.
constexpr std::int32_t fitter_start_label = static_cast<std::int32_t>(0xf7878b10);
constexpr std::int32_t fitter_end_label = static_cast<std::int32_t>(0xf7878b11);

// Finiteness is tested apart from the sign because an infinite size would pass the comparison with
// zero.
bool isUsableRegion(const cv::RotatedRect& r) {
    return std::isfinite(r.center.x) && std::isfinite(r.center.y) && std::isfinite(r.size.width) &&
           std::isfinite(r.size.height) && r.size.width > 0 && r.size.height > 0;
}

// Degrees to radians with the sign reversed: 90 becomes about -1.571.
float toRadiansTurn(float degrees) { return static_cast<float>(degrees * -0.017453292519943295); }

}  // namespace

LbfFitter::Shape::Shape(std::vector<cv::Point2f> points, const cv::RotatedRect& region)
    : _points(std::move(points)), _region(region) {}

QelKeyPoints LbfFitter::Shape::getKeyPoints() const {
    // The landmark count, not the lengthened list, picks the converter: 68 landmarks go out as 70
    // points and 29 as 31.
    const std::size_t size = _points.size();
    QEL_ASSERT(size == 68 || size == 29, 0x00000000);
    cv::Point2f first_eye;
    cv::Point2f second_eye;
    getEyes(first_eye, second_eye);
    std::vector<cv::Point2d> points(_points.begin(), _points.end());
    points.emplace_back(first_eye);
    points.emplace_back(second_eye);
    return size == 68 ? QelKeyPoints::fromLbf68Points(points) : QelKeyPoints::fromLbf29Points(points);
}

std::vector<cv::Point3f> LbfFitter::Shape::getPoints3d() const { return toPoints3d(_points); }

std::vector<cv::Point2f> LbfFitter::Shape::getPoints() const { return _points; }

void LbfFitter::Shape::getEyes(cv::Point2f& left_eye, cv::Point2f& right_eye) const {
    // Stricter than eyeCentres, which also accepts other point counts.
    QEL_ASSERT(_points.size() == 68 || _points.size() == 29, 0x00000000);
    lbf::eyeCentres(_points, left_eye, right_eye);
}

ShapePose LbfFitter::Shape::getPose() const { return _pose; }

cv::RotatedRect LbfFitter::Shape::getRect() const { return _region; }

LbfFitter::LbfFitter(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    utils::binaryio::bifstream in(file);
    QEL_ASSERT(in.is_open() && in.good(), 0x00000000);
    const std::int32_t start_label = loadIntBin(in);
    QEL_ASSERT(start_label == fitter_start_label, 0x00000000);
    lbffitter.read(in);

    const std::int32_t tracker_count = loadIntBin(in);
    QEL_ASSERT_EXPLAINED(tracker_count >= 0, 0x1040546f, "negative point count of the tracker mean shape", "");
    // The count is known to be non-negative here and is widened before multiplying, so the product
    // cannot wrap: 68 points ask for 544 bytes.
    utils::binaryio::requireReadable(in, static_cast<std::uint64_t>(tracker_count) * sizeof(cv::Point2f));
    meanShapeForTracker.resize(static_cast<std::size_t>(tracker_count));
    for (cv::Point2f& p : meanShapeForTracker) {
        p.x = loadFloatBin(in);
        p.y = loadFloatBin(in);
    }
    QEL_ASSERT((int) meanShapeForTracker.size() == lbffitter.getParams().num_points, 0x00000000);
    const std::int32_t num_points = loadIntBin(in);
    QEL_ASSERT(num_points == lbffitter.getParams().num_points, 0x00000000);
    const std::int32_t rows = loadIntBin(in);
    const std::int32_t cols = loadIntBin(in);
    // The loop below fills exactly the 16 values of rectTransform, row by row.
    QEL_ASSERT(rows == 4 && cols == 4, 0x00000000);
    for (float& value : rectTransform.val) value = loadFloatBin(in);
    const std::int32_t end_label = loadIntBin(in);
    QEL_ASSERT(end_label == fitter_end_label, 0x00000000);
}

cv::Ptr<IShape> LbfFitter::fit(const ImagePtr& image, const cv::RotatedRect& rrect, float /*focal_length*/) {
    QEL_ASSERT(image, 0x51769feb);
    // Left, top, width, height: centre (100, 100) with size 80 x 60 gives (60, 70, 80, 60). The
    // angle plays no part here and reaches the cascade through the region.
    const cv::Vec4f face(rrect.center.x - rrect.size.width / 2, rrect.center.y - rrect.size.height / 2, rrect.size.width,
                         rrect.size.height);
    // Each output is a weighted sum of all four inputs without a constant term, so the box can
    // shift and grow in proportion to the face.
    const cv::Vec4f box = rectTransform * face;
    return fitInBox(image, cv::Rect2f(box[0], box[1], box[2], box[3]), rrect);
}

cv::Ptr<IShape> LbfFitter::fitByEyes(const ImagePtr& image, const cv::Point2f& left_eye, const cv::Point2f& right_eye,
                                     float /*focal_length*/) {
    QEL_ASSERT(image, 0x8e9a74f2);
    // The region derived from the eyes serves directly as the starting box; rectTransform is not
    // applied on this path.
    const cv::RotatedRect region = lbf::rectFromEyes(lbffitter.params, left_eye, right_eye, image->cols, image->rows);
    const cv::Rect2f box(region.center.x - region.size.width / 2, region.center.y - region.size.height / 2,
                         region.size.width, region.size.height);
    return fitInBox(image, box, region);
}

cv::Ptr<IShape> LbfFitter::fitInBox(const ImagePtr& image, const cv::Rect2f& box, const cv::RotatedRect& region) const {
    QEL_ASSERT_EXPLAINED(isUsableRegion(region), 0x42cb3025, "the face region is empty or not finite", "");
    const imaget::StoredForm form = image->getStored();
    // The cascade gets the region's centre, which after fit() need not be the centre of the box.
    // For a stored format other than BGR or RGB both colour flags are false.
    const cv::Ptr<Shape> shape = cv::makePtr<Shape>(
        lbffitter.fit(form.image, box, region.center, form.format == irawimage::FORMAT_BGR,
                      form.format == irawimage::FORMAT_RGB, toRadiansTurn(region.angle)),
        region);
    estimatePose(*shape);
    return shape;
}

cv::Ptr<IShape> LbfFitter::getMeanShape() const {
    // The region is the unit square from (0, 0) to (1, 1), and no pose is estimated.
    return cv::makePtr<Shape>(meanShapeForTracker, cv::RotatedRect(cv::Point2f(0.5f, 0.5f), cv::Size2f(1, 1), 0));
}

void LbfFitter::estimatePose(Shape& shape) const {
    // Reset first, so that each early return below leaves the default pose and not an older one.
    shape._pose = ShapePose{};
    if (lbffitter.reference_points.empty()) return;  // nothing to pair: no pose
    std::vector<cv::Point2f> pose_points;
    if (shape._points.size() == 68) {
        lbf::selectByIndices(shape._points, pose_points, lbffitter.pose_params.point_indices);
    } else if (shape._points.size() == 29) {
        pose_points = shape._points;
    } else {
        return;
    }
    // The pairing reads positions up to 20, hence at least 21 points.
    if (pose_points.size() < lbf::kPosePointCount) return;  // a pose block too small to pair
    const cv::Matx33f r(lbf::estimateHeadPose(lbffitter, pose_points));
    shape._pose.x = pose_points[lbf::kPoseAnchor].x;
    shape._pose.y = pose_points[lbf::kPoseAnchor].y;
    // Angles in radians. The identity matrix gives zero for all three: yaw subtracts a quarter
    // turn because atan2(1, 0) is already pi/2.
    shape._pose.roll = -std::atan2(r(0, 1), r(0, 0));
    shape._pose.pitch = std::atan2(r(2, 1), r(2, 2));
    shape._pose.yaw = -static_cast<float>(std::atan2(r(2, 2), r(2, 0)) - CV_PI / 2);
}

}  // namespace qel::fitter
