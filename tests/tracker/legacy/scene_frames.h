#pragma once
// Frames for the head-tracking tests: coloured discs on smoothed noise, which both colour
// votes and corners find, and their shifted copies.
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace legacy_tracker_test {

inline cv::Mat sceneFrame(cv::Size size = cv::Size(320, 240), int seed = 7) {
    cv::Mat frame(size, CV_8UC3);
    cv::RNG rng(seed);
    rng.fill(frame, cv::RNG::UNIFORM, 0, 256);
    cv::GaussianBlur(frame, frame, cv::Size(7, 7), 2.0);
    for (int i = 0; i < size.area() / 1920; ++i)
        cv::circle(frame, cv::Point(rng.uniform(0, size.width), rng.uniform(0, size.height)), rng.uniform(4, 12),
                   cv::Scalar(rng.uniform(0, 256), rng.uniform(0, 256), rng.uniform(0, 256)), cv::FILLED);
    return frame;
}

inline cv::Mat shifted(const cv::Mat& frame, float dx, float dy) {
    cv::Mat out;
    cv::warpAffine(frame, out, cv::Mat(cv::Matx23d(1, 0, dx, 0, 1, dy)), frame.size(), cv::INTER_LINEAR,
                   cv::BORDER_REFLECT);
    return out;
}

}  // namespace legacy_tracker_test
