/*
 * Judges from landmarks seen under different head poses whether they move like a solid head.
 * addPose keeps a bounded set of records that spans wide yaw and pitch ranges, and estimate fits
 * three shape models to their points once the spread suffices. The last verdict is remembered
 * between calls.
 */
#include "liveness/head_motion_liveness.h"

#include <algorithm>
#include <cmath>

#include "liveness/affine_shape_fit.h"
#include "utils/rassert/error.h"

namespace qel {
namespace {

struct Ranges {
    float min_yaw = 1e9f, max_yaw = -1e9f, min_pitch = 1e9f, max_pitch = -1e9f;
};

Ranges rangesOf(const std::vector<HeadMotionLiveness::PoseRecord>& poses) {
    Ranges r;
    for (const auto& p : poses) {
        r.min_yaw = std::min(r.min_yaw, p.yaw);
        r.max_yaw = std::max(r.max_yaw, p.yaw);
        r.min_pitch = std::min(r.min_pitch, p.pitch);
        r.max_pitch = std::max(r.max_pitch, p.pitch);
    }
    return r;
}

// City-block distance: 3 in yaw and 4 in pitch make 7.
float poseDistance(float yaw_a, float pitch_a, float yaw_b, float pitch_b) {
    return std::abs(yaw_a - yaw_b) + std::abs(pitch_a - pitch_b);
}

}  // namespace

// Fills the set first, then lets a new pose replace at most one record, without ever narrowing the
// yaw or pitch range.
void HeadMotionLiveness::addPose(const std::vector<cv::Point2d>& points, float yaw, float pitch) {
    if (_poses.size() < kRecords) {
        _poses.push_back({yaw, pitch, points});
        return;
    }
    const Ranges r = rangesOf(_poses);
    const bool widens = yaw < r.min_yaw || yaw > r.max_yaw || pitch < r.min_pitch || pitch > r.max_pitch;
    const std::size_t n = _poses.size();

    // A record is protected while it holds an extreme that the new pose does not reach. When
    // that protects every record, only the first holder of each such extreme stays protected.
    std::vector<bool> candidate(n);
    const auto markCandidates = [&](bool first_holders_only) {
        bool held[4] = {false, false, false, false};
        bool any = false;
        for (std::size_t i = 0; i < n; ++i) {
            const PoseRecord& p = _poses[i];
            const bool holds[4] = {p.yaw == r.min_yaw && p.yaw < yaw, p.yaw == r.max_yaw && p.yaw > yaw,
                                   p.pitch == r.min_pitch && p.pitch < pitch,
                                   p.pitch == r.max_pitch && p.pitch > pitch};
            bool protect = false;
            for (int e = 0; e < 4; ++e) {
                if (!holds[e] || (first_holders_only && held[e])) continue;
                held[e] = true;
                protect = true;
            }
            candidate[i] = !protect;
            any = any || !protect;
        }
        return any;
    };
    if (!markCandidates(false)) markCandidates(true);

    int best_replace_candidate = -1;
    float best_score = 1e9f;
    for (std::size_t i = 0; i < n; ++i) {
        if (!candidate[i]) continue;
        float nearest_old = 100000.f, nearest_new = 100000.f;
        for (std::size_t j = 0; j < n; ++j) {
            if (j == i) continue;
            nearest_old = std::min(nearest_old, poseDistance(_poses[j].yaw, _poses[j].pitch, _poses[i].yaw, _poses[i].pitch));
            nearest_new = std::min(nearest_new, poseDistance(_poses[j].yaw, _poses[j].pitch, yaw, pitch));
        }
        // Negative when the new pose would stand further from the rest than the old one: 1 away
        // against 6 gives -5. The lowest score marks the most redundant record.
        const float score = nearest_old - nearest_new;
        if (score < best_score) {
            best_score = score;
            best_replace_candidate = static_cast<int>(i);
        }
    }
    QEL_ASSERT(best_replace_candidate >= 0, 0x25154806);
    // A pose that widens a range enters even if it crowds its neighbours.
    if (widens || best_score < 0) _poses[best_replace_candidate] = {yaw, pitch, points};
}

HeadMotionLiveness::Verdict HeadMotionLiveness::estimate() {
    const Ranges r = rangesOf(_poses);
    // Yaw from -11 to 12 spans 23, so pitch must then span more than 2.
    const bool suffice = _poses.size() >= kRecords && r.max_yaw > 10 && r.min_yaw < -10 &&
                         (r.max_yaw - r.min_yaw) + (r.max_pitch - r.min_pitch) > 25;
    if (!suffice) {
        // Holds because addPose shrinks neither the count nor the ranges, so a spread that once
        // sufficed keeps sufficing.
        QEL_ASSERT(_last_verdict.type == Verdict::NOT_ENOUGH_DATA, 0xeb20e162);
        return _last_verdict;
    }
    AffineShapeFit::Data data;
    data.reserve(_poses.size());
    for (const auto& p : _poses) data.push_back(p.points);
    AffineShapeFit fit;
    Verdict v;
    v.records_count = static_cast<std::int32_t>(_poses.size());
    v.error_3d = fit.fitError(data, true, false);
    v.error_surface = fit.fitError(data, false, true);
    v.error_plane = fit.fitError(data, false, false);
    // Ratios make the test independent of the landmarks' scale. With error_3d at 1, REAL needs a
    // surface error above 1.5 and a plane error above 2.5; if all three are zero, the verdict is
    // FAKE.
    v.type = v.error_surface > 1.5f * v.error_3d && v.error_plane > 2.5f * v.error_3d ? Verdict::REAL : Verdict::FAKE;
    _last_verdict = v;
    return v;
}

}  // namespace qel
