#pragma once
// The three mechanisms behind the gestures of active liveness. Each update gives a status
// (0 failed, 1 running, 2 passed) and a progress (0 to 1 when running, 1 when passed, 0 when
// failed). Plain values; one thread at a time.
#include <cstdint>

#include <opencv2/core/matx.hpp>

namespace murn::vultex {

struct CheckStatus {
    std::int32_t status = 1;
    float progress = 0;
};

// The direction the face looks along for yaw, pitch and roll in degrees ((0, 0, -1) straight
// at the camera).
cv::Vec3f headAxis(double yaw, double pitch, double roll);

// A head turn from the start pose towards a target pose, along the great circle between their
// axes; it fails when the head turns away (more than twice the reject angle the wrong way, or
// leaves the plane of the turn by more than the reject angle) while not looking straight ahead.
struct RotationCheck {
    cv::Vec3f start_axis, target_axis, normal, in_plane;
    float target_angle = 0;
    bool start_recorded = false;
    float start_angle = 0;
    float reject_angle = 0;    // radians
    float rotation_angle = 0;  // radians; kept, not used by any rule
    std::int32_t degenerate = 0;  // 1: started on the target (passes), 2: opposite the target (fails)

    void start(double yaw, double pitch, double roll, double target_yaw, double target_pitch, double target_roll);
    CheckStatus update(double yaw, double pitch, double roll);
};

// A value that must rise by more than the threshold above its lowest value since the start,
// within a number of frames. A value that is not finite is an unmeasured frame.
struct RiseCheck {
    float minimum = 0;
    float threshold = 0;
    bool started = false;
    std::int32_t frame_limit = 0;
    std::int32_t frames = 0;

    void start(float rise_threshold, std::int32_t limit);
    CheckStatus update(float value);
};

// Blinks of the mean eye-openness score: an opening by more than the threshold above the lowest
// mean since the last counted closing (or the start), then a closing by more than the threshold
// below the highest mean since that opening, counts one; so a slow opening or closing that
// passes through the middle band is one transition, not a blink. Each counted blink allows
// `frames_per_blink` more counted frames. A score of -1 or one that is not finite is an
// unmeasured frame.
struct BlinkCounter {
    float minimum = 0;  // lowest mean since the start or the last counted closing
    float maximum = 0;  // highest mean since the start or the last opening
    bool reopened = false;
    std::int32_t frames = 0;
    std::int32_t blinks = 0;
    float threshold = 0;
    std::int32_t blinks_needed = 0;
    bool ready = false;
    std::int32_t frames_per_blink = 100;

    void start(float blink_threshold, std::int32_t needed);
    // A score of exactly -1 means that eye was not measured: the frame is not counted.
    CheckStatus update(float left, float right);
};

}  // namespace murn::vultex
