#pragma once
// The head-tracking methods: each moves the heads from the previous frame to the current one
// (both 8-bit BGR) in place, and may erase heads it cannot follow.
#include <cstddef>
#include <vector>

#include <opencv2/core.hpp>

#include "tracker/legacy/face_head.h"

namespace libkoratracker {

// A head is followed while at least this many of its features are.
constexpr std::size_t kMinHeadPoints = 5;
// A head's pattern image: the head scaled to at most kHeadPatternSide pixels, with a margin of
// kHeadPatternMargin.
constexpr float kHeadPatternSide = 50.0f;
constexpr float kHeadPatternMargin = 2.0f;

// Pyramidal Lucas-Kanade flow of every head's features in one crop that holds the heads'
// search rectangles (`searchMarginFactor` of the larger frame side around each); a head with
// fewer than 5 followed points or a failed rigid fit is erased.
void trackHeadsLK(const cv::Mat& prev, const cv::Mat& cur, std::vector<FaceHead>& heads, float searchMarginFactor);

// The motion of the head `transform` places in `inputFirst` (a frame cut at `cropFirst`, or
// with `patternGiven` a ready pattern image in whose coordinates `transform` is and which
// stands turned by `angle`) into `inputSecond`, by colour votes of the pattern's clusters in
// the `cropSecond` crop, the head centre searched in `centreArea`; both crops scaled by `scale`.
// `maskBuffer` (8-bit, at least the pattern's size) is left zero. Every error comes wrapped.
cv::Mat estimateColorPatternMotion(const cv::Mat& transform, const cv::Mat& inputFirst, bool patternGiven,
                                   const cv::Mat& inputSecond, cv::Mat& maskBuffer, const cv::Rect& cropFirst,
                                   const cv::Rect& cropSecond, const cv::Rect& centreArea, double angle, float scale,
                                   int tolerance, int significantClusters, int maxClusterPixels, int maxRadius,
                                   bool maskOnly, bool quantized, bool useOriginalVotes, bool translationOnly,
                                   float* cost);

// Two colour-vote passes per head, coarse then fine; a head whose search rectangle holds
// fewer than 400 pixels is erased.
void trackHeadsColorPattern(const cv::Mat& prev, const cv::Mat& cur, std::vector<FaceHead>& heads,
                            float headMarginFactor);

// A colour-vote prediction, then flow of the head's features on crops scaled so the head is at
// most 50 pixels; the colour motion when the flow fails; erased when both fail.
void trackHeadsHybrid(const cv::Mat& prev, const cv::Mat& cur, std::vector<FaceHead>& heads, float headMarginFactor);

// One feature of a head's pattern map and whether the flow and the rigid fit kept it.
struct PatternFeature {
    cv::Point2f position;
    bool good;
};

// 0 where either of the two nearest features is good, 255 elsewhere.
cv::Mat occlusionMapFromFeatures(const std::vector<PatternFeature>& points, cv::Size size);

// Colour votes of each head's Kalman pattern predict, flow from the pattern refines, and the
// pattern learns the moved head; a head without a motion or whose observation is refused
// counts as occluded (from `nowSeconds`). No head is erased. Every error comes wrapped.
void trackHeadsHybridKalman(const cv::Mat& prev, const cv::Mat& cur, std::vector<FaceHead>& heads,
                            float headMarginFactor, double nowSeconds);

}  // namespace libkoratracker
