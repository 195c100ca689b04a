#pragma once
// Head angles from the FDA network's top and front head directions.
#include <opencv2/core/types.hpp>

namespace qel::fitter {

struct HeadAngles {
    float roll = 0;  // radians
    float yaw = 0;
    float pitch = 0;
    cv::Point3f top_direction;    // of the last iteration that ran, in key-point axes
    cv::Point3f front_direction;
};

// Gradient ascent of T(r, y, p) . top + F(r, y, p) . front from roll atan2(top.x, top.z):
// up to 100 steps of 0.1 times the gradient, stopping at the first step after the tenth that
// does not improve; the result's pitch is raised by 15 degrees.
HeadAngles estimateHeadAngles(const cv::Point3f& top, const cv::Point3f& front);

}  // namespace qel::fitter
