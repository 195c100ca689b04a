// The three quality models on the portrait with writer-made networks: what each network is
// fed, the classical measures behind the grades, and the extended estimate.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "quality_test_support.h"

namespace {

using qel::QualityModel;
using qel::QualityModelV1;
using qel::QualityModelV2;
using qel::QualityModelV3;
using namespace quality_test;

std::unique_ptr<Probe<QualityModelV1>> v1(float noise, float lighting, std::vector<float> weights = {0, 0, 0}) {
    return std::make_unique<Probe<QualityModelV1>>(writeNetwork("noise", 200, 200, noise, weights),
                                                   writeNetwork("light", 200, 200, lighting), kSettings);
}
std::unique_ptr<V3Probe> v3(float noise, float watermark, int n = 5, std::vector<float> weights = {0, 0, 0}) {
    return std::make_unique<V3Probe>(writeNetwork("noise", 112, 112, noise, weights),
                                     writeNetwork("watermark", 90, 68, watermark), n, kSettings);
}

TEST(QualityVariants, NetworkScoresToGrades) {
    QualityModel::Regions regions;
    QualityModel::Grades grades;
    grades.watermark = -7;
    // V1: noise 0.3 x 1.5 = 0.45 gives 3; lighting 1 - 0.3 = 0.7 gives 4.
    auto m1 = v1(0.3f, 0.3f);
    m1->prepare(portrait().bgr, portraitLandmarks());
    m1->estimate(grades, regions);
    EXPECT_EQ(grades.noise, 3);
    EXPECT_EQ(grades.lighting, 4);
    EXPECT_EQ(grades.watermark, -7);  // V1 and V2 leave it
    // Limits: noise 0.9 x 1.5 is 1, lighting 1 - 1 = 0.
    m1 = v1(0.9f, 2.0f);
    m1->prepare(portrait().bgr, portraitLandmarks());
    m1->estimate(grades, regions);
    EXPECT_EQ(grades.noise, 5);
    EXPECT_EQ(grades.lighting, 1);

    auto m2 = v2(0.5f, 10);
    m2->prepare(portrait().bgr, portraitLandmarks());
    m2->estimate(grades, regions);
    EXPECT_EQ(grades.noise, 8);  // 0.75 on ten gradations
    EXPECT_EQ(grades.watermark, -7);
    EXPECT_EQ(grades.flare, 1);
    EXPECT_EQ(grades.dynamic_range, 1);

    auto m3 = v3(0.25f, 0.5f);
    m3->prepare(portrait().bgr, portraitLandmarks());
    m3->estimate(grades, regions);
    EXPECT_EQ(grades.watermark, 3);
    EXPECT_FLOAT_EQ(m3->noiseComponents().network, 0.25f);
    EXPECT_FLOAT_EQ(m3->noise(), 0.25f);
    EXPECT_GT(grades.dynamic_range, 128);
    EXPECT_LE(grades.dynamic_range, 256);
}

TEST(QualityVariants, FlareGradeWithAWhiteDiscOnTheCheek) {
    auto m1 = v1(0, 0);
    auto m2 = v2(0, 100);
    auto m3 = v3(0, 0, 7);
    m2->prepare(portrait().bgr, portraitLandmarks());
    const cv::Vec3d cheek = cv::Matx33d(m2->_crop_transform).inv() * cv::Vec3d(72, 125, 1);
    cv::Mat photo = portrait().bgr;
    cv::circle(photo, cv::Point(cvRound(cheek[0]), cvRound(cheek[1])), 8, cv::Scalar::all(255), -1, cv::LINE_AA);
    const std::pair<QualityModel*, int> models[] = {{m1.get(), 5}, {m2.get(), 100}, {m3.get(), 7}};
    for (const auto& [model, n] : models) {
        QualityModel::Grades grades;
        QualityModel::Regions regions;
        model->prepare(portrait().bgr, portraitLandmarks());
        model->estimate(grades, regions);
        EXPECT_EQ(grades.flare, 1) << n;
        model->prepare(photo, portraitLandmarks());
        model->estimate(grades, regions);
        EXPECT_EQ(grades.flare, n);
        EXPECT_EQ(regions.size(), 1u);
    }
}

TEST(QualityVariants, WhatTheNetworksSee) {
    const cv::Mat photo = portrait().bgr;
    // V3's noise network: the small crop in red-green-blue order, scaled to [-1, 1].
    auto m3 = v3(0, 0, 5, {1, 0, 0});
    m3->prepare(photo, portraitLandmarks());
    EXPECT_NEAR(m3->noiseComponents().network, cv::mean(m3->_small_crop)[2] / 127.5 - 1, 1e-4);
    // V1 and V2: the 200 crop less the mean of all channels (from the first channel only),
    // over the deviation of all channels.
    auto m2 = v2(0, 5, {0.05f, 0, 0.05f});
    m2->prepare(photo, portraitLandmarks());
    const cv::Scalar means = cv::mean(m2->_crop);
    const double mean = (means[0] + means[1] + means[2]) / 3;
    cv::Mat values;
    m2->_crop.reshape(1).convertTo(values, CV_64F);
    const double deviation = std::sqrt(cv::mean((values - mean).mul(values - mean))[0]);
    const double expected = ((means[0] - mean) + means[2]) / deviation;
    const double network = 0.05 * expected;
    ASSERT_GT(network * 1.5, 0.0);
    ASSERT_LT(network * 1.5, 1.0);
    EXPECT_NEAR(m2->noise(), network * 1.5, 1e-4);
}

TEST(QualityVariants, LightingFromTheHalvesBrightness) {
    for (const int n : {5, 100}) {
        auto m2 = v2(0, n);
        auto m3 = v3(0, 0, n);
        for (QualityModel* m : std::initializer_list<QualityModel*>{m2.get(), m3.get()}) m->prepare(portrait().bgr, portraitLandmarks());
        for (cv::Mat* crop : {&m2->_crop, &m3->_crop}) {
            crop->setTo(cv::Scalar::all(90));
            (*crop)(cv::Rect(0, 0, 100, 200)).setTo(cv::Scalar(20, 90, 40));  // same value (90) as the right half
        }
        EXPECT_EQ(QualityModel::toGradation(n, m2->lighting()), 1);
        EXPECT_EQ(QualityModel::toGradation(n, m3->lighting()), 1);
        for (cv::Mat* crop : {&m2->_crop, &m3->_crop}) (*crop)(cv::Rect(0, 0, 100, 200)).setTo(cv::Scalar::all(255));
        // V2: 70 x 160 x 165 = 1,848,000 apart; V3: 70 x 140 x 165 = 1,617,000 apart.
        EXPECT_EQ(QualityModel::toGradation(n, m2->lighting()), n);
        EXPECT_EQ(QualityModel::toGradation(n, m3->lighting()), n);
        // 30 apart: 70 x 160 x 30 and 70 x 140 x 30 over a million.
        for (cv::Mat* crop : {&m2->_crop, &m3->_crop}) (*crop)(cv::Rect(0, 0, 100, 200)).setTo(cv::Scalar::all(120));
        EXPECT_FLOAT_EQ(m2->lighting(), 0.336f);
        EXPECT_FLOAT_EQ(m3->lighting(), 0.294f);
    }
}

TEST(QualityVariants, DynamicRange) {
    auto m1 = v1(0, 0);
    auto m2 = v2(0);
    auto m3 = v3(0, 0);
    const cv::Mat photo = portrait().bgr;
    for (QualityModel* m : std::initializer_list<QualityModel*>{m1.get(), m2.get(), m3.get()}) m->prepare(photo, portraitLandmarks());
    EXPECT_GE(m2->dynamicRange(), 128.0f);
    // V1 and V2: fewer than 128 gray levels in the face region grade 5.
    cv::Mat quantised = m2->cropped_image_reduced / 4;
    quantised.copyTo(m2->cropped_image_reduced);
    EXPECT_LT(m2->dynamicRange(), 128.0f);
    EXPECT_EQ(m2->dynamicRange(), static_cast<float>(QualityModel::distinctValues(
                                      [&] { cv::Mat g, f; cv::cvtColor(quantised, g, cv::COLOR_BGR2GRAY); g.convertTo(f, CV_32F); return f; }(), false).size()));
    // V3: distinct channel values of the blurred 70 x 40 part of the small crop.
    m3->_small_crop.setTo(cv::Scalar(10, 20, 30));
    EXPECT_EQ(m3->dynamicRange(), 3.0f);
    m3->_small_crop(cv::Rect(20, 60, 35, 40)).setTo(cv::Scalar(10, 20, 200));
    // The 3 x 3 blur (weights 1/4, 1/2, 1/4) puts two values into the red step 30 to 200.
    EXPECT_EQ(m3->dynamicRange(), 6.0f);
}

TEST(QualityVariants, ExtendedEstimateAgreesWithTheEstimate) {
    for (const int n : {5, 100}) {
        auto m3 = v3(0.45f, 0.3f, n);
        cv::Mat photo = portrait().bgr;
        m3->prepare(photo, portraitLandmarks());
        QualityModel::Grades grades;
        QualityModel::Regions regions;
        m3->estimate(grades, regions);
        std::int32_t e[8] = {};
        m3->estimateExtended(e[0], e[1], e[2], e[3], e[4], e[5], e[6], e[7]);
        EXPECT_EQ(e[0], grades.dynamic_range);
        EXPECT_EQ(e[1], grades.flare);
        EXPECT_EQ(e[2], grades.lighting);
        EXPECT_EQ(e[3], grades.noise);
        EXPECT_EQ(e[4], QualityModel::toGradation(n, 0.45f));
        EXPECT_EQ(e[5], QualityModel::toGradation(n, m3->noiseComponents().algorithmic));
        EXPECT_EQ(e[6], grades.blur);
        EXPECT_EQ(e[7], grades.watermark);
        EXPECT_EQ(e[7], QualityModel::toGradation(n, 0.3f));
    }
}

}  // namespace
