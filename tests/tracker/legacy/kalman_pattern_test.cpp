/*
 * Checks a per-pixel Kalman filter that keeps a reference image of a pattern and decides which
 * pixels of a new crop are occluded. An update compares the crop with the pattern, marks pixels
 * that are too far off, and blends in the rest only if enough of them fit. Accepted updates raise
 * the version and renew the 8-bit pattern map. Most tests give a flat pattern one plain update
 * first, so that the residual level and variance are known before the crop that matters.
 */
#include "tracker/legacy/kalman_pattern.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/engine_error.h"

using libkoratracker::KalmanPattern;
using vultex_test::EngineError;
using vultex_test::errorOf;

namespace {

// The tracker's values: history 11, 3 occluded frames, variance 30, Q at most 100,
// threshold at least 10, factor 2, scale 0.9545, half the values must fit.
KalmanPattern makePattern(const cv::Mat& image, const cv::Mat& mask = cv::Mat()) {
    // An empty mask stands for a full one, so tests that don't care about the mask count each
    // pixel.
    return KalmanPattern(image, mask.empty() ? cv::Mat(image.size(), CV_8UC1, cv::Scalar(255)) : mask, 11, 3, 30.0f,
                         100.0f, 10.0f, 2.0f, 0.9545f, 0.5f);
}

cv::Mat flat(int value, int channels = 3) {
    return cv::Mat(10, 10, CV_8UC(channels), cv::Scalar::all(value));
}

// The inner text already ends in its own error code, so the complete message carries two.
std::string wrapped(const std::string& inner) { return "Error 'bj" + inner + "', error code: 0x00000000."; }

}  // namespace

TEST(KalmanPattern, UpdateWithItsOwnCropIsAcceptedAndChangesNoPixel) {
    cv::Mat image(10, 10, CV_8UC3);
    cv::randu(image, 0, 256);
    KalmanPattern kp = makePattern(image);
    cv::Mat occlusion;
    // Starts as the opposite of the expected answer, so the test fails if the update never writes
    // it.
    bool rejected = true;
    kp.update(image, cv::Mat(), &occlusion, &rejected);
    EXPECT_FALSE(rejected);
    EXPECT_EQ(cv::countNonZero(occlusion), 0);
    EXPECT_EQ(kp.innovationHistory, std::deque<float>{0.0f});
    EXPECT_EQ(kp.processNoise, kp.measurementNoise);
    // The variance 30 plus process noise 30 predicts 60. The gain is 60 / 90 = 2/3, which leaves a
    // third of 60.
    EXPECT_FLOAT_EQ(kp.stateVariance, 20.0f);  // 60 x 30 / 90
    EXPECT_EQ(kp.version, 1);
    EXPECT_EQ(cv::norm(kp.getPatternMap(), image, cv::NORM_INF), 0);
}

TEST(KalmanPattern, OffColouredRegionIsOccludedTheRestBlended) {
    struct Case {
        int offRows;  // rows of the 10 x 10 crop that are far off in colour
        bool rejected;
    };
    // Half the pixels must fit: with 2 rows off 80 of 100 do, with 6 rows off only 40, and the
    // whole crop is refused.
    for (const Case& c : {Case{2, false}, Case{6, true}}) {
        SCOPED_TRACE(c.offRows);
        KalmanPattern kp = makePattern(flat(100));
        // This update also brings the variance from 30 to 20, and with noise 30 that makes the 50
        // in the gain below.
        kp.update(flat(100), cv::Mat());  // the residual level becomes 0: threshold 10
        cv::Mat crop = flat(104);
        crop.rowRange(0, c.offRows).setTo(cv::Scalar::all(200));
        cv::Mat occlusion;
        bool rejected = !c.rejected;
        kp.update(crop, cv::Mat(), &occlusion, &rejected);
        EXPECT_EQ(rejected, c.rejected);
        // The occlusion map is filled in even when the crop is rejected, while the pattern,
        // counters and version stay as they were.
        EXPECT_EQ(cv::countNonZero(occlusion.rowRange(0, c.offRows) == 255), c.offRows * 10);
        EXPECT_EQ(cv::countNonZero(occlusion.rowRange(c.offRows, 10)), 0);
        const cv::Mat map = kp.getPatternMap();
        if (c.rejected) {
            EXPECT_EQ(kp.version, 1);
            EXPECT_EQ(cv::countNonZero(kp.occlusionCounters), 0);
            EXPECT_EQ(cv::norm(map, flat(100), cv::NORM_INF), 0);
        } else {
            // K = 50 / 80: 100 + 0.625 x 4 = 102.5, truncated.
            EXPECT_EQ(cv::norm(map.rowRange(c.offRows, 10), flat(102).rowRange(c.offRows, 10), cv::NORM_INF), 0);
            EXPECT_EQ(cv::norm(map.rowRange(0, c.offRows), flat(100).rowRange(0, c.offRows), cv::NORM_INF), 0);
            EXPECT_EQ(cv::countNonZero(kp.occlusionCounters == 1), c.offRows * 10);
        }
    }
}

TEST(KalmanPattern, OccludedPixelsAreCountedAndLetThroughAfterTheLimit) {
    // A pixel that stays far off, and one marked by the external map though its colour fits:
    // occluded three frames in a row, then visible for one, then occluded again. Outside the
    // mask an occluded pixel reads 128.
    cv::Mat mask(10, 10, CV_8UC1, cv::Scalar(255));
    // Pixels outside the mask don't count as fitting or failing, but they are still compared and
    // reported, with 128 in place of 255.
    mask.at<uchar>(9, 9) = 0;
    KalmanPattern kp = makePattern(flat(20, 1), mask);
    kp.update(flat(20, 1), cv::Mat());
    cv::Mat crop = flat(20, 1);
    crop.at<uchar>(0, 0) = 250;
    crop.at<uchar>(9, 9) = 250;
    cv::Mat external = cv::Mat::zeros(10, 10, CV_8UC1);
    // Any nonzero value marks a pixel; it need not be 255.
    external.at<uchar>(5, 5) = 1;
    std::vector<int> offPixel, markedPixel, outsideMask;
    for (int frame = 0; frame < 5; ++frame) {
        cv::Mat occlusion;
        bool rejected = true;
        kp.update(crop, external, &occlusion, &rejected);
        EXPECT_FALSE(rejected);
        offPixel.push_back(occlusion.at<uchar>(0, 0));
        markedPixel.push_back(occlusion.at<uchar>(5, 5));
        outsideMask.push_back(occlusion.at<uchar>(9, 9));
    }
    // The limit is 3 occluded frames: the fourth lets the pixel through and its count starts over,
    // so the fifth is occluded again.
    EXPECT_EQ(offPixel, (std::vector<int>{255, 255, 255, 0, 255}));
    EXPECT_EQ(markedPixel, (std::vector<int>{255, 255, 255, 0, 255}));
    EXPECT_EQ(outsideMask, (std::vector<int>{128, 128, 128, 0, 128}));
}

TEST(KalmanPattern, FullHistoryDropsItsOldestEntry) {
    KalmanPattern kp = makePattern(flat(100, 1));
    // Twelve updates meet a history of 11, so exactly one entry falls out. The crop brightens by
    // only 1 each time, which keeps the lagging pattern within the threshold, and all twelve are
    // accepted.
    for (int value = 100; value < 112; ++value) kp.update(flat(value, 1), cv::Mat());
    ASSERT_EQ(kp.innovationHistory.size(), 11u);
    EXPECT_GT(kp.innovationHistory.front(), 0.0f);  // the first update's 0 is gone
    EXPECT_EQ(kp.version, 12);
}

TEST(KalmanPattern, PatternMapIsMadeAgainOnlyAfterAnAcceptedUpdate) {
    KalmanPattern kp = makePattern(flat(100));
    const cv::Mat first = kp.getPatternMap();
    // The same data pointer means the cached image was handed out again.
    EXPECT_EQ(kp.getPatternMap().data, first.data);
    // Writing to the pattern directly bypasses the update, so the cached map doesn't notice and
    // still reads 100.
    kp.pattern.setTo(cv::Scalar::all(7.9));
    EXPECT_EQ(kp.getPatternMap().at<cv::Vec3b>(0, 0), cv::Vec3b(100, 100, 100));  // cached
    kp.update(flat(8), cv::Mat());
    // The blend gives about 7.97, which rounding would turn into 8, so 7 shows that the fraction
    // is cut off.
    EXPECT_EQ(kp.getPatternMap().at<cv::Vec3b>(0, 0)[0], 7);  // 7.9 + (8 - 7.9) x 2/3, truncated
}

TEST(KalmanPattern, RefusedCropsRaiseTheWrappedAssertion) {
    const cv::Mat fullMask(10, 10, CV_8UC1, cv::Scalar(255));
    struct Case {
        const char* name;
        cv::Mat crop, external, mask;
        std::string inner;
    };
    // The assertion text contains CV_8UC1 as expanded by the preprocessor, so it depends on how
    // the OpenCV headers spell that macro.
    const std::string externalType =
        "Assertion 'externalOcclusionMap.empty() || externalOcclusionMap.type() == (((0) & ((1 << 3) - 1)) + "
        "(((1)-1) << 3))' failed, error code: 0x00000000.";
    // Each case breaks one precondition and keeps the others valid. An empty external map is
    // allowed, so {} there tests nothing by itself.
    const Case cases[] = {
        {"size", cv::Mat(9, 10, CV_8UC3), {}, fullMask,
         "Assertion 'I.size() == pattern.size()' failed, error code: 0x00000000."},
        {"channels", flat(0, 1), {}, fullMask, "Assertion 'I.channels() == channels' failed, error code: 0x00000000."},
        {"depth", cv::Mat(10, 10, CV_16UC3), {}, fullMask, "Assertion 'I.depth() == 0' failed, error code: 0x00000000."},
        {"external type", flat(0), cv::Mat(10, 10, CV_32FC1), fullMask, externalType},
        {"external size", flat(0), cv::Mat(5, 5, CV_8UC1), fullMask,
         "Assertion 'externalOcclusionMap.empty() || externalOcclusionMap.size() == pattern.size()' failed, error "
         "code: 0x00000000."},
        {"empty mask", flat(0), {}, cv::Mat::zeros(10, 10, CV_8UC1),
         "Assertion 'inliers_count + outliers_count > 0' failed, error code: 0x00000000."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh pattern for each case makes version 0 mean that the refused crop was not counted
        // as an update.
        KalmanPattern kp = makePattern(flat(0), c.mask);
        EXPECT_EQ(errorOf([&] { kp.update(c.crop, c.external); }), (EngineError{0, wrapped(c.inner)}));
        EXPECT_EQ(kp.version, 0);
    }
}
