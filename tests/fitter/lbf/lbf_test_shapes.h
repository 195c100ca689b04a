#pragma once
// Shapes of the LBF tests.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include <opencv2/core/types.hpp>

namespace lbf_test {

// 68 distinct points in the layout of the 68-point markup (jaw, brows, nose, eyes, mouth),
// spread over x 20 .. 120 and y 30 .. 150.
inline std::vector<cv::Point2f> face68() {
    std::vector<cv::Point2f> s;
    for (int i = 0; i < 17; ++i) {  // jaw
        const double t = CV_PI * i / 16;
        s.emplace_back(static_cast<float>(70 - 50 * std::cos(t)), static_cast<float>(80 + 70 * std::sin(t)));
    }
    for (int i = 0; i < 10; ++i) s.emplace_back(30 + 9 * i + (i >= 5 ? 6 : 0), 60 - 4 * std::abs(i % 5 - 2));  // brows
    for (int i = 0; i < 4; ++i) s.emplace_back(70, 80 + 7 * i);                                                // nose bridge
    for (int i = 0; i < 5; ++i) s.emplace_back(60 + 5 * i, 110 - (i == 2 ? 0 : 2));                            // nostrils
    for (int e = 0; e < 2; ++e) {                                                                             // eyes
        const float cx = e == 0 ? 47.0f : 93.0f;
        for (int i = 0; i < 6; ++i) {
            const double t = 2 * CV_PI * i / 6;
            s.emplace_back(static_cast<float>(cx - 9 * std::cos(t)), static_cast<float>(75 - 4 * std::sin(t)));
        }
    }
    for (int i = 0; i < 12; ++i) {  // outer lip
        const double t = 2 * CV_PI * i / 12;
        s.emplace_back(static_cast<float>(70 - 22 * std::cos(t)), static_cast<float>(128 - 9 * std::sin(t)));
    }
    for (int i = 0; i < 8; ++i) {  // inner lip
        const double t = 2 * CV_PI * i / 8;
        s.emplace_back(static_cast<float>(70 - 14 * std::cos(t)), static_cast<float>(128 - 4 * std::sin(t)));
    }
    return s;
}

inline void expectPoints(const std::vector<cv::Point2f>& actual, const std::vector<cv::Point2f>& expected, float tolerance) {
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) {
        EXPECT_NEAR(actual[i].x, expected[i].x, tolerance) << "point " << i;
        EXPECT_NEAR(actual[i].y, expected[i].y, tolerance) << "point " << i;
    }
}

}  // namespace lbf_test
