// The classical quality measures on drawn images with known answers and on the portrait.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "face_recognition/libquality/quality_measures.h"
#include "estimators/quality/eye_marks.h"
#include "support/portrait_eyes.h"

namespace {

using namespace libquality;

std::string sharedPath(const std::string& relative) {
    const char* dir = std::getenv("VULTEX_SHARED_DIR");
    return std::string(dir ? dir : VULTEX_SHARED_DIR) + "/" + relative;
}

cv::Mat noisyFlat(int size, double sigma, std::uint64_t seed) {
    cv::Mat noise(size, size, CV_64F);
    cv::RNG rng(seed);
    rng.fill(noise, cv::RNG::NORMAL, 0, sigma);
    cv::Mat image;
    cv::Mat(noise + 128).convertTo(image, CV_8U);
    return image;
}

// A photo's face, gray: a square twice the eye distance wide around the marked eyes.
cv::Mat faceOf(const std::string& file, const quality_test::EyeMarks& eyes) {
    const cv::Mat photo = cv::imread(sharedPath("data/photos/" + file), cv::IMREAD_GRAYSCALE);
    const float cx = (eyes.left_x + eyes.right_x) / 2, cy = (eyes.left_y + eyes.right_y) / 2;
    const int side = 2 * static_cast<int>(eyes.right_x - eyes.left_x);
    return photo(cv::Rect(static_cast<int>(cx) - side / 2, static_cast<int>(cy) - side / 3, side, side)).clone();
}

cv::Mat portraitFace() {
    return faceOf("portrait.jpg",
                  {PORTRAIT_LEFT_EYE_X, PORTRAIT_LEFT_EYE_Y, PORTRAIT_RIGHT_EYE_X, PORTRAIT_RIGHT_EYE_Y});
}

TEST(NoiseEstimates, ConstantIsZeroAndGaussianNoiseIsItsSigma) {
    const cv::Mat flat(120, 120, CV_8UC1, cv::Scalar(128));
    EXPECT_EQ(estimateNoise(flat), 0.0);
    EXPECT_EQ(estimateNoiseSobelMasked(flat), 0.0);
    EXPECT_EQ(estimateNoiseCannyMasked(flat), 0.0);
    for (std::uint64_t seed : {1, 2, 3}) {
        EXPECT_NEAR(estimateNoise(noisyFlat(200, 10, seed)), 10.0, 0.5) << seed;
    }
    // Colour images: the first channel's estimate.
    cv::Mat colour;
    cv::merge(std::vector<cv::Mat>{noisyFlat(200, 10, 4), cv::Mat(200, 200, CV_8UC1, cv::Scalar(9)),
                                   cv::Mat(200, 200, CV_8UC1, cv::Scalar(9))},
              colour);
    EXPECT_EQ(estimateNoise(colour), estimateNoise(noisyFlat(200, 10, 4)));
}

// One bright pixel away from the border: the filter's absolute weights sum to 16, so the estimate
// is 16 v sqrt(pi / 2) over the 6 (W - 2) (H - 2) terms of the inner pixels.
TEST(NoiseEstimates, AnImpulseIsAveragedOverTheInnerPixels) {
    const struct {
        cv::Size size;
        cv::Point at;
    } cases[] = {{{5, 5}, {2, 2}}, {{9, 6}, {4, 2}}};
    for (const auto& c : cases) {
        cv::Mat image(c.size, CV_8UC1, cv::Scalar(0));
        image.at<std::uint8_t>(c.at) = 100;
        const double expected = 16 * 100 * std::sqrt(CV_PI / 2) / (6.0 * (c.size.width - 2) * (c.size.height - 2));
        EXPECT_NEAR(estimateNoise(image), expected, 1e-9 * expected) << c.size;
    }
}

TEST(NoiseEstimates, ImagesOfTwoPixelsOrLessAcrossGiveZero) {
    for (const cv::Size size : {cv::Size(2, 10), cv::Size(10, 2), cv::Size(1, 1), cv::Size(2, 2)}) {
        cv::Mat image(size, CV_8UC1);
        cv::randu(image, 0, 255);
        EXPECT_EQ(estimateNoise(image), 0.0) << size;
        EXPECT_EQ(estimateNoiseSobelMasked(image), 0.0) << size;
        EXPECT_EQ(estimateNoiseCannyMasked(image), 0.0) << size;
    }
}

TEST(NoiseEstimates, MasksLeaveEdgesOut) {
    // A sharp disc's rim adds to the plain estimate; the masked estimates leave it out.
    cv::Mat step = noisyFlat(100, 2, 5);
    cv::Mat disc = cv::Mat::zeros(100, 100, CV_8UC1);
    cv::circle(disc, {50, 50}, 30, cv::Scalar(120), -1, cv::LINE_8);
    step += disc;
    const double plain = estimateNoise(step);
    EXPECT_LT(estimateNoiseSobelMasked(step), plain * 0.8);
    EXPECT_LT(estimateNoiseCannyMasked(step), plain * 0.8);
}

TEST(BlockMeasures, SymmetryOfMirroredAndUniformFaces) {
    const cv::Mat face = portraitFace();
    cv::Mat resized;
    cv::resize(face, resized, cv::Size(120, 120));
    cv::Mat mirrored = resized.clone();
    cv::flip(resized.colRange(0, 60), mirrored.colRange(60, 120), 1);
    EXPECT_NEAR(leftRightSymmetry(mirrored), 1.0, 1e-12);
    EXPECT_LT(leftRightSymmetry(resized), 1.0 - 1e-6);
    EXPECT_EQ(leftRightSymmetry(cv::Mat(120, 120, CV_8UC1, cv::Scalar(90))), 0.0);
    // Block similarity: 2ab / (a^2 + b^2), and the deviations handed out.
    double sa = -1, sb = -1;
    EXPECT_DOUBLE_EQ(blockSimilarity(cv::Mat(4, 4, CV_8UC1, cv::Scalar(100)), cv::Mat(4, 4, CV_8UC1, cv::Scalar(50)), sa, sb),
                     0.8);
    EXPECT_EQ(sa, 0.0);
    EXPECT_EQ(blockSimilarity(cv::Mat::zeros(4, 4, CV_8UC1), cv::Mat::zeros(4, 4, CV_8UC1), sa, sb), 0.0);
}

TEST(BlockMeasures, BandSimilarityNeverExceedsOne) {
    // 120 x 160: the upper band is rows 0..39, the middle band rows 50..89, both columns 30..89.
    // Flat black middle against a flat gray upper band: similarity 0 at weight -50 per block;
    // one pair of equal checkerboards (similarity 1, weight 4950) lifts the weighted mean to
    // 4950 / 3800 before the limit.
    cv::Mat face(160, 120, CV_8UC1, cv::Scalar(0));
    face(cv::Rect(30, 0, 60, 40)).setTo(100);
    const auto checker = [](cv::Mat block) {
        for (int y = 0; y < block.rows; ++y)
            for (int x = 0; x < block.cols; ++x) block.at<std::uint8_t>(y, x) = (x + y) % 2 ? 150 : 50;
    };
    checker(face(cv::Rect(80, 50, 10, 10)));  // middle band, outermost block of the first row
    checker(face(cv::Rect(30, 0, 10, 10)));   // its partner in the upper band
    EXPECT_EQ(bandSimilarity(face), 1.0);
    // Mostly flat bands weigh negatively: the mean may fall below 0 and stays there.
    cv::Mat real;
    cv::resize(portraitFace(), real, cv::Size(120, 120));
    EXPECT_LE(bandSimilarity(real), 1.0);
}

TEST(GrayLevelStatistics, MeanAndDeviationOfTheHistogram) {
    cv::Mat image(10, 10, CV_8UC1, cv::Scalar(10));
    image.rowRange(0, 5).setTo(30);
    double mean = 0, deviation = 0;
    grayLevelStatistics(image, mean, deviation);
    EXPECT_DOUBLE_EQ(mean, 20.0);
    EXPECT_DOUBLE_EQ(deviation, 10.0);
}

TEST(BrightnessAndContrastAuto, ClippedStretchOfAThousandPixels) {
    // clip 1 % of 1,000 pixels: c = 5. The running count reaches 5 at 20 (minGray); it is
    // last below 995 at 150 (maxGray).
    const std::pair<int, int> levels[] = {{10, 3}, {20, 2}, {100, 980}, {150, 5}, {151, 5}, {240, 2}, {250, 3}};
    cv::Mat src(1, 1000, CV_8UC1);
    int at = 0;
    for (const auto& [value, count] : levels)
        for (int i = 0; i < count; ++i) src.at<std::uint8_t>(0, at++) = static_cast<std::uint8_t>(value);
    src = src.reshape(1, 25);
    cv::Mat dst;
    BrightnessAndContrastAuto(src, dst, 1);
    const float alpha = 255.0f / 130, beta = -20 * alpha;
    const std::pair<int, int> expected[] = {{10, 0}, {20, 0}, {100, cv::saturate_cast<std::uint8_t>(100 * alpha + beta)},
                                            {150, 255}, {151, 255}, {250, 255}};
    for (const auto& [value, out] : expected) {
        const cv::Mat where = src == value;
        double lo = 0, hi = 0;
        cv::minMaxLoc(dst, &lo, &hi, nullptr, nullptr, where);
        EXPECT_EQ(lo, out) << value;
        EXPECT_EQ(hi, out) << value;
    }
    EXPECT_EQ(dst.at<std::uint8_t>(0, 5), 157);
}

TEST(BrightnessAndContrastAuto, RefusalsFlatRegionsAndAlpha) {
    struct Case {
        cv::Mat src;
        float clip;
        const char* expression;
    };
    const Case refused[] = {
        {cv::Mat(4, 4, CV_8UC1, cv::Scalar(1)), -1.0f, "clipHistPercent >= 0"},
        {cv::Mat(4, 4, CV_16UC1, cv::Scalar(1)), 1.0f,
         "(src.type() == CV_8UC1) || (src.type() == CV_8UC3) || (src.type() == CV_8UC4)"},
        {cv::Mat(4, 4, CV_8UC2, cv::Scalar(1)), 0.0f,
         "(src.type() == CV_8UC1) || (src.type() == CV_8UC3) || (src.type() == CV_8UC4)"},
    };
    for (const Case& c : refused) {
        cv::Mat dst;
        try {
            BrightnessAndContrastAuto(c.src, dst, c.clip);
            ADD_FAILURE() << c.expression;
        } catch (const cv::Exception& e) {
            EXPECT_EQ(e.code, -215);
            EXPECT_EQ(e.err, c.expression);
            EXPECT_EQ(e.func, "BrightnessAndContrastAuto");
        }
    }
    // One gray level, with and without clipping: the source is copied.
    for (const cv::Mat& flat : {cv::Mat(30, 30, CV_8UC1, cv::Scalar(77)), cv::Mat(30, 30, CV_8UC1, cv::Scalar(0)),
                                cv::Mat(30, 30, CV_8UC3, cv::Scalar(255, 255, 255))}) {
        for (float clip : {0.0f, 1.0f}) {
            cv::Mat dst;
            BrightnessAndContrastAuto(flat, dst, clip);
            EXPECT_EQ(cv::norm(dst, flat, cv::NORM_INF), 0.0) << clip;
        }
    }
    // Four channels: stretched colours, the alpha channel copied back.
    cv::Mat bgra(2, 2, CV_8UC4);
    bgra.at<cv::Vec4b>(0, 0) = {10, 10, 10, 7};
    bgra.at<cv::Vec4b>(0, 1) = {20, 20, 20, 8};
    bgra.at<cv::Vec4b>(1, 0) = {20, 20, 20, 9};
    bgra.at<cv::Vec4b>(1, 1) = {10, 10, 10, 250};
    cv::Mat dst;
    BrightnessAndContrastAuto(bgra, dst, 0);
    EXPECT_EQ(dst.at<cv::Vec4b>(0, 0), cv::Vec4b(0, 0, 0, 7));
    EXPECT_EQ(dst.at<cv::Vec4b>(0, 1), cv::Vec4b(255, 255, 255, 8));
    EXPECT_EQ(dst.at<cv::Vec4b>(1, 1), cv::Vec4b(0, 0, 0, 250));
}

TEST(FocusMeasure, SharpPatternsScoreHighAndSmoothOnesZero) {
    const FocusMeasure focus;
    cv::Mat checker(150, 150, CV_8UC1);
    for (int y = 0; y < checker.rows; ++y)
        for (int x = 0; x < checker.cols; ++x) checker.at<std::uint8_t>(y, x) = ((x / 2 + y / 2) % 2) ? 200 : 40;
    EXPECT_EQ(focus.measure(checker), 100.0);
    // Flat images: no energy in the centre (exactly none for black) is no focus.
    EXPECT_EQ(focus.measure(cv::Mat(150, 150, CV_8UC1, cv::Scalar(128))), 0.0);
    EXPECT_EQ(focus.measure(cv::Mat::zeros(150, 150, CV_8UC1)), 0.0);

    cv::Mat blob(150, 150, CV_32F);
    for (int y = 0; y < blob.rows; ++y)
        for (int x = 0; x < blob.cols; ++x)
            blob.at<float>(y, x) = 30 + 200 * std::exp(-((x - 75.0) * (x - 75.0) + (y - 75.0) * (y - 75.0)) / (2 * 20.0 * 20.0));
    blob.convertTo(blob, CV_8U);
    EXPECT_EQ(focus.measure(blob), 0.0);

    cv::Mat edge(150, 150, CV_8UC1, cv::Scalar(40));
    edge.colRange(75, 150).setTo(210);
    cv::GaussianBlur(edge, edge, cv::Size(), 6);
    EXPECT_EQ(focus.measure(edge), 0.0);
}

TEST(FocusMeasure, BlurringEachPhotosFaceLowersIt) {
    const FocusMeasure focus;
    const std::pair<const char*, cv::Mat> faces[] = {
        {"portrait", portraitFace()},
        {"T1", faceOf("liveness_image_T1.jpg", quality_test::kT1Eyes)},
        {"F1", faceOf("liveness_image_F1.jpg", quality_test::kF1Eyes)},
        {"F2", faceOf("liveness_image_F2.jpg", quality_test::kF2Eyes)},
    };
    for (const auto& [name, face] : faces) {
        cv::Mat blurred;
        cv::GaussianBlur(face, blurred, cv::Size(), 2);
        const double sharp = focus.measure(face), soft = focus.measure(blurred);
        EXPECT_LT(soft, sharp) << name;
        std::printf("%s focus %.1f -> %.1f\n", name, sharp, soft);
    }
    const double portrait = focus.measure(faces[0].second);
    cv::Mat blurred;
    cv::GaussianBlur(faces[0].second, blurred, cv::Size(), 2);
    EXPECT_GT(portrait, focus.measure(blurred) + 20);
    EXPECT_GT(portrait, 50);
}

}  // namespace
