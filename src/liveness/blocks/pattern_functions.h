#pragma once
// The video pattern detection's steps (namespace qel::modules), apart from the block:
//
// Landmark tracks: fillMissingPoints (frames without a face take the blend of the nearest face
// frames before and after, or the one there is), smoothPoints (moving averages of radius 12,
// then 7, windows shrinking at the ends), selectFace (the object nearest the reference point,
// the first on a tie; the reference moves to it).
// Face pixels: alignFace (the five landmarks onto the 112 x 112 face template times `scale`),
// medianImage (per pixel and channel the value of rank trunc(m x quantile) from 0 of the m
// frames, by 256-bin histograms), buildFaceMask (the face-mesh triangles of
// face_mask_triangles.h filled at the fitter's points).
// FaceMovementMeter: displacements of the landmarks between frames over the face size; strong
// movement when the mean over some ten consecutive entries is longer than the threshold.
// Pattern correlation: one weighted brightness sample per frame over the mask, put on the
// timestamps' even grid, the trend (smoothSeries) removed, the correlation of the magnitude
// spectra (first value cleared) with the pattern's. The correlation does not see the signal's
// scale, so a face whose brightness barely moves (a photo held still: camera noise alone) would
// match as well as a lit one: below kLeastModulation the confidence is 0.
#include <complex>
#include <cstdint>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "data/context/v2/context.h"

namespace qel::modules {

// The five landmarks of the pattern block, in order: left eye, right eye, nose, mouth corners.
constexpr int kPatternLandmarks = 5;
extern const float kFaceTemplate112[kPatternLandmarks][2];

void fillMissingPoints(std::vector<cv::Point2f>& track, const std::vector<bool>& has_face);
std::vector<cv::Point2f> movingAverage(const std::vector<cv::Point2f>& points, int radius);
std::vector<cv::Point2f> smoothPoints(const std::vector<cv::Point2f>& track);

std::vector<double> movingAverage(const std::vector<double>& values, int radius);
std::vector<double> smoothSeries(const std::vector<double>& values);
void removeTrend(std::vector<double>& signal);

void alignFace(cv::Mat& image, const std::vector<cv::Point2f>& points, int scale);
cv::Mat medianImage(const std::vector<cv::Mat>& frames, float quantile);

class FaceMovementMeter {
public:
    explicit FaceMovementMeter(double threshold) : threshold(threshold) {}

    void addFrame(const std::vector<cv::Point2f>& points);
    // True when the longest window mean is above the threshold; every run of `window`
    // consecutive entries is a window, the last included.
    bool isStrongMovement();
    double largestMovement() const { return largest; }

private:
    std::int32_t window = 10;
    std::int32_t hasPrevious = 0;
    double threshold;
    double largest = 0.0;
    std::vector<cv::Point2f> previous;
    std::vector<cv::Point2f> displacements;
};

constexpr std::uint32_t kPatternTimestampsCode = 0x3d6e2a12;
// The latest timestamp the resampling grid takes: its times and the distances between them stay
// within 64 bits (nanoseconds since 1970 reach it in 2116).
constexpr long long kLatestPatternTimestamp = 1ll << 62;

namespace pattern {
// Refuses (kPatternTimestampsCode) timestamps that are negative, fall or lie past
// kLatestPatternTimestamp.
void checkTimestamps(const std::vector<long long>& timestamps);
// The object of `objects` nearest `reference` (bbox centres), the first on a tie; the reference
// becomes its centre.
std::size_t selectFace(const data::context::v2::Context& objects, cv::Point2d& reference);
// The union of the face-mesh triangles whose three points exist, 255 on 0, at `points`
// ("proj" fractions of the image's size).
cv::Mat buildFaceMask(const cv::Mat& image, const data::context::v2::Context& points);
// The signal on the even grid of the timestamps (left as it is when their counts differ);
// timestamps checkTimestamps refuses fail.
std::vector<double> resampleByPts(const std::vector<double>& signal, const std::vector<long long>& timestamps);
std::vector<std::complex<double>> dft(const std::vector<double>& values);
// The least modulation that can show a pattern: the root mean square of the detrended signal, in
// 8-bit brightness levels per unit of channel weight (the sum of the weights' magnitudes). A
// camera's noise (3 levels a pixel) leaves about 0.08 in the samples of a still face; a face lit
// 6 % brighter in half the frames, about 1.5.
constexpr double kLeastModulation = 0.25;
// Whether the detrended signal's root mean square exceeds kLeastModulation for the weights.
bool isModulated(const std::vector<double>& signal, const double weights[3]);
double spectrumCorrelation(std::vector<double> signal, std::vector<double> pattern);
// 0 when the signal is not modulated (isModulated), else the spectra's correlation.
double patternConfidence(const std::vector<cv::Mat>& frames, const cv::Mat& mask, const std::vector<double>& pattern,
                         const double weights[3], const std::vector<long long>& timestamps);
}  // namespace pattern

}  // namespace qel::modules
