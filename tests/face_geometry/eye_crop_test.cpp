#include "face_geometry/eye_crop.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

namespace {

// The band of the eye crop is the whole crop's top-left corner bit for bit, for eyes inside the
// image, near and past its border, on 8-bit colour, 8-bit gray and float images.
TEST(EyeCrop, BandIsTheTopOfTheWholeCrop) {
    cv::Mat colour(120, 160, CV_8UC3), floats;
    cv::RNG(5).fill(colour, cv::RNG::UNIFORM, 0, 256);
    cv::Mat gray(120, 160, CV_8UC1);
    cv::RNG(6).fill(gray, cv::RNG::UNIFORM, 0, 256);
    colour.convertTo(floats, CV_32FC3, 1 / 255.0);
    const std::pair<cv::Point2f, cv::Point2f> eyes[] = {
        {{60.3f, 50.7f}, {95.1f, 52.2f}}, {{4.5f, 3.2f}, {30.8f, 9.9f}}, {{130.2f, 100.4f}, {171.6f, 118.3f}},
        {{70.f, 40.f}, {82.5f, 61.25f}}, {{40.7f, 80.1f}, {120.3f, 20.6f}}};
    for (const cv::Mat& image : {colour, gray, floats})
        for (const auto& [left, right] : eyes) {
            SCOPED_TRACE(::testing::Message() << image.type() << " " << left << " " << right);
            const cv::Mat band = qel::crop_by_fda::eyeAlignedBand(image, left, right);
            const cv::Mat face = qel::crop_by_fda::eyeAlignedFace(image, left, right);
            ASSERT_EQ(band.size(), qel::crop_by_fda::kEyeBandSize);
            ASSERT_EQ(band.type(), image.type());
            EXPECT_EQ(cv::norm(band, face(cv::Rect({0, 0}, qel::crop_by_fda::kEyeBandSize)), cv::NORM_INF), 0.0);
            EXPECT_GT(cv::norm(band, cv::NORM_INF), 0.0);  // the eyes' regions see the image
        }
}

// The crop is black where it reaches beyond the image (not the image's edge repeated): on an
// image of one level, eyes near its top-left corner.
TEST(EyeCrop, BeyondTheImageIsBlack) {
    const cv::Mat image(120, 160, CV_8UC1, cv::Scalar(200));
    const cv::Point2f left(6.f, 8.f), right(40.f, 8.f);
    const cv::Mat band = qel::crop_by_fda::eyeAlignedBand(image, left, right);
    const cv::Matx23f map(qel::crop_by_fda::eyeCropTransform(left, right));
    int beyond = 0;
    for (int y = 0; y < band.rows; ++y)
        for (int x = 0; x < band.cols; ++x) {
            const cv::Vec2f at = map * cv::Vec3f(float(x), float(y), 1.f);
            if (at[0] < -1 || at[1] < -1) {
                ASSERT_EQ(band.at<unsigned char>(y, x), 0) << x << " " << y;
                ++beyond;
            } else if (at[0] >= 0 && at[1] >= 0) {
                ASSERT_EQ(band.at<unsigned char>(y, x), 200) << x << " " << y;
            }
        }
    EXPECT_GT(beyond, 1000);
}

}  // namespace
