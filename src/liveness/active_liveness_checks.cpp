/*
 * Turns head angles, single scores and eye scores into a running, passed or failed status per
 * frame. Each check is armed by its start and then fed one frame per update, keeping what it has
 * seen in its own fields. The turn check compares head directions from headAxis; the rise and
 * blink checks follow running extremes of their input.
 */
#include "liveness/active_liveness_checks.h"

#include <algorithm>
#include <cmath>

#include "utils/rassert/error.h"

namespace murn::vultex {
namespace {

constexpr float kHalfPi = static_cast<float>(CV_PI / 2);

// Rounding can push the dot product of two unit vectors just past 1, where acos gives NaN.
float clampedAcos(float cosine) { return std::acos(std::min(1.f, std::max(-1.f, cosine))); }

}  // namespace

// The result has unit length; yaw 40 without pitch or roll gives about (0.64, 0, -0.77).
cv::Vec3f headAxis(double yaw, double pitch, double roll) {
    const double a = yaw * CV_PI / 180, b = pitch * CV_PI / 180, c = roll * CV_PI / 180;
    const float sa = static_cast<float>(std::sin(a)), ca = static_cast<float>(std::cos(a));
    const float sb = static_cast<float>(std::sin(b)), cb = static_cast<float>(std::cos(b));
    const float sc = static_cast<float>(std::sin(c)), cc = static_cast<float>(std::cos(c));
    return {sa * cc + ca * sb * sc, sa * sc - ca * sb * cc, -ca * cb};
}

void RotationCheck::start(double yaw, double pitch, double roll, double target_yaw, double target_pitch,
                          double target_roll) {
    start_axis = headAxis(yaw, pitch, roll);
    target_axis = headAxis(target_yaw, target_pitch, target_roll);
    const float cosine = start_axis.dot(target_axis);
    target_angle = clampedAcos(cosine);
    const cv::Vec3f n = start_axis.cross(target_axis);
    const double length = std::sqrt(static_cast<double>(n[0]) * n[0] + static_cast<double>(n[1]) * n[1] +
                                    static_cast<double>(n[2]) * n[2]);
    degenerate = 0;
    // Parallel axes span no plane; the sign of the cosine then tells the same direction from the
    // opposite one.
    if (!(length > 0) || !std::isfinite(length)) {
        degenerate = cosine > 0 ? 1 : 2;
        normal = in_plane = cv::Vec3f(0, 0, 0);
    } else {
        normal = cv::Vec3f(static_cast<float>(n[0] / length), static_cast<float>(n[1] / length),
                           static_cast<float>(n[2] / length));
        // Perpendicular to the start axis on the target's side, so update measures angles towards
        // the target as positive.
        in_plane = normal.cross(start_axis);
    }
    start_recorded = false;
}

CheckStatus RotationCheck::update(double yaw, double pitch, double roll) {
    if (degenerate == 1) return {2, 1};
    if (degenerate == 2) return {0, 0};
    const cv::Vec3f v = headAxis(yaw, pitch, roll);
    const float angle = std::atan2(in_plane.dot(v), start_axis.dot(v));
    const float off_plane = std::abs(kHalfPi - clampedAcos(normal.dot(v)));
    // Sideways and vertical components both within about 0.2 of zero count as looking ahead, which
    // excuses either rejection.
    const bool frontal = std::abs(kHalfPi - clampedAcos(-v[1])) < 0.2f && std::abs(kHalfPi - clampedAcos(-v[0])) < 0.2f;
    if ((angle < -2 * reject_angle || off_plane > reject_angle) && !frontal) return {0, 0};
    if (angle >= target_angle) return {2, 1};
    if (!start_recorded) {
        start_angle = angle;
        start_recorded = true;
    }
    // The divisor is positive, since the frame that set start_angle was below the target: start 4,
    // now 22, target 40 degrees give 1 - 18/36 = 0.5.
    return {1, std::max(1 - (target_angle - angle) / (target_angle - start_angle), 0.f)};
}

void RiseCheck::start(float rise_threshold, std::int32_t limit) {
    started = false;
    frames = 0;
    threshold = rise_threshold;
    frame_limit = limit;
}

CheckStatus RiseCheck::update(float value) {
    if (!std::isfinite(value)) return {1, 0};  // unmeasured: the frame does not count
    std::int32_t seen = 0;
    if (started) {
        seen = frames++;
        if (value < minimum) {
            minimum = value;
            return {1, 0};
        }
    } else {
        minimum = value;
        started = true;
        seen = frames++;
    }
    // Tested before the limit, so a late rise still passes; with threshold 0.1 and minimum 0.25,
    // 0.30 gives progress 0.5 and 0.36 passes.
    if (value - minimum > threshold) return {2, 1};
    if (seen < frame_limit) return {1, (value - minimum) / threshold};
    return {0, 0};
}

void BlinkCounter::start(float blink_threshold, std::int32_t needed) {
    minimum = 32767.0f;
    maximum = -1.0f;
    reopened = false;
    frames = 0;
    blinks = 0;
    threshold = blink_threshold;
    blinks_needed = needed;
    ready = true;
}

CheckStatus BlinkCounter::update(float left, float right) {
    QEL_ASSERT_BARE(ready, 0xaa702d21);
    const float progress = static_cast<float>(blinks) / static_cast<float>(blinks_needed);
    const bool measured = std::isfinite(left) && std::isfinite(right);
    if (!measured || left == -1 || right == -1) return {1, progress};
    const std::int32_t seen = frames++;
    const float mean = (left + right) * 0.5f;
    if (mean > maximum) maximum = mean;
    // With threshold 0.3, the means 0.8, 0.2, 0.9, 0.3 count one blink: 0.9 reopens and 0.3
    // closes. A closing that sets a new minimum can only count on a later frame that is not lower.
    if (mean < minimum) {
        minimum = mean;
    } else if (reopened) {
        if (maximum - mean > threshold) {
            ++blinks;
            reopened = false;
            minimum = mean;
        }
    } else if (mean - minimum > threshold) {
        reopened = true;
        maximum = mean;
    }
    if (blinks == blinks_needed) return {2, 1};
    // Widened to 64 bits so the product cannot overflow; at 100 frames per blink, two blinks allow
    // 300 counted frames.
    if (static_cast<std::int64_t>(seen) < static_cast<std::int64_t>(frames_per_blink) * (blinks + 1))
        return {1, static_cast<float>(blinks) / static_cast<float>(blinks_needed)};
    return {0, 0};
}

}  // namespace murn::vultex
