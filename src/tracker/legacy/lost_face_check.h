#pragma once
// Drops the heads that became too small, stayed occluded too long or no longer look like
// themselves (by `lostCheckMethod`: 0 histogram, 1 face comparator, 2 no appearance test).
#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

#include "tracker/legacy/face_head.h"
#include "tracker/legacy/tracker_params.h"

namespace libkoratracker {

// `frame`: the 8-bit BGR frame; `now`: the tick count, `tickFrequency` ticks per second;
// `rng` places the histograms' sample rows. With `keepHeads` the lost heads stay.
void checkLostFaces(std::vector<FaceHead>& heads, const TrackerParams& params, const cv::Mat& frame, std::int64_t now,
                    double tickFrequency, cv::RNG& rng);

}  // namespace libkoratracker
