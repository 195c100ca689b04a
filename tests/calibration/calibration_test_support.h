#pragma once
// What the calibrator's tests share: the camera-parameter form written field by field (each
// field can be changed to damage it), and synthetic chessboard views with their true corners.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "support/byte_writer.h"

namespace calibration_test {

// The form's fields, by default those of opencv-doc's left camera (left_intrinsics.yml).
struct Form {
    std::int32_t begin = 0x50434d56, version = 1, width = 640, height = 480, rows = 3, cols = 3, type = 5;
    std::array<float, 9> k{535.915733f, 0.f, 342.283154f, 0.f, 535.915733f, 235.570829f, 0.f, 0.f, 1.f};
    std::int32_t count = 5;
    std::vector<float> d{-0.266372609f, -0.0385888989f, 0.00178319470f, -0.000281221004f, 0.238391530f};
    std::int32_t end = 0x45434d56;

    std::string bytes() const {
        vultex_test::Bytes b;
        for (std::int32_t v : {begin, version, width, height, rows, cols, type}) b.i32(v);
        for (float v : k) b.f32(v);
        b.i32(count);
        for (float v : d) b.f32(v);
        b.i32(end);
        return b.data;
    }
    cv::Mat cameraMatrix() const { return cv::Mat(3, 3, CV_32F, const_cast<float*>(k.data())).clone(); }
    cv::Mat coefficients() const {
        return cv::Mat(1, static_cast<int>(d.size()), CV_32F, const_cast<float*>(d.data())).clone();
    }
};

// A white 8-bit gray image with a chessboard of `inner` inner corners, squares of `square`
// pixels, its outer top-left corner at `origin`.
inline cv::Mat chessboardView(cv::Size image, cv::Point origin, int square, cv::Size inner = {9, 6}) {
    cv::Mat view(image, CV_8UC1, cv::Scalar(255));
    for (int i = 0; i <= inner.height; ++i)
        for (int j = 0; j <= inner.width; ++j)
            if ((i + j) % 2 == 0)
                cv::rectangle(view, cv::Rect(origin.x + j * square, origin.y + i * square, square, square),
                              cv::Scalar(0), cv::FILLED);
    return view;
}

// The inner corners of that board (pixel centres at integer coordinates).
inline std::vector<cv::Point2f> chessboardCorners(cv::Point origin, int square, cv::Size inner = {9, 6}) {
    std::vector<cv::Point2f> corners;
    for (int i = 1; i <= inner.height; ++i)
        for (int j = 1; j <= inner.width; ++j)
            corners.emplace_back(static_cast<float>(origin.x + j * square) - 0.5f,
                                 static_cast<float>(origin.y + i * square) - 0.5f);
    return corners;
}

// The largest distance from a true corner to the nearest of `found` (count pairs).
inline float worstCornerError(const std::vector<cv::Point2f>& truth, const float* found, int count) {
    float worst = 0;
    for (const cv::Point2f& t : truth) {
        float best = 1e9f;
        for (int i = 0; i < count; ++i)
            best = std::min(best, static_cast<float>(cv::norm(t - cv::Point2f(found[2 * i], found[2 * i + 1]))));
        worst = std::max(worst, best);
    }
    return worst;
}

}  // namespace calibration_test
