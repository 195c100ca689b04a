/*
 * Runs each fitter on the same image and eye pair and joins their points in list order, so a
 * point's index in the result depends on the order of `fitters`.
 */
#include "capturer/fit_by_eyes.h"

#include "utils/rassert/error.h"

namespace qel::fitter {

FitByEyesResult fitByEyes(std::int32_t points_source, const std::vector<cv::Ptr<IFitter>>& fitters,
                          const ImagePtr& image, float longest_side, const cv::Point2f& left_eye,
                          const cv::Point2f& right_eye) {
    QEL_ASSERT(fitters.size() > 0, 0);
    FitByEyesResult result;
    std::vector<QelKeyPoints::Point> combined;
    bool with_points_visibility = true;
    for (std::size_t j = 0; j < fitters.size(); ++j) {
        QEL_ASSERT(fitters[j], 0);
        const cv::Ptr<IShape> shape = fitters[j]->fitByEyes(image, left_eye, right_eye, longest_side);
        QEL_ASSERT(shape, 0x78c6bd64);
        const QelKeyPoints this_keypoints = shape->getKeyPoints();
        if (j == 0) {
            result.keypoints = this_keypoints;
            const ShapePose pose = shape->getPose();
            result.roll = pose.roll;
            result.yaw = pose.yaw;
            result.pitch = pose.pitch;
        }
        // With several fitters their own sources go unchecked, since the joined set is given
        // `points_source` below.
        if (fitters.size() == 1) QEL_ASSERT(this_keypoints.points_source == points_source, 0xe9c6fa13);
        std::vector<QelKeyPoints::Point> points = this_keypoints.getPoints();
        QEL_ASSERT(points.size() > 0, 0);
        // Only the first set keeps its feature numbers, so no feature is claimed by two fitters.
        if (j > 0)
            for (QelKeyPoints::Point& p : points) p.feature = -1;
        combined.insert(combined.end(), points.begin(), points.end());
        // One set without visibility clears the flag for the joined set.
        with_points_visibility = with_points_visibility && this_keypoints.with_points_visibility;
    }
    result.keypoints.with_points_visibility = with_points_visibility;
    result.keypoints.points_source = points_source;
    result.keypoints.setPoints(combined);
    // Checked last, when source, flag and points are final.
    result.keypoints.check();
    return result;
}

}  // namespace qel::fitter
