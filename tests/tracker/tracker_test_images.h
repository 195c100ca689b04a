#pragma once
// Synthetic frames of the tracker tests: smoothed noise, and its shifted copy.
#include <opencv2/imgproc.hpp>

namespace tracker_test {

inline cv::Mat texture(cv::Size size, int type, int seed) {
    cv::Mat image(size, type);
    cv::RNG rng(seed);
    rng.fill(image, cv::RNG::UNIFORM, 0, 256);
    cv::GaussianBlur(image, image, cv::Size(7, 7), 2);
    return image;
}

// The content moved by (dx, dy).
inline cv::Mat shifted(const cv::Mat& image, float dx, float dy) {
    cv::Mat out;
    cv::warpAffine(image, out, cv::Matx23f(1, 0, dx, 0, 1, dy), image.size(), cv::INTER_LINEAR, cv::BORDER_REFLECT_101);
    return out;
}

}  // namespace tracker_test
