/*
 * Drops listed tracks from a frame's record while keeping its parallel per-track vectors aligned.
 * Each `deleteTracks` removes the listed ids from its own face vector and gets back the positions
 * they held before the removal. `deleteTrackPositions` then drops those same positions from the
 * base class vectors whose set flag is on, so element i still belongs to one track throughout.
 */
#include "video_worker/tracking_state.h"

#include <algorithm>

#include "utils/rassert/error.h"

namespace murn::vultex::libkoravideoworker {

namespace {

// Walks values and positions together in one pass, which is why positions must be ascending. With
// values {a, b, c, d} and positions {1, 3}, {a, c} remains in the original order.
template <class V>
void keepUnlisted(V& values, const std::vector<std::int32_t>& positions) {
    V kept;
    kept.reserve(values.size());
    std::size_t next = 0;
    for (std::size_t i = 0; i < values.size(); ++i) {
        while (next < positions.size() && positions[next] < static_cast<std::int32_t>(i)) ++next;
        // `next` stays put here; the loop above moves it on at the following i, which also passes
        // over repeated positions.
        if (next < positions.size() && positions[next] == static_cast<std::int32_t>(i)) continue;
        kept.push_back(values[i]);
    }
    values.swap(kept);
}

bool listed(const std::vector<std::int32_t>& ids, std::int32_t id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Positions of the elements of `faces` whose track id is listed, ascending; they are removed.
template <class Faces, class IdOf>
std::vector<std::int32_t> removeListed(Faces& faces, const std::vector<std::int32_t>& ids, IdOf id_of) {
    std::vector<std::int32_t> positions;
    if (ids.empty()) return positions;
    for (std::size_t i = 0; i < faces.size(); ++i) {
        if (listed(ids, id_of(faces[i]))) positions.push_back(static_cast<std::int32_t>(i));
    }
    // Runs after the search, so the positions index the vector as it was, matching the still
    // unfiltered per-track vectors.
    keepUnlisted(faces, positions);
    return positions;
}

}  // namespace

TrackingState::TrackingState(std::uint32_t type, std::int32_t stream, std::int32_t frame)
    : type_uuid(type), stream_id(stream), frame_id(frame) {}

TrackingState::~TrackingState() = default;

void TrackingState::deleteTrackPositions(const std::vector<std::int32_t>& positions) {
    if (track_res_set) {
        keepUnlisted(track_res_track_id, positions);
        keepUnlisted(track_res_frame_delay, positions);
        QEL_ASSERT(track_res_frame_delay.size() == track_res_track_id.size(), 0xca99e898);
        track_res_size = track_res_track_id.size();
    }
    if (track_occluded_set) keepUnlisted(track_occluded, positions);
    if (track_sample_set) keepUnlisted(track_sample, positions);
    if (track_detector_confirmed_set) keepUnlisted(track_detector_confirmed, positions);
    if (track_depth_liveness_confirmed_set) keepUnlisted(track_depth_liveness_confirmed, positions);
    if (track_ir_liveness_confirmed_set) keepUnlisted(track_ir_liveness_confirmed, positions);
    if (track_good_angles_set) keepUnlisted(track_good_angles, positions);
    if (track_quality_set) keepUnlisted(track_quality, positions);
    if (track_good_light_and_blur_set) keepUnlisted(track_good_light_and_blur, positions);
    // One flag covers both size vectors, so they are filtered together.
    if (track_sizes_set) {
        keepUnlisted(track_good_face_size, positions);
        keepUnlisted(track_remove_by_face_size, positions);
    }
    if (track_active_liveness_result_set) keepUnlisted(track_active_liveness_result, positions);
}

void TrackingStateFDATracker::deleteTracks(const std::vector<std::int32_t>& ids) {
    if (!faces_set) return;
    deleteTrackPositions(removeListed(faces, ids, [](const qel::fdatracker::FaceState& f) { return f.id; }));
}

void TrackingStateLibkoratracker::deleteTracks(const std::vector<std::int32_t>& ids) {
    if (tracked_faces_set && !tracked_faces.empty()) {
        // The returned positions are dropped: they index `tracked_faces`, while the per-track
        // vectors follow the order of `new_tracked`.
        removeListed(tracked_faces, ids, [](const libkoratracker::TrackedFace& f) { return f.id; });
    }
    // Until `new_tracked` is set there are no positions to apply, so the per-track vectors stay as
    // they are.
    if (!new_tracked_set) return;
    deleteTrackPositions(removeListed(new_tracked, ids, [](const qel::FaceWithLandmarks& f) { return f.id; }));
}

}  // namespace murn::vultex::libkoravideoworker
