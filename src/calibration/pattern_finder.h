#pragma once
// Finding a calibration pattern on a gray view in bounded time. OpenCV's chessboard search links
// the quadrilaterals of every threshold it tries, and its time grows much faster than the view's
// pixels: on a view of noise it ran for minutes from 1,000 x 1,000 up. So:
// - a view whose larger side is above kPatternSearchSide is searched on a copy reduced to that
//   side (area averaging), and what is found there is mapped back to the full view: chessboard
//   corners are refined on it to sub-pixel, a circle grid is searched again on the full view's
//   region around it (and keeps the reduced copy's centres when that search fails, as circles
//   too large for the blob finder at full size do);
// - chessboards are searched with OpenCV's quick check, which turns most views without a board
//   away before the full search;
// - the circle-grid search's time grows with about the cube of the blobs it is given (900 blobs
//   took 13 s): a view holding more than the grid's circles and kStrayBlobs others is taken as
//   showing no grid.
#include <cstdint>
#include <vector>

#include <opencv2/core/mat.hpp>

namespace murn::vultex {

inline constexpr int kPatternSearchSide = 1024;
inline constexpr int kStrayBlobs = 256;

// Finds `pattern` (points per row and column) of the calibrator's pattern type `type` on the
// 8-bit gray `view`: true with the points in the finders' order, else false.
bool findPattern(const cv::Mat& view, std::int32_t type, cv::Size pattern, std::vector<cv::Point2f>& points);

}  // namespace murn::vultex
