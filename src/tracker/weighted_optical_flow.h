#pragma once
// Pyramidal Lucas-Kanade flow with a weight on every window pixel: a cone falling from the
// window centre, or soft elliptical masks of head regions. Window sums run over the window
// cut down to multiples of 4; pyramids halve by 2 x 2 floor means.
#include <vector>

#include <opencv2/core.hpp>

namespace facetrackerscommon {

// Arguments and results as cv::calcOpticalFlowPyrLK, with head regions (CV_32F, at least
// 2 x 3: their first two rows map the unit square onto a head in level-0 pixels) after the
// images. An image may be a ready-made pyramid of buildLinearOpticalFlowPyramid.
void calcWeightedOpticalFlowPyrLK(cv::InputArray prevImg, cv::InputArray nextImg, const std::vector<cv::Mat>& regions,
                                  cv::InputArray prevPts, cv::InputOutputArray nextPts, cv::OutputArray status,
                                  cv::OutputArray err, cv::Size winSize = cv::Size(21, 21), int maxLevel = 3,
                                  cv::TermCriteria criteria = cv::TermCriteria(cv::TermCriteria::COUNT +
                                                                                   cv::TermCriteria::EPS,
                                                                               30, 0.01),
                                  int flags = 0, double minEigThreshold = 1e-4);

// Levels with a window-wide border; returns the number of the highest level built.
int buildLinearOpticalFlowPyramid(cv::InputArray img, std::vector<cv::Mat>& pyramid, cv::Size winSize, int maxLevel,
                                  int pyrBorder = cv::BORDER_REFLECT_101, bool tryReuseInputImage = true);

// 2 x 2 floor-mean reduction of an 8-bit one- or three-channel image into dst (size set).
void linearPyrDown(const cv::Mat& src, cv::Mat& dst);

// The weight map of one level: `weights` has the level's size plus a window-wide border.
void fillRegionWeights(const std::vector<cv::Mat>& regions, cv::Mat& weights, int level, cv::Size winSize);

}  // namespace facetrackerscommon
