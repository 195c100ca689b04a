#pragma once
// Faces turned in the image plane, as the roll tests and the capture benchmark make them: the
// portrait and the ORL faces upscaled to the detectors' smallest faces, each turned about its
// centre on a canvas that holds every corner or on its own size.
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

// An image turned in its plane and the map of the original's points into it.
struct TurnedImage {
    cv::Mat image;
    cv::Matx23d turn;
};

// `image` turned on screen by `degrees` (counter-clockwise for positive) about its centre onto
// the middle of a canvas of `canvas` size, the border replicated.
inline TurnedImage turnedOnCanvas(const cv::Mat& image, double degrees, const cv::Size& canvas) {
    const cv::Point2f centre(image.cols / 2.f, image.rows / 2.f);
    cv::Mat m = cv::getRotationMatrix2D(centre, degrees, 1);
    m.at<double>(0, 2) += (canvas.width - image.cols) / 2.0;
    m.at<double>(1, 2) += (canvas.height - image.rows) / 2.0;
    TurnedImage turned{{}, m};
    cv::warpAffine(image, turned.image, m, canvas, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    return turned;
}

// turnedOnCanvas on a square canvas large enough to hold every corner.
inline TurnedImage turnedCopy(const cv::Mat& image, double degrees) {
    const int side = static_cast<int>(std::ceil(std::hypot(image.cols, image.rows)));
    return turnedOnCanvas(image, degrees, cv::Size(side, side));
}

}  // namespace capturer_test
