#pragma once
// Tells whether a head still covers the face it covered when learned: colour patterns of the
// upper quarters of a 24-pixel crop of the head with their votes, and the head's main colours.
#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

#include "tracker/color_pattern.h"

namespace libkoratracker {

// The head warped upright, its longer side `size` pixels, with `margin` around; `transform`
// becomes the head in crop coordinates. The mask is the head's inscribed ellipse; the
// rectangles and centres are the crop's upper-left and upper-right quarters.
void cropFace(const cv::Mat& image, cv::Mat& transform, int size, int margin, cv::Mat& crop, cv::Mat& mask,
              std::vector<cv::Rect>& rects, std::vector<cv::Point>& centres);

class FaceComparator {
public:
    static constexpr int patternsCnt = 2;

    // `transform` may be changed: callers pass a copy.
    void learn(const cv::Mat& image, cv::Mat& transform);
    bool check(const cv::Mat& image, cv::Mat& transform) const;
    bool isLearned() const;

    std::vector<cv::Ptr<facetrackerscommon::colorPattern>> patterns;
    std::vector<std::vector<std::int32_t>> originalVotes;
    std::vector<facetrackerscommon::ColorRange> mainColors;
    std::vector<std::int32_t> mainColorCounts;

private:
    // True when some position around quarter i's learned one has fewer than 2 clusters voting
    // outside [h / 2, 3 h / 2] of their learned vote h.
    bool quarterMatches(int i, const cv::Mat& crop, cv::Point centre) const;
};

}  // namespace libkoratracker
