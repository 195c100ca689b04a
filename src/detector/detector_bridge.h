#pragma once
// The engine-side detect of an adapter that implements both detector interfaces, built on its
// capturer-side detect: the frame is turned by the options' base angle, the adapter detects
// on the turned frame, and each record becomes a face whose rectangle is mapped back. Scores
// are copied with `score_flag` left false; record flags, remaining points and angles drop.
#include <cstdint>
#include <memory>
#include <vector>

#include "detector/face_detector.h"

namespace qel::detector {

struct BridgeRules {
    std::uint32_t count_check_code;  // the adapter's code for a face count that differs from the records
    bool turn_by_base_angle = true;  // false: detect on the unturned frame, rectangles unchanged
    bool copy_eye_points = false;    // points 0 and 1 to left_eye and right_eye (turned-frame coordinates, eyes_flag false)
};

std::vector<DetectedFace> detectThroughBridge(QelFaceDetector& adapter, const std::shared_ptr<imaget::ImageT>& image,
                                              const DetectionParams& params, const BridgeRules& rules);

}  // namespace qel::detector
