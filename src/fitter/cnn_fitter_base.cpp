/*
 * Carries the result type and the call forwarding that the network fitters share. Each convenience
 * fit fills in what its caller lacks (key points, pose, or a rectangle built from two eyes) and
 * ends in the one pure virtual fit, which a variant supplies. The variant returns a Shape, whose
 * constructor checks the point and visibility counts against the fitter id's parameters. Its
 * members are const, so the getters give the same answers for the shape's whole life.
 */
#include "fitter/cnn_fitter_base.h"

#include <cmath>

#include "utils/rassert/error.h"

namespace qel::fitter {

CNNFitterBase::Shape::Shape(const cv::RotatedRect& rrect, const std::vector<cv::Point2f>& points,
                            const ShapePose& pose, const std::vector<float>& points_visibility,
                            const cv::Point3f& top_direction, const cv::Point3f& front_direction,
                            std::int32_t fitter_id, float score)
    : Shape(rrect, toPoints3d(points), pose, points_visibility, top_direction, front_direction, fitter_id, score) {}

// The parameters hide the members of the same names, so the checks in the body read the arguments.
CNNFitterBase::Shape::Shape(const cv::RotatedRect& rrect, const std::vector<cv::Point3f>& points,
                            const ShapePose& pose, const std::vector<float>& points_visibility,
                            const cv::Point3f& top_direction, const cv::Point3f& front_direction,
                            std::int32_t fitter_id, float score)
    : rrect(rrect),
      points(points),
      pose(pose),
      points_visibility(points_visibility),
      score(score),
      top_direction(top_direction),
      front_direction(front_direction),
      fitter_id(fitter_id) {
    // The counts come from the record of the shape's own id, so points of one layout cannot pass
    // under the other id unless both have the same count.
    const FitterParams& fitter_params = fitterParamsOf(fitter_id);
    const auto expected = static_cast<std::size_t>(fitter_params.points_count);
    if (points.size() != expected) utils::rassert::failAssertion("points.size() == fitter_params.points_count", 0x732db8d7);
    if (points_visibility.size() != expected)
        utils::rassert::failAssertion("points_visibility.size() == fitter_params.points_count", 0x1b789e5a);
}

// Directions are marked present for FDA alone, since CNNFitter stores zero vectors for the mesh.
QelKeyPoints CNNFitterBase::Shape::getKeyPoints() const {
    QelKeyPoints keypoints;
    if (fitter_id == FITTER_ID_FDA) {
        keypoints = QelKeyPoints::fromFdaPoints(getPoints(), points_visibility);
        keypoints.with_directions = true;
        keypoints.top_direction = top_direction;
        keypoints.front_direction = front_direction;
    } else if (fitter_id == FITTER_ID_MESH) {
        keypoints = QelKeyPoints::fromMeshPoints(points, points_visibility);
        keypoints.with_directions = false;
    } else {
        QEL_ASSERT(false, 0x23d8355d);
    }
    // CNNFitter reads this score back when a caller passes 470 mesh points into the next fit: it
    // weighs their box by min(score + 0.4, 0.9), so a score of 0.3 gives 0.7.
    keypoints.with_face_visibility = true;
    keypoints.face_visibility_score = score;
    keypoints.with_points_visibility = true;
    return keypoints;
}

std::vector<cv::Point3f> CNNFitterBase::Shape::getPoints3d() const { return points; }

std::vector<cv::Point2f> CNNFitterBase::Shape::getPoints() const {
    std::vector<cv::Point2f> flat;
    flat.reserve(points.size());
    for (const cv::Point3f& p : points) flat.emplace_back(p.x, p.y);
    return flat;
}

void CNNFitterBase::Shape::getEyes(cv::Point2f& left_eye, cv::Point2f& right_eye) const {
    // CNNFitter puts the mesh eye centres in the last two points, so the indexes below hold for
    // FDA only.
    if (fitter_id != FITTER_ID_FDA) QEL_ASSERT(false, 0xaf0b8339);
    left_eye = {points[7].x, points[7].y};
    right_eye = {points[10].x, points[10].y};
}

ShapePose CNNFitterBase::Shape::getPose() const { return pose; }
cv::RotatedRect CNNFitterBase::Shape::getRect() const { return rrect; }

// The qualified call is needed: the plain name would find the member getFitterParams, which
// returns the field being initialised here.
CNNFitterBase::CNNFitterBase(std::int32_t fitter_id, bool smooth_downscale)
    : fitter_id(fitter_id),
      smooth_downscale(smooth_downscale),
      fitter_params(qel::fitter::getFitterParams(fitter_id)) {}

// The focal length is ignored, here and in the next overload.
cv::Ptr<IShape> CNNFitterBase::fit(const ImagePtr& image, const cv::RotatedRect& rrect, float) {
    return fit(image, rrect, QelKeyPoints(), ShapePose());
}

cv::Ptr<IShape> CNNFitterBase::fit(const ImagePtr& image, const cv::RotatedRect& rrect,
                                   const QelKeyPoints& initial_keypoints, float) {
    return fit(image, rrect, initial_keypoints, ShapePose());
}

cv::RotatedRect rectangleFromEyes(const cv::Point2f& first_eye, const cv::Point2f& second_eye) {
    const cv::Point2f d = second_eye - first_eye;
    // Adds half of d turned by 90 degrees to the midpoint. Eyes at (100, 100) and (140, 100) give
    // centre (120, 120), side 100 and angle 0; swapped, they give centre (120, 80) and angle 180,
    // so the order matters.
    const cv::Point2f centre((first_eye.x + second_eye.x - d.y) / 2, (first_eye.y + second_eye.y + d.x) / 2);
    const float side = 2.5f * std::sqrt(d.x * d.x + d.y * d.y);
    return {centre, cv::Size2f(side, side), static_cast<float>(std::atan2(d.y, d.x) * 57.29577951308232)};
}

cv::Ptr<IShape> CNNFitterBase::fitByEyes(const ImagePtr& image, const cv::Point2f& left_eye,
                                         const cv::Point2f& right_eye, float focal_length) {
    return fit(image, rectangleFromEyes(left_eye, right_eye), focal_length);
}

cv::Ptr<IShape> CNNFitterBase::getMeanShape() const {
    // The points start at zero, which is what the mesh keeps.
    std::vector<cv::Point2f> points(fitter_params.points_count);
    if (fitter_id == FITTER_ID_FDA) {
        const auto means = fitter_params.additional_params.at("mean_points").get<MeanPoints>();
        for (std::size_t i = 0; i < points.size(); ++i) points[i] = means.at(i).at(0);
    }
    // Pixel centres lie on whole coordinates, so a side of 128 would have its middle at 63.5.
    const float centre = (fitter_params.cnn_input_size - 1) / 2.f;
    const cv::RotatedRect rrect({centre, centre}, cv::Size2f(fitter_params.input_rr_size, fitter_params.input_rr_size),
                                0.f);
    return cv::makePtr<Shape>(rrect, points, ShapePose(), std::vector<float>(points.size(), 1.f),
                              cv::Point3f(0, -1, 0), cv::Point3f(0, 0, -1), fitter_id, 1.f);
}

std::int32_t CNNFitterBase::getFitterId() const { return fitter_id; }
FitterParams CNNFitterBase::getFitterParams() const { return fitter_params; }
std::int32_t CNNFitterBase::get_cnn_mini_hash() const { return 0; }

}  // namespace qel::fitter
