// The video pattern detection's steps: landmark tracks, movement, median face, face mask,
// resampling and the spectrum correlation.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <complex>
#include <limits>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "fitter/mesh_mean_points.h"
#include "liveness/blocks/face_mask_loops.h"
#include "liveness/blocks/face_mask_triangles.h"
#include "liveness/blocks/pattern_functions.h"
#include "support/engine_error.h"
#include "support/literal_spectrum.h"

namespace {

using qel::data::context::v2::Context;
using namespace qel::modules;

std::vector<cv::Point2f> fivePoints(float dx = 0, float dy = 0) {
    return {{30 + dx, 40 + dy}, {70 + dx, 40 + dy}, {50 + dx, 60 + dy}, {35 + dx, 80 + dy}, {65 + dx, 80 + dy}};
}

TEST(PatternMovement, WindowsOfTenDisplacements) {
    // Three frames: ten displacements, one window (the last one, which ends with the last entry).
    FaceMovementMeter three(0.01);
    for (const float dx : {0.f, 1.f, 2.f}) three.addFrame(fivePoints(dx));
    double size = 0;
    const auto p = fivePoints();
    for (std::size_t j = 0; j < 5; ++j)
        for (std::size_t k = j + 1; k < 5; ++k) size += std::hypot(double(p[j].x - p[k].x), double(p[j].y - p[k].y));
    size /= 10;
    EXPECT_TRUE(three.isStrongMovement());
    EXPECT_NEAR(three.largestMovement(), 1 / size, 1e-6);
    // A window mean equal to the threshold is not strong.
    FaceMovementMeter equal(three.largestMovement());
    for (const float dx : {0.f, 1.f, 2.f}) equal.addFrame(fivePoints(dx));
    EXPECT_FALSE(equal.isStrongMovement());
    // Right by 5 % of the size and back: the window over both steps averages to zero.
    FaceMovementMeter back(0.001);
    for (const float dx : {0.f, float(0.05 * size), 0.f}) back.addFrame(fivePoints(dx));
    EXPECT_FALSE(back.isStrongMovement());
    EXPECT_NEAR(back.largestMovement(), 0.0, 1e-7);
    // Two frames: no window.
    FaceMovementMeter two(0.0);
    two.addFrame(fivePoints());
    two.addFrame(fivePoints(50));
    EXPECT_FALSE(two.isStrongMovement());
    // Points all equal: displacements stay in pixels.
    FaceMovementMeter flat(0.5);
    for (const float dx : {0.f, 1.f, 2.f}) flat.addFrame(std::vector<cv::Point2f>(5, {dx, 0.f}));
    EXPECT_TRUE(flat.isStrongMovement());
    EXPECT_DOUBLE_EQ(flat.largestMovement(), 1.0);
}

TEST(PatternTracks, FillAndSmooth) {
    std::vector<cv::Point2f> track = {{0, 0}, {10, 20}, {0, 0}, {20, 40}, {0, 0}, {0, 0}};
    fillMissingPoints(track, {false, true, false, true, false, false});
    EXPECT_EQ(track[0], cv::Point2f(10, 20));  // before the first face: the first face's point
    EXPECT_EQ(track[2], cv::Point2f(15, 30));  // the midpoint
    EXPECT_EQ(track[4], cv::Point2f(20, 40));  // after the last: the last face's point
    EXPECT_EQ(track[5], cv::Point2f(20, 40));
    // Three frames: every index averages all three.
    const std::vector<cv::Point2f> three = smoothPoints({{0, 3}, {3, 6}, {6, 9}});
    for (const auto& p : three) EXPECT_EQ(p, cv::Point2f(3, 6));
    // The shrinking window of the series form.
    const std::vector<double> series = movingAverage(std::vector<double>{1, 2, 3, 4}, 1);
    EXPECT_EQ(series, (std::vector<double>{1.5, 2, 3, 3.5}));
}

TEST(PatternTracks, SelectFaceNearestFirstOnTies) {
    const Context objects = Context::fromJsonString(
        R"([{"bbox": [0.0, 0.25, 0.25, 0.75]}, {"bbox": [0.75, 0.25, 1.0, 0.75]}, {"bbox": [0.5, 0.0, 0.75, 0.25]}])");
    cv::Point2d reference(0.5, 0.5);
    EXPECT_EQ(pattern::selectFace(objects, reference), 0u);  // 0 and 1 equally far
    EXPECT_EQ(reference, cv::Point2d(0.125, 0.5));
    reference = {0.875, 0.375};
    EXPECT_EQ(pattern::selectFace(objects, reference), 1u);
}

TEST(PatternMedian, RankOfEachChannel) {
    const auto frame = [](int value) { return cv::Mat(2, 3, CV_8UC3, cv::Scalar::all(value)); };
    // Odd and even counts and one frame: the same rank in every channel.
    EXPECT_EQ(medianImage({frame(10), frame(30), frame(20)}, 0.5f).at<cv::Vec3b>(1, 2), cv::Vec3b(20, 20, 20));
    EXPECT_EQ(medianImage({frame(10), frame(20)}, 0.5f).at<cv::Vec3b>(0, 0), cv::Vec3b(20, 20, 20));
    EXPECT_EQ(medianImage({frame(7)}, 0.5f).at<cv::Vec3b>(0, 1), cv::Vec3b(7, 7, 7));
    EXPECT_TRUE(medianImage({}, 0.5f).empty());
    // Random crops against a per-pixel nth_element of rank trunc(m / 2).
    for (const int m : {1, 2, 5, 30}) {
        std::vector<cv::Mat> frames;
        cv::RNG rng(m);
        for (int i = 0; i < m; ++i) {
            frames.emplace_back(9, 7, CV_8UC3);
            rng.fill(frames.back(), cv::RNG::UNIFORM, 0, 256);
        }
        const cv::Mat median = medianImage(frames, 0.5f);
        for (int y = 0; y < 9; ++y)
            for (int x = 0; x < 21; ++x) {
                std::vector<std::uint8_t> values;
                for (const auto& f : frames) values.push_back(f.ptr<std::uint8_t>(y)[x]);
                std::nth_element(values.begin(), values.begin() + m / 2, values.end());
                ASSERT_EQ(median.ptr<std::uint8_t>(y)[x], values[std::size_t(m / 2)]) << m;
            }
    }
}

TEST(PatternMask, TrianglesOfTheLoopsRegion) {
    // Every loop point is used; all indices lie below 468.
    std::set<int> used;
    for (const auto& t : *kFaceMaskTriangles)
        for (const int i : t) {
            EXPECT_LT(i, 468);
            used.insert(i);
        }
    for (const auto& loop : kFaceMaskLoops)
        for (const int i : loop) EXPECT_TRUE(used.count(i)) << i;
    // On the mean shape the mask is the boundary's fill less the openings', edge pixels aside.
    const cv::Mat image(192, 192, CV_8UC3);
    Context points;
    for (int i = 0; i < qel::fitter::kMeshMeanPointsCount; ++i) {
        Context proj;
        proj.push_back(double(qel::fitter::kMeshMeanPoints[i][0][0]) / 192);
        proj.push_back(double(qel::fitter::kMeshMeanPoints[i][0][1]) / 192);
        proj.push_back(0.0);
        points.push_back(Context::createObject({{"proj", proj}}));
    }
    const cv::Mat mask = pattern::buildFaceMask(image, points);
    cv::Mat expected = cv::Mat::zeros(192, 192, CV_8UC1), edges = expected.clone();
    for (std::size_t l = 0; l < kFaceMaskLoops.size(); ++l) {
        std::vector<cv::Point> polygon;
        for (const int i : kFaceMaskLoops[l])
            polygon.emplace_back(int(qel::fitter::kMeshMeanPoints[i][0][0]), int(qel::fitter::kMeshMeanPoints[i][0][1]));
        cv::fillPoly(expected, std::vector<std::vector<cv::Point>>{polygon}, cv::Scalar(l == 0 ? 255 : 0));
        cv::polylines(edges, std::vector<std::vector<cv::Point>>{polygon}, true, cv::Scalar(255), 3);
    }
    cv::Mat differ;
    cv::bitwise_xor(mask, expected, differ);
    differ.setTo(0, edges);
    EXPECT_EQ(cv::countNonZero(differ), 0);
    EXPECT_GT(cv::countNonZero(mask), 192 * 192 / 5);
    // With only 400 points, only the triangles whose three points exist are filled.
    Context fewer;
    for (std::int64_t i = 0; i < 400; ++i) fewer.push_back(points[i]);
    cv::Mat partial = pattern::buildFaceMask(image, fewer), by_hand = cv::Mat::zeros(192, 192, CV_8UC1);
    for (const auto& t : *kFaceMaskTriangles) {
        if (t[0] >= 400 || t[1] >= 400 || t[2] >= 400) continue;
        cv::Point corners[3];
        for (int k = 0; k < 3; ++k)
            corners[k] = {int(float(double(qel::fitter::kMeshMeanPoints[t[k]][0][0]) / 192 * 192)),
                          int(float(double(qel::fitter::kMeshMeanPoints[t[k]][0][1]) / 192 * 192))};
        cv::fillConvexPoly(by_hand, corners, 3, cv::Scalar(255));
    }
    EXPECT_EQ(cv::norm(partial, by_hand, cv::NORM_INF), 0.0);
    EXPECT_LT(cv::countNonZero(partial), cv::countNonZero(mask));
}

TEST(PatternSignal, ResampleOnTheTimestampsGrid) {
    const std::vector<double> signal = {1, 2, 4, 8};
    EXPECT_EQ(pattern::resampleByPts(signal, {100, 200, 300, 400}), signal);
    EXPECT_EQ(pattern::resampleByPts(signal, {100, 200, 300}), signal);  // another length
    EXPECT_EQ(pattern::resampleByPts(signal, {}), signal);
    const std::vector<double> grid = pattern::resampleByPts(signal, {0, 100, 200, 300});  // step 75
    EXPECT_DOUBLE_EQ(grid[0], 1 * 0.25 + 2 * 0.75);
    EXPECT_DOUBLE_EQ(grid[1], 2 * 0.5 + 4 * 0.5);
    EXPECT_DOUBLE_EQ(grid[3], 8);
}

// Timestamps whose grid would leave 64 bits (the last one 2^63 - 1) are refused, as are negative
// and falling ones; the latest one taken still places the samples.
TEST(PatternSignal, TimestampsBeyondTheGridAreRefused) {
    const std::vector<double> signal = {1, 2, 4, 8};
    const long long latest = kLatestPatternTimestamp;
    for (const std::vector<long long>& pts : std::vector<std::vector<long long>>{
             {0, 1, 2, std::numeric_limits<long long>::max()}, {0, 1, 2, latest + 1}, {-1, 1, 2, 3}, {0, 2, 1, 3}}) {
        EXPECT_EQ(vultex_test::errorOf([&] { pattern::resampleByPts(signal, pts); }).code, kPatternTimestampsCode)
            << ::testing::PrintToString(pts);
    }
    const std::vector<double> far = pattern::resampleByPts(signal, {latest / 4, latest / 2, latest / 4 * 3, latest});
    EXPECT_EQ(far, signal);
}

// The trend is the two moving averages, radius 12 and then 7, and removeTrend subtracts it. An
// impulse in the middle of 81 samples: 1/25 after the first pass wherever its window holds it,
// and the second pass leaves 1/(25 x 15) at 7 past that stretch, where one pass leaves nothing.
TEST(PatternSignal, TrendOfTwoPassesRemoved) {
    std::vector<double> impulse(81, 0.0);
    impulse[40] = 1;
    const std::vector<double> trend = smoothSeries(impulse);
    EXPECT_NEAR(trend[40], 1.0 / 25, 1e-15);
    EXPECT_NEAR(trend[59], 1.0 / 375, 1e-15);
    EXPECT_EQ(trend[60], 0.0);
    std::vector<cv::Point2f> track(81, {0, 0});
    track[40] = {1, 2};
    const std::vector<cv::Point2f> smoothed = smoothPoints(track);
    EXPECT_NEAR(smoothed[59].x, 1.0 / 375, 1e-7);
    EXPECT_NEAR(smoothed[59].y, 2.0 / 375, 1e-7);
    EXPECT_EQ(smoothed[60], cv::Point2f(0, 0));
    std::vector<double> removed = impulse;
    removeTrend(removed);
    EXPECT_NEAR(removed[40], 1 - 1.0 / 25, 1e-15);
    EXPECT_NEAR(removed[59], -1.0 / 375, 1e-15);
    // Three samples: the trend is their mean everywhere.
    std::vector<double> three = {1, 2, 6};
    removeTrend(three);
    EXPECT_EQ(three, (std::vector<double>{-2, -1, 3}));
}

TEST(PatternSignal, SpectrumCorrelation) {
    // Magnitudes against OpenCV's transform.
    std::vector<double> values(37);
    cv::RNG rng(4);
    for (double& v : values) v = rng.uniform(-1.0, 1.0);
    cv::Mat complex;
    cv::dft(cv::Mat(values).t(), complex, cv::DFT_COMPLEX_OUTPUT);
    const auto spectrum = pattern::dft(values);
    for (std::size_t k = 0; k < values.size(); ++k) {
        const cv::Vec2d c = complex.at<cv::Vec2d>(0, int(k));
        EXPECT_NEAR(std::abs(spectrum[k]), std::hypot(c[0], c[1]), 1e-9);
    }
    // A sine against its circular shift: 1.
    std::vector<double> sine(120), shifted(120);
    for (int i = 0; i < 120; ++i) sine[std::size_t(i)] = std::sin(2 * M_PI * i / 20) + 0.3 * std::sin(2 * M_PI * i / 7.5);
    for (int i = 0; i < 120; ++i) shifted[std::size_t(i)] = sine[std::size_t((i + 13) % 120)];
    EXPECT_NEAR(pattern::spectrumCorrelation(sine, shifted), 1.0, 1e-9);
    // Within 1e-9 of the direct form; the longer list is cut; empty and single patterns give 0.
    std::vector<double> noise(150), other(300);
    for (double& v : noise) v = rng.uniform(-1.0, 1.0);
    for (double& v : other) v = rng.uniform(-1.0, 1.0);
    EXPECT_NEAR(pattern::spectrumCorrelation(noise, other),
                test_support::literalCorrelation(noise, std::vector<double>(other.begin(), other.begin() + 150)), 1e-9);
    EXPECT_EQ(pattern::spectrumCorrelation(noise, other), pattern::spectrumCorrelation(other, noise));
    EXPECT_EQ(pattern::spectrumCorrelation(noise, {}), 0.0);
    EXPECT_EQ(pattern::spectrumCorrelation(noise, {1.0}), 0.0);
}

TEST(PatternSignal, ConfidenceOverTheMask) {
    // Frames whose face pixels follow a square wave; the mask's outside is noise.
    const int n = 100;
    cv::Mat mask = cv::Mat::zeros(16, 16, CV_8UC1);
    mask(cv::Rect(4, 4, 8, 8)).setTo(255);
    std::vector<cv::Mat> frames;
    std::vector<double> wave, other;
    cv::RNG rng(9);
    for (int i = 0; i < n; ++i) {
        const double p = (i / 10) % 2 ? 1.0 : -1.0;
        wave.push_back(p);
        other.push_back((i / 4) % 2 ? 1.0 : -1.0);
        cv::Mat frame(16, 16, CV_8UC3);
        rng.fill(frame, cv::RNG::UNIFORM, 0, 256);
        frame(cv::Rect(4, 4, 8, 8)).setTo(cv::Scalar(100 + 10 * p, 100, 100 - 10 * p));
        frames.push_back(frame);
    }
    const double channel0[3] = {1, 0, 0}, channel2[3] = {0, 0, 1}, channels02[3] = {1, 0, 1};
    const double matching = pattern::patternConfidence(frames, mask, wave, channel0, {});
    EXPECT_GT(matching, 0.8);
    // Channels 0 and 2 move against each other: their sum follows nothing.
    EXPECT_EQ(pattern::patternConfidence(frames, mask, wave, channels02, {}), 0.0);
    EXPECT_NEAR(pattern::patternConfidence(frames, mask, wave, channel2, {}), matching, 1e-9);  // magnitudes only
    EXPECT_LT(pattern::patternConfidence(frames, mask, other, channel0, {}), 0.3);
    EXPECT_EQ(pattern::patternConfidence(frames, cv::Mat::zeros(16, 16, CV_8UC1), wave, channel0, {}), 0.0);
}

// The modulation floor: the detrended signal's root mean square must exceed kLeastModulation
// times the weights' magnitudes; below it no pattern shows, however well the spectra agree.
TEST(PatternSignal, ModulationFloor) {
    const double floor = pattern::kLeastModulation;
    const double one[3] = {1, 0, 0}, even[3] = {0.33, 0.33, 0.33}, signs[3] = {-1, 0.5, 0}, none[3] = {0, 0, 0};
    const auto wave = [](double amplitude) {
        std::vector<double> values;
        for (int i = 0; i < 40; ++i) values.push_back(i % 2 ? amplitude : -amplitude);  // root mean square: amplitude
        return values;
    };
    const struct {
        double amplitude;
        const double* weights;
        bool modulated;
    } cases[] = {{floor, one, false},         {floor * 1.01, one, true},  {floor, even, true},
                 {floor * 0.98, even, false}, {floor * 1.49, signs, false}, {floor * 1.51, signs, true},
                 {0.0, none, false}};
    for (const auto& c : cases)
        EXPECT_EQ(pattern::isModulated(wave(c.amplitude), c.weights), c.modulated)
            << c.amplitude << " with weights " << c.weights[0] << ", " << c.weights[1] << ", " << c.weights[2];
    EXPECT_FALSE(pattern::isModulated({}, one));

    // Face pixels of which `lit` of 64 follow a square wave of 10 levels: one pixel moves the
    // sample by 0.16 levels, under the floor; four by 0.63.
    const auto confidence = [&](int lit) {
        cv::Mat mask = cv::Mat::zeros(16, 16, CV_8UC1);
        mask(cv::Rect(4, 4, 8, 8)).setTo(255);
        std::vector<cv::Mat> frames;
        std::vector<double> asked;
        for (int i = 0; i < 100; ++i) {
            const double p = (i / 10) % 2 ? 1.0 : 0.0;
            asked.push_back(p);
            cv::Mat frame(16, 16, CV_8UC3, cv::Scalar(100, 100, 100));
            frame(cv::Rect(4, 4, lit, 1)).setTo(cv::Scalar(100 + 10 * p, 100, 100));
            frames.push_back(frame);
        }
        return pattern::patternConfidence(frames, mask, asked, one, {});
    };
    EXPECT_EQ(confidence(1), 0.0);
    EXPECT_GT(confidence(4), 0.8);
}

}  // namespace
