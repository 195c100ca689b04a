#pragma once
// The detection options of the engine-side detector interface and the records that detectors
// return: engine-side faces, capturer-side rectangles and faces with fitted landmarks. Every
// optional part carries a flag of its own.
#include <array>
#include <cstdint>

#include <opencv2/core/types.hpp>

#include "keypoints/qel_keypoints.h"

namespace qel::detector {

struct DetectionParams {
    cv::Size min_size{48, 48};
    cv::Size max_size{1000000, 1000000};
    std::int32_t min_neighbors = 3;
    float scale_factor = 1.2f;
    float threshold = 0.995f;
    cv::Size window_size{22, 22};
    bool one_face = false;
    bool with_angles = false;
    std::int32_t base_angle = 0;  // quarter-turn code of the faces in the frame (base_angle.h)
};

struct DetectedFace {
    DetectedFace() = default;
    explicit DetectedFace(const cv::Rect& face) : rect(face) {}

    cv::Rect rect;
    bool rotated_rect_flag = false;
    cv::RotatedRect rotated_rect;
    bool eyes_flag = false;
    cv::Point2f left_eye;
    cv::Point2f right_eye;
    bool score_flag = false;
    float score = 1.0f;
    bool up_flag = false;
    cv::Point2f up{0, -1};  // from the face centre towards the top of the head
    float angle = 0;        // roll in degrees
};

}  // namespace qel::detector

namespace qel {

struct DetectedRect {
    std::int32_t id = -1;
    cv::Rect rect;
    float score = 1.0f;
    bool eyes_flag = false;    // points[0] and points[1] are the left and right eye
    bool points_flag = false;
    std::array<cv::Point2f, 8> points{};  // 2: nose tip; the producer says which of 3..7 it fills
    bool angle_flag = false;
    float angle = 0;  // roll in degrees
};
static_assert(sizeof(DetectedRect) == 100, "DetectedRect is a 100-byte record");

struct FaceWithLandmarks {
    std::int32_t id = -1;
    cv::RotatedRect rrect;
    fitter::QelKeyPoints landmarks;
    std::array<float, 3> angles{};  // head angles (roll, yaw, pitch) in radians
    float score = 1.0f;
    std::int32_t frame_delay = 0;  // 0 for the current frame
};

}  // namespace qel
