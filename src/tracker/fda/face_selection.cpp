/*
 * Decides which faces live on: it prunes the tracked faces of one frame, thins the frame history
 * and drops candidates that are already tracked. Faces and detections are both reduced to a
 * Placement, and sameFace compares two of these by relative size, angle and centre distance.
 * selectFaces first marks faces on their own merits, then settles the pairs, and removes the
 * marked ones only at the end, so indices stay valid throughout.
 */
#include "tracker/fda/face_selection.h"

#include <algorithm>
#include <cmath>

#include "utils/rassert/error.h"

namespace qel::fdatracker {

namespace {

// Cosine and sine are stored so that two angles compare through the cosine of their difference,
// which has no jump at 360 degrees: 350 and 10 give cos 20, about 0.94.
struct Placement {
    float size;
    cv::Point2f centre;
    float cosine, sine;
};

Placement placed(float size, cv::Point2f centre, float degrees) {
    const double radians = degrees * 0.017453292519943295;
    return {size, centre, static_cast<float>(std::cos(radians)), static_cast<float>(std::sin(radians))};
}

Placement placementOf(const FaceState& face) { return placed(face.rect.size.height, face.rect.center, face.rect.angle); }

Placement placementOf(const detector::DetectedFace& d) {
    const cv::Rect& r = d.rect;
    return placed(static_cast<float>(std::max(r.width, r.height)),
                  cv::Point2f(r.x + r.width / 2.f, r.y + r.height / 2.f), d.angle);
}

bool sameFace(const TrackingSettings& s, const Placement& a, const Placement& b) {
    // The size and distance limits scale with the larger face: with a size factor of 0.3, sizes
    // 100 and 80 differ by 20, below the limit of 30. The comparisons are strict, so two
    // placements of size zero do not match.
    const float m = std::max(a.size, b.size);
    return std::abs(a.size - b.size) < s.same_face_size_factor * m &&
           a.cosine * b.cosine + a.sine * b.sine >= 1 - s.same_face_angle_factor &&
           cv::norm(a.centre - b.centre) < s.same_face_distance_factor * m;
}

// Candidates are compared with the given faces only, not with one another, and keep their order.
template <typename T>
std::vector<T> unmatched(const TrackingSettings& settings, const std::vector<T>& candidates,
                         const std::vector<FaceState>& faces) {
    std::vector<Placement> known;
    for (const FaceState& f : faces) known.push_back(placementOf(f));
    std::vector<T> kept;
    for (const T& c : candidates) {
        const Placement p = placementOf(c);
        if (std::none_of(known.begin(), known.end(), [&](const Placement& k) { return sameFace(settings, p, k); }))
            kept.push_back(c);
    }
    return kept;
}

}  // namespace

std::vector<FaceState> selectFaces(std::int32_t& next_face_id, const TrackingSettings& settings,
                                   std::vector<FaceState> faces) {
    if (faces.empty()) return faces;
    const std::int32_t frame_id = faces[0].frame_id;
    for (const FaceState& f : faces)
        if (f.frame_id != frame_id) qel::utils::rassert::failAssertion("faces[i].frame_id == frame_id", 0xe078ff45);
    const std::size_t n = faces.size();
    std::vector<bool> marked(n);
    for (std::size_t i = 0; i < n; ++i) {
        const FaceState& f = faces[i];
        // tracker_fail has to be tested first: a failed face may have no shape, and the short
        // circuit keeps it from being read. The counts may reach their limits; with a limit of 2,
        // the third such frame drops the face.
        marked[i] = f.tracker_fail || f.bad_count > settings.fda_max_bad_count_wait ||
                    f.weak_count > settings.fda_max_weak_count_wait ||
                    f.shape->score < settings.fda_bad_visibility_threshold ||
                    f.rect.size.height < settings.min_face_height;
    }
    for (std::size_t j = 0; j < n; ++j) {
        for (std::size_t k = j + 1; k < n && !marked[j]; ++k) {
            if (marked[k] || !sameFace(settings, placementOf(faces[j]), placementOf(faces[k]))) continue;
            const bool jGood = faces[j].was_good, kGood = faces[k].was_good;
            // On equal scores this is false, so the earlier face j yields.
            const bool kLower = faces[k].shape->score < faces[j].shape->score;
            if (jGood != kGood) {
                marked[jGood ? k : j] = true;
                continue;
            }
            const std::size_t loser = kLower ? k : j, survivor = kLower ? j : k;
            marked[loser] = true;
            if (jGood) {
                // Neither old id goes on. Clearing was_good takes effect at once: in a later pair
                // of this pass the survivor yields to a track that was good.
                faces[survivor].id = next_face_id++;
                faces[survivor].was_good = false;
            }
        }
    }
    std::vector<FaceState> kept;
    for (std::size_t i = 0; i < n; ++i)
        if (!marked[i]) kept.push_back(std::move(faces[i]));
    return kept;
}

void thinHistory(const DetectionSettings& settings, std::vector<FrameFaces>& history) {
    // The two extra entries are the first and the last; a negative setting counts as 0.
    const std::size_t allowed = static_cast<std::size_t>(std::max(settings.history_intermediate_frames, 0)) + 2;
    while (history.size() > allowed) {
        int min_error_i = -1;
        std::int64_t shortest = 0;
        for (std::size_t i = 2; i < history.size(); ++i) {
            // The span judges entry i - 1, the one erased below, so the ends stay. Timestamps 0,
            // 10, 15, 40 give spans 15 and 30, and the entry at 10 goes. On a tie the earlier
            // entry goes.
            const std::int64_t span = history[i].frame.timestamp - history[i - 2].frame.timestamp;
            if (min_error_i < 0 || span < shortest) shortest = span, min_error_i = static_cast<int>(i);
        }
        if (min_error_i < 0) qel::utils::rassert::failAssertion("min_error_i >= 0", 0xbd7d3d1b);
        history.erase(history.begin() + (min_error_i - 1));
    }
}

std::vector<detector::DetectedFace> filterNewDetections(const TrackingSettings& settings,
                                                        const std::vector<detector::DetectedFace>& detections,
                                                        const std::vector<FaceState>& faces) {
    return unmatched(settings, detections, faces);
}

std::vector<FaceState> filterNewFaces(const TrackingSettings& settings, const std::vector<FaceState>& newFaces,
                                      const std::vector<FaceState>& tracked) {
    return unmatched(settings, newFaces, tracked);
}

}  // namespace qel::fdatracker
