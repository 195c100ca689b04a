#pragma once
// Classical image measures of a face: gray-level statistics, block similarities of face
// halves and bands, three noise estimates, an automatic brightness and contrast stretch and
// a focus measure. Pure functions of their arguments (FocusMeasure holds only its kernel):
// any thread.
#include <opencv2/core/mat.hpp>

namespace libquality {

// Mean and standard deviation of an 8-bit one-channel image's gray levels (256-bin histogram).
void grayLevelStatistics(const cv::Mat& gray, double& mean, double& deviation);

// 2ab / (a^2 + b^2) of the blocks' first-channel means a, b (0 when both are 0); the blocks'
// standard deviations go to `deviation_a`, `deviation_b`.
double blockSimilarity(const cv::Mat& a, const cv::Mat& b, double& deviation_a, double& deviation_b);

// Similarity of the face's left half to its mirrored right half, blocks of side width / 12
// weighted by their variances; 0 when every block is flat.
double leftRightSymmetry(const cv::Mat& face);

// Similarity of the upper face band to the middle band, blocks weighted by their variances
// less 50; at most 1.
double bandSimilarity(const cv::Mat& face);

// Immerkaer's noise sigma of an 8-bit image's first channel; 0 for a side of 2 pixels or less.
double estimateNoise(const cv::Mat& image);
// The same with strong gradients (normalised |dx| + |dy| above 0.35) left out; one channel.
double estimateNoiseSobelMasked(const cv::Mat& gray);
// The same with Canny edges (70, 210) left out.
double estimateNoiseCannyMasked(const cv::Mat& image);

// Stretches the gray range of an 8-bit 1-, 3- or 4-channel image to 0..255, clipping
// `clipHistPercent` percent of the pixels (half at each end); alpha is kept for 4 channels.
// A range of one level (or none after clipping) copies the source. Bad arguments fail with
// OpenCV's assertion error (-215).
void BrightnessAndContrastAuto(const cv::Mat& src, cv::Mat& dst, float clipHistPercent);

// Focus of a gray face from 0 (blurred) to 100 (sharp): the energy a 16 x 16 box blur takes
// out of the stretched central third, through a centre-surround kernel. A central third
// without any energy scores 0.
class FocusMeasure {
public:
    FocusMeasure();
    double measure(const cv::Mat& gray) const;

private:
    cv::Mat _kernel;
};

}  // namespace libquality
