#pragma once
// Small image, point and rectangle operations of the trackers.
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace facetrackerscommon {

// gray = (28 c0 + 151 c1 + 77 c2) >> 8 per pixel of an 8-bit three-channel image; gray is
// allocated by the caller with the image's size (else a standard runtime error).
void copyGray(const cv::Mat& image, cv::Mat& gray);

// The gray image itself when it needs no copy; else a view into a zero-filled buffer with
// `border` pixels on every side, holding the gray form of the image.
cv::Mat toGray(const cv::Mat& image, bool forceCopy = false, cv::Size border = cv::Size());

// Greedy farthest-point selection: appends candidates to `selected` until it holds
// targetCount points or the farthest remaining candidate is nearer than minDistance.
void selectSpreadPoints(const std::vector<cv::Point2f>& candidates, int targetCount,
                        std::vector<cv::Point2f>& selected, float minDistance);

// Truncates every value of a float matrix into an 8-bit matrix of its size and channels.
void convertFloatToByte(const cv::Mat& from, cv::Mat& to);

// A 2 x 3 float matrix completed with the row (0, 0, 1).
cv::Mat affineTo3x3(const cv::Mat& affine);

// Intersection; an empty result keeps its corner and has size 0 x 0.
cv::Rect intersectRects(const cv::Rect& a, const cv::Rect& b);
// Bounding rectangle of both, empty ones included.
cv::Rect uniteRects(const cv::Rect& a, const cv::Rect& b);
// Grows r by d on every side (shrinks for negative d) and returns it.
cv::Rect growRect(cv::Rect& r, int d);

// Marks the begin or end of a phase; records nothing.
void profileScope(int scope, bool begin, const std::string& label, int group);

}  // namespace facetrackerscommon
