// The light-and-blur test against the same steps in plain OpenCV, on the portrait's face and on
// the portrait blurred with sigma 2.
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "capturer/capturer_tree.h"
#include "image/image_builders.h"
#include "utils/similarity_transform.h"
#include "video_worker/libkora_video_worker.h"

namespace {

using murn::vultex::libkoravideoworker::isGoodLightAndBlur;

struct Measures {
    int brightness = 0, range = 0;
    float blur = 0;
};

// The crop by the eyes, the 10 % quantiles and the sharpness ratio, written plainly.
Measures plainMeasures(const cv::Mat& bgr, const qel::fitter::QelKeyPoints& keypoints) {
    cv::Mat gray;
    cv::cvtColor(bgr, gray, cv::COLOR_BGR2GRAY);
    const cv::Point2d l = keypoints.getPoint(qel::fitter::QelKeyPoints::FF_LEFT_EYE);
    const cv::Point2d r = keypoints.getPoint(qel::fitter::QelKeyPoints::FF_RIGHT_EYE);
    const cv::Mat m = qel::utils::similarityTransformByTwoPoints({8, 12}, {32, 12}, l, r);
    cv::Mat crop;
    cv::warpAffine(gray, crop, m, {40, 44}, cv::INTER_NEAREST | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT, 0);
    std::vector<std::uint8_t> v(crop.begin<std::uint8_t>(), crop.end<std::uint8_t>());
    std::sort(v.begin(), v.end());
    const std::size_t k = static_cast<std::size_t>(v.size() * 0.1);
    Measures out;
    out.range = v[v.size() - k] - v[k - 1];
    out.brightness = static_cast<int>(cv::sum(crop)[0]) / static_cast<int>(v.size());
    cv::Mat small, box, fr, fb;
    cv::resize(crop, small, {}, 0.42f, 0.42f, cv::INTER_LINEAR);
    cv::blur(small, box, {7, 7});
    const float e = -1.f / 128, c = 3.f / 128;
    const cv::Mat kernel = (cv::Mat_<float>(4, 4) << e, e, e, e, e, c, c, e, e, c, c, e, e, e, e, e);
    cv::filter2D(small, fr, CV_32F, kernel);
    cv::filter2D(box, fb, CV_32F, kernel);
    out.blur = static_cast<float>(cv::norm(fb) / cv::norm(fr));
    return out;
}

TEST(LightAndBlurPhotos, EqualsPlainOpenCVOnThePortraitAndItsBlur) {
    capturer_test::CapturerTree tree;
    tree.copyInstalledConf();
    const auto capturer = tree.open("common_capturer_uld_mesh.xml");
    const cv::Mat portrait = cv::imread(VULTEX_SHARED_DIR "/data/photos/portrait.jpg");
    ASSERT_FALSE(portrait.empty());
    cv::Mat blurred;
    cv::GaussianBlur(portrait, blurred, {0, 0}, 2.0);
    std::vector<float> blur_measures;
    for (const cv::Mat& bgr : {portrait, blurred}) {
        std::vector<std::uint8_t> png;
        cv::imencode(".png", bgr, png);
        const capturer_test::Samples samples = capturer_test::captureEncoded(*capturer, png);
        ASSERT_EQ(samples.size(), 1u);
        const auto image = imaget::fromMat(bgr, true, false);
        const qel::fitter::QelKeyPoints keypoints = samples[0]->keypoints();
        std::int32_t brightness = 0, range = 0;
        float blur = 0;
        isGoodLightAndBlur(image, keypoints, 1, 1, true, &brightness, &range, &blur, 1.f);
        const Measures plain = plainMeasures(bgr, keypoints);
        EXPECT_EQ(brightness, plain.brightness);
        EXPECT_EQ(range, plain.range);
        EXPECT_FLOAT_EQ(blur, plain.blur);
        // The thresholds are inclusive for light, exclusive for blur.
        EXPECT_TRUE(isGoodLightAndBlur(image, keypoints, brightness, range, false, nullptr, nullptr, nullptr,
                                       std::nextafter(blur, 2.f)));
        EXPECT_FALSE(isGoodLightAndBlur(image, keypoints, brightness, range, false, nullptr, nullptr, nullptr, blur));
        EXPECT_FALSE(isGoodLightAndBlur(image, keypoints, brightness + 1, range, false, nullptr, nullptr, nullptr, 2.f));
        blur_measures.push_back(blur);
    }
    EXPECT_LT(blur_measures[0], blur_measures[1]);
    std::printf("blur measure: portrait %.3f, sigma 2 %.3f\n", blur_measures[0], blur_measures[1]);
}

}  // namespace
