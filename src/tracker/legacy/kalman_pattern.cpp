/*
 * Blends a head's stored appearance towards each new crop with one gain shared by all pixels. An
 * update sorts the pixels into visible and occluded against a threshold taken from past residuals,
 * gathers the weighted differences in a separate image, and adds them to the pattern only if
 * enough masked values were visible. An accepted update also refreshes the variances and the
 * residual history, which set the next gain and threshold, and raises the version that outdates
 * the 8-bit copy.
 */
#include "tracker/legacy/kalman_pattern.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "tracker/legacy/wrapped_errors.h"
#include "tracker/tracker_image_utils.h"
#include "utils/rassert/error.h"

namespace libkoratracker {

KalmanPattern::KalmanPattern(const cv::Mat& patternImage, const cv::Mat& mask, std::int32_t historyLength,
                             std::uint8_t maxOcclusionCount, float initialVariance, float maxProcessNoise,
                             float minResidualThreshold, float residualThresholdFactor, float innovationScale,
                             float minInlierFraction)
    : channels(patternImage.channels()),
      mask(mask.clone()),
      occlusionCounters(cv::Mat::zeros(patternImage.size(), CV_8UC1)),
      measurementNoise(initialVariance),
      stateVariance(initialVariance),
      processNoise(initialVariance),
      maxProcessNoise(maxProcessNoise),
      minResidualThreshold(minResidualThreshold),
      historyLength(historyLength),
      maxOcclusionCount(maxOcclusionCount),
      residualThresholdFactor(residualThresholdFactor),
      innovationScale(innovationScale),
      minInlierFraction(minInlierFraction) {
    QEL_ASSERT(patternImage.depth() == CV_8U, 0x00000000);
    QEL_ASSERT(mask.type() == CV_8UC1 && mask.size() == patternImage.size(), 0x00000000);
    patternImage.convertTo(pattern, CV_MAKETYPE(CV_32F, channels));
}

cv::Mat KalmanPattern::getPatternMap() {
    // Both version numbers start at 0, so the empty test is what triggers the first conversion.
    // The returned Mat shares its pixels with the cache: writing to it would alter what later
    // calls return.
    if (patternMapCache.empty() || cachedVersion != version) {
        facetrackerscommon::convertFloatToByte(pattern, patternMapCache);
        cachedVersion = version;
    }
    return patternMapCache;
}

float KalmanPattern::residualLevel() const {
    if (innovationHistory.empty()) return 255.0f;
    float sum = 0.0f;
    for (float value : innovationHistory) sum += value;
    return std::sqrt(sum / static_cast<float>(innovationHistory.size()));
}

void KalmanPattern::update(const cv::Mat& I, const cv::Mat& externalOcclusionMap, cv::Mat* occlusionMap,
                           bool* rejected) {
    runWrapped([&] { updateChecked(I, externalOcclusionMap, occlusionMap, rejected); });
}

void KalmanPattern::updateChecked(const cv::Mat& I, const cv::Mat& externalOcclusionMap, cv::Mat* occlusionMap,
                                  bool* rejected) {
    QEL_ASSERT(I.size() == pattern.size(), 0x00000000);
    QEL_ASSERT(I.channels() == channels, 0x00000000);
    QEL_ASSERT(I.depth() == 0, 0x00000000);
    QEL_ASSERT(externalOcclusionMap.empty() || externalOcclusionMap.type() == (((0) & ((1 << 3) - 1)) + (((1)-1) << 3)), 0x00000000);
    QEL_ASSERT(externalOcclusionMap.empty() || externalOcclusionMap.size() == pattern.size(), 0x00000000);

    // All three variances start at the same v, so the first update predicts 2v and gets a gain of
    // 2v / 3v = 2/3.
    const float predictedVariance = stateVariance + processNoise;
    const float gain = predictedVariance / (predictedVariance + measurementNoise);
    const float threshold = std::max(residualLevel() * residualThresholdFactor, minResidualThreshold);

    if (occlusionMap && !(occlusionMap->type() == CV_8UC1 && occlusionMap->size() == I.size() && occlusionMap->data))
        occlusionMap->create(I.size(), CV_8UC1);
    // Stays zero at occluded pixels, so they keep their pattern value. The pattern itself must not
    // change inside the loop, as the observation may still be refused.
    cv::Mat correction = cv::Mat::zeros(pattern.size(), pattern.type());

    std::int64_t inliers = 0, outliers = 0;
    float residualSum = 0.0f;
    std::vector<float> difference(channels);
    for (int y = 0; y < I.rows; ++y) {
        const std::uint8_t* observed = I.ptr<std::uint8_t>(y);
        const float* model = pattern.ptr<float>(y);
        float* corrected = correction.ptr<float>(y);
        const std::uint8_t* inMask = mask.ptr<std::uint8_t>(y);
        std::uint8_t* counter = occlusionCounters.ptr<std::uint8_t>(y);
        const std::uint8_t* external = externalOcclusionMap.empty() ? nullptr : externalOcclusionMap.ptr<std::uint8_t>(y);
        std::uint8_t* mapRow = occlusionMap ? occlusionMap->ptr<std::uint8_t>(y) : nullptr;
        for (int x = 0; x < I.cols; ++x) {
            const std::uint8_t* v = observed + x * channels;
            const float* p = model + x * channels;
            float crossSum = 0.0f, patternSum = 0.0f;
            for (int k = 0; k < channels; ++k) {
                difference[k] = static_cast<float>(v[k]) - p[k];
                crossSum += p[k] * static_cast<float>(v[k]);
                patternSum += p[k] * p[k];
            }
            // Absorbs brightness changes of up to 10% before the outlier test: a grey 110 against
            // a pattern of 100 leaves no residual. An all-zero pattern pixel gives 0/0, and fmin
            // and fmax then return their other argument, so the NaN goes no further.
            const float photometricGain = std::fmax(std::fmin(crossSum / patternSum, 1.1f), 0.9f);
            bool outlier = false;
            for (int k = 0; k < channels && !outlier; ++k)
                outlier = std::fabs(static_cast<float>(v[k]) - photometricGain * p[k]) > threshold;

            // Bounds how long a pixel may stay occluded, for external occlusion too. With a limit
            // of 3 the counter goes 1, 2, 3; the fourth misfit in a row counts as visible, resets
            // the counter and is blended in, so a lasting change enters the pattern.
            const bool occluded = (outlier || (external && external[x] != 0)) && counter[x] < maxOcclusionCount;
            counter[x] = occluded ? static_cast<std::uint8_t>(counter[x] + 1) : 0;
            if (mapRow) mapRow[x] = !occluded ? 0 : (inMask[x] != 0 ? 255 : 128);

            if (occluded) {
                if (inMask[x] != 0) outliers += channels;
                continue;
            }
            for (int k = 0; k < channels; ++k) {
                // Takes the raw difference, without the photometric gain, so a brightness change
                // that passed the test still moves the pattern. Pixels outside the mask are
                // corrected too, but not counted.
                corrected[x * channels + k] = gain * difference[k];
                if (inMask[x] != 0) {
                    inliers += 1;
                    residualSum += difference[k] * difference[k];
                }
            }
        }
    }
    const std::int64_t inliers_count = inliers, outliers_count = outliers;
    QEL_ASSERT(inliers_count + outliers_count > 0, 0x00000000);

    // Both counts are in channel values, not pixels. With a fraction of 0.5, 120 visible out of
    // 300 is refused, since 150 > 120.
    const bool refused = minInlierFraction * static_cast<float>(inliers + outliers) > static_cast<float>(inliers);
    if (rejected) *rejected = refused;
    if (refused) {
        // A refusal keeps the pattern, variances and history but restarts the occlusion counts;
        // the occlusion map has already been written.
        occlusionCounters.setTo(0);
        return;
    }
    stateVariance = predictedVariance * measurementNoise / (predictedVariance + measurementNoise);
    innovationHistory.push_back(residualSum * innovationScale / static_cast<float>(inliers));
    if (static_cast<std::int64_t>(innovationHistory.size()) > historyLength) innovationHistory.pop_front();
    const float level = residualLevel();
    // The squared level is the mean of the history. With a measurement noise of 4 and a state
    // variance of 2.67, a mean of 20 gives 13.33, then capped. The measurement noise is the floor
    // and wins even over a smaller cap.
    processNoise = std::max(measurementNoise, std::min(level * level - measurementNoise - stateVariance, maxProcessNoise));
    pattern += correction;
    ++version;
}

}  // namespace libkoratracker
