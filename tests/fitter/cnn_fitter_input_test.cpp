// The tensors a CNN fitter hands its network, read back through networks that copy chosen
// input values to outputs the fitter passes on, compared with OpenCV's warp of the photo.
#include "fitter/cnn_fitter.h"

#include <gtest/gtest.h>

#include <cmath>

#include <opencv2/imgproc.hpp>

#include "fitter/fitter_models.h"
#include "image/image_builders.h"

using namespace qel::fitter;

namespace {


// The crop map of an upright-or-turned rectangle: crop centre (c0, r0) to `centre`, q image
// pixels per crop pixel, v times that along crop rows.
cv::Matx23f cropMap(cv::Point2f centre, float q, float v, float degrees, float c0, float r0) {
    const float sn = std::sin(degrees * fitter_test::kPi / 180), cs = std::cos(degrees * fitter_test::kPi / 180);
    cv::Matx23f m(v * q * cs, -q * sn, 0, v * q * sn, q * cs, 0);
    m(0, 2) = centre.x - c0 * m(0, 0) - r0 * m(0, 1);
    m(1, 2) = centre.y - c0 * m(1, 0) - r0 * m(1, 1);
    return m;
}

class CnnFitterInput : public ::testing::Test {
protected:
    fitter_test::ModelFolder folder;
    cv::Mat photo = fitter_test::loadPhoto("portrait.jpg");
    // Near the photo's left edge, so that the copied crop row runs off the photo.
    cv::RotatedRect rect{{60, 200}, {180, 150}, 15};
};

TEST_F(CnnFitterInput, FdaSeesGrayOverTwoFiftyFiveWithAConstantBorder) {
    const int row = 40;
    std::vector<int> picks(70, -1);
    for (int i = 0; i < 42; ++i) picks[i] = 2 * i;  // x, y of the 21 points: every other column
    std::vector<float> bias(70, 0.f);
    bias[44] = 1.f;  // top direction (0, 0, 1)
    bias[46] = -1.f;  // front direction (0, -1, 0)
    CNNFitter fitter(0, folder.install(0, fitter_test::probeNetwork({1, 96, 96}, row * 96, 96, picks, bias), "fda.bin"),
                     false, false);
    const auto points = fitter.fit(imaget::fromMat(photo, false, true), rect, {}, 0.f)->getPoints();

    const cv::Matx23f map = cropMap(rect.center, 180.f / 70, 1, rect.angle, 47.5f, 47.5f);
    cv::Matx23f back;
    cv::invertAffineTransform(map, back);
    cv::Mat gray, crop;
    cv::cvtColor(photo, gray, cv::COLOR_BGR2GRAY);
    cv::warpAffine(gray, crop, map, {96, 96}, cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT, 0);
    int outside = 0;
    for (int i = 0; i < 21; ++i) {
        const cv::Point2f raw = back * cv::Vec3f(points[i].x, points[i].y, 1);
        for (const auto& [value, column] : {std::pair{raw.x, 4 * i}, std::pair{raw.y, 4 * i + 2}}) {
            EXPECT_NEAR(value, crop.at<std::uint8_t>(row, column) / 255.f, 2e-4) << "column " << column;
            outside += crop.at<std::uint8_t>(row, column) == 0;
        }
    }
    EXPECT_GT(outside, 0);  // the border is part of what was compared
}

TEST_F(CnnFitterInput, MeshSeesRgbScaledToPlusMinusOneWithAReplicatedBorder) {
    // No key points: 1.5 times the larger side, 0.85 as wide, raised by a tenth of the side.
    const float a = rect.angle * fitter_test::kPi / 180;
    const cv::Point2f centre = rect.center + 18.f * cv::Point2f(std::sin(a), -std::cos(a));
    const cv::Matx23f map = cropMap(centre, 270.f / 192, 0.85f, rect.angle, 95.5f, 95.5f);
    cv::Mat rgb, crop;
    cv::cvtColor(photo, rgb, cv::COLOR_BGR2RGB);
    cv::warpAffine(rgb, crop, map, {192, 192}, cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_REPLICATE);
    const int row = 100;
    ASSERT_LT(map(0, 1) * row + map(0, 2), 0.f);  // the row starts off the photo

    // The network's View flattens channel by channel: one network per channel copies the
    // channel's crop row into the depths of points 0 to 191.
    for (int channel = 0; channel < 3; ++channel) {
        std::vector<int> picks(1405, -1);
        for (int i = 0; i < 192; ++i) picks[3 * i + 2] = i;
        const std::string network = fitter_test::probeNetwork({3, 192, 192}, channel * 192 * 192 + row * 192, 192,
                                                              picks, std::vector<float>(1405, 0.f));
        CNNFitter fitter(1, folder.install(1, network, "mesh" + std::to_string(channel)), false, false);
        const auto points = fitter.fit(imaget::fromMat(photo, false, true), rect, {}, 0.f)->getPoints3d();
        for (int i = 0; i < 192; ++i)
            EXPECT_NEAR(points[i].z, crop.at<cv::Vec3b>(row, i)[channel] * (2.f / 255) - 1, 1e-5)
                << "channel " << channel << ", column " << i;
    }
}

}  // namespace

namespace {

TEST_F(CnnFitterInput, MeshFitsAGrayImageLikeItsColourCopy) {
    CNNFitter fitter(1, folder.install(1, fitter_test::meshNetwork(), "mesh.bin"), false, false);
    cv::Mat gray, bgr;
    cv::cvtColor(photo, gray, cv::COLOR_BGR2GRAY);
    cv::cvtColor(gray, bgr, cv::COLOR_GRAY2BGR);
    const auto from_gray = fitter.fit(imaget::fromMat(gray, false, true), rect, {}, 0.f)->getPoints3d();
    EXPECT_EQ(from_gray, fitter.fit(imaget::fromMat(bgr, false, true), rect, {}, 0.f)->getPoints3d());
}

}  // namespace
