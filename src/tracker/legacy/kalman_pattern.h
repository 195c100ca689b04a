#pragma once
// Appearance pattern of one head, blended towards each observed crop like a scalar Kalman
// filter shared by all pixels; pixels that do not fit are counted as occluded.
#include <cstdint>
#include <deque>

#include <opencv2/core.hpp>

namespace libkoratracker {

class KalmanPattern {
public:
    // `patternImage`: 8-bit, any channel count; `mask`: 8-bit one channel of its size, non-zero on
    // the pixels that take part in the statistics.
    KalmanPattern(const cv::Mat& patternImage, const cv::Mat& mask, std::int32_t historyLength,
                  std::uint8_t maxOcclusionCount, float initialVariance, float maxProcessNoise,
                  float minResidualThreshold, float residualThresholdFactor, float innovationScale,
                  float minInlierFraction);

    // `pattern` truncated to 8 bits; made again only after an accepted update.
    cv::Mat getPatternMap();

    // `I`: the observed crop (8-bit, the pattern's size and channels). `externalOcclusionMap`:
    // empty, or 8-bit one channel of the pattern's size (non-zero: occluded). `occlusionMap`
    // (optional) receives 0 visible, 255 occluded, 128 occluded outside the mask; `rejected`
    // (optional) tells whether too little was visible to accept the observation.
    void update(const cv::Mat& I, const cv::Mat& externalOcclusionMap, cv::Mat* occlusionMap = nullptr,
                bool* rejected = nullptr);

    // Square root of the mean of the history, 255 while it is empty.
    float residualLevel() const;

    std::int32_t channels;
    cv::Mat pattern;
    cv::Mat mask;
    cv::Mat occlusionCounters;
    float measurementNoise;
    float stateVariance;
    float processNoise;
    float maxProcessNoise;
    float minResidualThreshold;
    std::int32_t historyLength;
    std::deque<float> innovationHistory;
    std::uint8_t maxOcclusionCount;
    float residualThresholdFactor;
    float innovationScale;
    float minInlierFraction;
    cv::Mat patternMapCache;
    std::int32_t cachedVersion = 0;
    std::int32_t version = 0;

private:
    void updateChecked(const cv::Mat& I, const cv::Mat& externalOcclusionMap, cv::Mat* occlusionMap, bool* rejected);
};

}  // namespace libkoratracker
