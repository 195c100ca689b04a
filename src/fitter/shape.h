#pragma once
// The result of a landmark fit: points, the region they were fitted in and a head pose.
// Shapes are immutable after construction and may be read from any thread.
#include <vector>

#include <opencv2/core/types.hpp>

#include "keypoints/qel_keypoints.h"

namespace qel::fitter {

// Head pose of a shape; angles in radians. All zero means no pose is known.
struct ShapePose {
    float x = 0;  // horizontal position of the face (meaning per fitter family)
    float y = 0;
    float z = 0;  // depth; 0 where the family has none
    float roll = 0;
    float yaw = 0;
    float pitch = 0;
};

class IShape {
public:
    virtual ~IShape() = default;
    virtual QelKeyPoints getKeyPoints() const = 0;
    virtual std::vector<cv::Point3f> getPoints3d() const = 0;
    virtual std::vector<cv::Point2f> getPoints() const = 0;
    virtual void getEyes(cv::Point2f& left_eye, cv::Point2f& right_eye) const = 0;
    virtual ShapePose getPose() const = 0;
    virtual cv::RotatedRect getRect() const = 0;
};

// Each point (x, y) as (x, y, 0), in the same order.
std::vector<cv::Point3f> toPoints3d(const std::vector<cv::Point2f>& points);

}  // namespace qel::fitter
