#pragma once
// The face descriptor's templates by OpenCV alone, the reference of its tests and benchmark:
// the eye similarity as a three-point map, cv::warpAffine (supersampled, then INTER_AREA where
// the map shrinks by more than 2), cv::resize to 150 and cv::dnn on the model set's ONNX copy
// (face_descriptor_reference.onnx); with the captured samples' paths and portrait.
#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <string>
#include <vector>

#include "support/captured_samples.h"

namespace descriptor_reference {

using test_support::modelsDirectory;
using test_support::portraitByTheDefaultCapturer;
using test_support::sharedDirectory;

// The 200 x 200 crop with the eyes moved to `left_to` and `right_to`.
inline cv::Mat eyeCrop(const cv::Mat& gray, cv::Point2f left, cv::Point2f right, cv::Point2f left_to,
                       cv::Point2f right_to) {
    const auto square = [](cv::Point2f a, cv::Point2f b) { return a + cv::Point2f(a.y - b.y, b.x - a.x); };
    const double shrink = cv::norm(right - left) / cv::norm(right_to - left_to);
    const int k = shrink > 2 ? static_cast<int>(std::ceil(shrink / 2)) : 1;
    // On the k-times grid, output pixel (x, y) covers sub-pixels k x .. k x + k - 1.
    const auto grid = [k](cv::Point2f p) { return p * static_cast<float>(k) + cv::Point2f(0.5f, 0.5f) * (k - 1.0f); };
    const cv::Point2f from[] = {left, right, square(left, right)};
    const cv::Point2f to[] = {grid(left_to), grid(right_to), grid(square(left_to, right_to))};
    cv::Mat crop;
    cv::warpAffine(gray, crop, cv::getAffineTransform(from, to), {200 * k, 200 * k}, cv::INTER_LINEAR,
                   cv::BORDER_CONSTANT, 0);
    if (k > 1) cv::resize(crop, crop, {200, 200}, 0, 0, cv::INTER_AREA);
    return crop;
}

// The ONNX copy's input from a 200 x 200 gray crop: g / 255, cv::resize to 150.
inline cv::Mat networkInput(const cv::Mat& crop8) {
    cv::Mat unit, small;
    crop8.convertTo(unit, CV_32F, 1.0 / 255);
    cv::resize(unit, small, {150, 150}, 0, 0, cv::INTER_LINEAR);
    return cv::dnn::blobFromImage(small);
}

inline std::vector<float> forward(cv::dnn::Net& net, const cv::Mat& input) {
    net.setInput(input);
    const cv::Mat out = net.forward();
    return {out.ptr<float>(), out.ptr<float>() + out.total()};
}

}  // namespace descriptor_reference
