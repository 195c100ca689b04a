// The light-and-blur test on crops whose every pixel is chosen: the eyes at the crop's own eye
// points make the crop the image itself, so the levels at the 10 % ranks and the bounds' equality
// are seen exactly.
#include <gtest/gtest.h>

#include <cmath>

#include <opencv2/imgproc.hpp>

#include "image/image_builders.h"
#include "keypoints/qel_keypoints.h"
#include "video_worker/libkora_video_worker.h"

namespace {

using murn::vultex::libkoravideoworker::isGoodLightAndBlur;

// A 40 x 44 picture (the crop's size) of `fill` with the given count of pixels of each listed
// level, row by row from the top-left corner.
std::shared_ptr<imaget::ImageT> cropOf(int fill, const std::vector<std::pair<int, int>>& levels) {
    cv::Mat gray(44, 40, CV_8UC1, cv::Scalar(fill));
    int at = 0;
    for (const auto& [level, count] : levels) {
        for (int k = 0; k < count; ++k, ++at) gray.at<std::uint8_t>(at / 40, at % 40) = static_cast<std::uint8_t>(level);
    }
    cv::Mat bgr;
    cv::cvtColor(gray, bgr, cv::COLOR_GRAY2BGR);
    return imaget::fromMat(bgr, false, false);
}

const qel::fitter::QelKeyPoints kCropEyes = qel::fitter::QelKeyPoints::fromEyes({8, 12}, {32, 12});

struct Measured {
    std::int32_t brightness = -1, range = -1;
    float blur = -1;
};

Measured measure(const std::shared_ptr<imaget::ImageT>& image) {
    Measured m;
    isGoodLightAndBlur(image, kCropEyes, 0, 0, true, &m.brightness, &m.range, &m.blur, 2.f);
    return m;
}

// 1760 pixels: the levels are those of the 176th brightest and the 176th darkest pixel.
TEST(LightAndBlur, TheLevelsAreThoseOfTheTenPercentRanks) {
    const struct {
        const char* name;
        int fill;
        std::vector<std::pair<int, int>> levels;
        std::int32_t brightness, range;
    } cases[] = {
        {"176 pixels on each side reach the rank exactly", 100, {{200, 176}, {150, 1}, {10, 176}, {50, 1}}, 101, 190},
        {"175 pixels on each side fall one short of it", 100, {{200, 175}, {150, 1}, {10, 175}, {50, 1}}, 100, 100},
        {"a uniform crop has no range", 90, {}, 90, 0},
    };
    for (const auto& c : cases) {
        const Measured m = measure(cropOf(c.fill, c.levels));
        EXPECT_EQ(m.brightness, c.brightness) << c.name;
        EXPECT_EQ(m.range, c.range) << c.name;
    }
}

// Brightness and range at their thresholds are good light; a blur measure at its threshold is
// blurred.
TEST(LightAndBlur, LightBoundsAreInclusiveAndTheBlurBoundExclusive) {
    const auto image = cropOf(100, {{200, 176}, {150, 1}, {10, 176}, {50, 1}});
    const Measured m = measure(image);
    ASSERT_GT(m.blur, 0.f);
    const auto good = [&](std::int32_t dark, std::int32_t range, float blur) {
        return isGoodLightAndBlur(image, kCropEyes, dark, range, false, nullptr, nullptr, nullptr, blur);
    };
    EXPECT_TRUE(good(m.brightness, m.range, std::nextafter(m.blur, 2.f)));
    EXPECT_FALSE(good(m.brightness + 1, m.range, 2.f));
    EXPECT_FALSE(good(m.brightness, m.range + 1, 2.f));
    EXPECT_FALSE(good(m.brightness, m.range, m.blur));
}

}  // namespace
