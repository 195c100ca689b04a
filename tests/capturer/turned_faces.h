#pragma once
// Faces turned in the image plane, as the roll test and the capture benchmark make them: the
// portrait and the ORL faces upscaled to the detectors' smallest faces, each turned about its
// centre on a canvas that holds every corner.
#include <cmath>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "image/image_test_data.h"

namespace capturer_test {

// The number of people in the ORL set.
constexpr int kOrlPeople = 40;

inline cv::Mat rollPortrait() { return cv::imread(image_test::sharedPath("data/photos/portrait.jpg"), cv::IMREAD_COLOR); }

// The first photo of ORL person `person` (1 to kOrlPeople) upscaled three times on a replicated
// border of 60 pixels; empty when it cannot be read.
inline cv::Mat rollOrlFace(int person) {
    cv::Mat face = cv::imread(image_test::sharedPath("data/orl-faces/s" + std::to_string(person) + "/1.pgm"),
                              cv::IMREAD_COLOR);
    if (face.empty()) return face;
    cv::resize(face, face, {}, 3, 3, cv::INTER_CUBIC);
    cv::copyMakeBorder(face, face, 60, 60, 60, 60, cv::BORDER_REPLICATE);
    return face;
}

// `image` turned on screen by `degrees` (counter-clockwise for positive) about its centre, on a
// canvas large enough to hold every corner; `turn` maps the original's points into it.
inline cv::Mat turnedCopy(const cv::Mat& image, double degrees, cv::Matx23d& turn) {
    const double side = std::ceil(std::hypot(image.cols, image.rows));
    const cv::Point2f centre(image.cols / 2.f, image.rows / 2.f);
    cv::Mat m = cv::getRotationMatrix2D(centre, degrees, 1);
    m.at<double>(0, 2) += (side - image.cols) / 2;
    m.at<double>(1, 2) += (side - image.rows) / 2;
    turn = m;
    cv::Mat out;
    cv::warpAffine(image, out, m, cv::Size(static_cast<int>(side), static_cast<int>(side)), cv::INTER_LINEAR,
                   cv::BORDER_REPLICATE);
    return out;
}

}  // namespace capturer_test
