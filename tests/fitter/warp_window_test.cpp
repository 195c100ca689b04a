/*
 * Checks that warping just a window of the output gives the same pixels as warping the full 300 by
 * 300 output and cutting the window out.
 */
#include "fitter/warp_window.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "fitter/fitter_models.h"

namespace {

TEST(WarpWindow, EqualsTheWholeWarpByteForByte) {
    const cv::Mat photo = fitter_test::loadPhoto("portrait.jpg");
    cv::Mat gray;
    cv::cvtColor(photo, gray, cv::COLOR_BGR2GRAY);
    // The fixed seed makes a failing trial repeatable.
    cv::RNG random(7);
    for (int trial = 0; trial < 40; ++trial) {
        const float scale = random.uniform(0.2f, 3.f), angle = random.uniform(-3.2f, 3.2f);
        const cv::Matx23f map(scale * std::cos(angle), -scale * std::sin(angle), random.uniform(-200.f, 700.f),
                              scale * std::sin(angle), scale * std::cos(angle), random.uniform(-200.f, 500.f));
        const cv::Mat& source = trial % 2 ? gray : photo;
        cv::Mat whole;
        cv::warpAffine(source, whole, map, {300, 300}, cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT, 0);
        // The upper bounds are exclusive, so a window ends at 199 + 99 = 298 at most and stays
        // inside the output.
        const cv::Rect window(random.uniform(0, 200), random.uniform(0, 200), random.uniform(1, 100), random.uniform(1, 100));
        const cv::Mat part = qel::fitter::warpAffineWindow(source, map, window);
        ASSERT_EQ(part.type(), source.type());
        // NORM_INF is the largest absolute difference, so 0 means equality.
        ASSERT_EQ(cv::norm(part, whole(window), cv::NORM_INF), 0) << "trial " << trial;
    }
}

}  // namespace
