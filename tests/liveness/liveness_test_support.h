#pragma once
// Support of the liveness tests: FDA landmark sets placed around two eye centres, textures,
// samples over a given frame with given angles, and head-motion tracks (a landmark shape
// turned through a sequence of poses, weak perspective, noise) over a uniform frame.
#include <cmath>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "image/image_builders.h"
#include "keypoints/qel_keypoints.h"
#include "raw_sample/raw_sample.h"

namespace liveness_test {

using qel::fitter::QelKeyPoints;
using murn::vultex::RawSample;

// 21 FDA points: the corners (features 0, 1 and 6, 7) 8 px either side of each eye centre,
// the others spread below the eyes.
inline QelKeyPoints fdaAroundEyes(const cv::Point2f& left, const cv::Point2f& right) {
    std::vector<cv::Point2f> points(21);
    const cv::Point2f mid = (left + right) * 0.5f;
    const float spacing = right.x - left.x;
    for (int i = 0; i < 21; ++i)
        points[i] = mid + cv::Point2f(spacing * (0.1f * static_cast<float>(i % 7) - 0.3f),
                                      spacing * (0.3f + 0.25f * static_cast<float>(i / 7)));
    points[6] = left - cv::Point2f(8, 0);
    points[7] = left;
    points[8] = left + cv::Point2f(8, 0);
    points[9] = right - cv::Point2f(8, 0);
    points[10] = right;
    points[11] = right + cv::Point2f(8, 0);
    return QelKeyPoints::fromFdaPoints(points, {});
}

inline RawSample sampleOf(const std::shared_ptr<imaget::ImageT>& image, const QelKeyPoints& keypoints, int id,
                          double yaw = 0, double pitch = 0, int type = 0, double roll = 0) {
    const auto points = keypoints.getPoints2d();
    std::vector<cv::Point2f> fpoints;
    for (const auto& p : points) fpoints.emplace_back(p);
    const cv::RotatedRect rect = cv::minAreaRect(fpoints);
    const cv::RotatedRect square(rect.center, cv::Size2f(std::max(rect.size.width, rect.size.height) * 1.5f,
                                                         std::max(rect.size.width, rect.size.height) * 1.5f), 0);
    bool low = false;
    return RawSample::create(image, keypoints, square, id, type, low, {}, yaw, pitch, roll, 1, 1);
}

// A smooth random gray texture (features of a few pixels, as skin and lids give the flow).
inline cv::Mat texture(int seed, cv::Size size = {320, 240}) {
    cv::Mat noise(size, CV_8UC1);
    cv::RNG rng(seed);
    rng.fill(noise, cv::RNG::UNIFORM, 0, 255);
    cv::GaussianBlur(noise, noise, cv::Size(0, 0), 2.0);
    cv::normalize(noise, noise, 0, 255, cv::NORM_MINMAX);
    return noise;
}

inline std::shared_ptr<imaget::ImageT> image(const cv::Mat& frame) { return imaget::fromMat(frame.clone(), false, true); }

inline std::shared_ptr<imaget::ImageT> uniformFrame(int width = 640, int height = 480) {
    return imaget::fromMat(cv::Mat(height, width, CV_8UC3, cv::Scalar(128, 128, 128)), false, true);
}

struct Pose {
    double yaw, pitch, roll;
};

// The shape (x, y, z around its centroid) turned by the pose (yaw about the vertical axis, then
// pitch, then roll), scaled by `scale` and placed at `centre`, plus Gaussian noise of `noise` px.
inline std::vector<cv::Point3f> project(const std::vector<cv::Point3d>& shape, const Pose& pose, double scale,
                                        const cv::Point2d& centre, double noise, cv::RNG& rng) {
    const double a = pose.yaw * CV_PI / 180, b = pose.pitch * CV_PI / 180, c = pose.roll * CV_PI / 180;
    const cv::Matx33d yaw(std::cos(a), 0, std::sin(a), 0, 1, 0, -std::sin(a), 0, std::cos(a));
    const cv::Matx33d pitch(1, 0, 0, 0, std::cos(b), -std::sin(b), 0, std::sin(b), std::cos(b));
    const cv::Matx33d roll(std::cos(c), -std::sin(c), 0, std::sin(c), std::cos(c), 0, 0, 0, 1);
    const cv::Matx33d r = roll * pitch * yaw;
    std::vector<cv::Point3f> out;
    for (const auto& p : shape) {
        const cv::Vec3d q = r * cv::Vec3d(p.x, p.y, p.z);
        out.emplace_back(static_cast<float>(centre.x + scale * q[0] + rng.gaussian(noise)),
                         static_cast<float>(centre.y + scale * q[1] + rng.gaussian(noise)), static_cast<float>(q[2]));
    }
    return out;
}

// The points around their centroid.
inline std::vector<cv::Point3d> centred(const std::vector<cv::Point3d>& points) {
    cv::Point3d mean(0, 0, 0);
    for (const auto& p : points) mean += p;
    mean *= 1.0 / static_cast<double>(points.size());
    std::vector<cv::Point3d> out;
    for (const auto& p : points) out.push_back(p - mean);
    return out;
}

// The same picture with no depth, and wrapped on a vertical cylinder of the given radius.
inline std::vector<cv::Point3d> flattened(const std::vector<cv::Point3d>& points) {
    std::vector<cv::Point3d> out;
    for (const auto& p : points) out.emplace_back(p.x, p.y, 0);
    return out;
}
inline std::vector<cv::Point3d> onCylinder(const std::vector<cv::Point3d>& points, double radius) {
    std::vector<cv::Point3d> out;
    for (const auto& p : points)
        out.emplace_back(radius * std::sin(p.x / radius), p.y, radius * (1 - std::cos(p.x / radius)));
    return centred(out);
}

}  // namespace liveness_test
