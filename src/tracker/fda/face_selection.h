#pragma once
// Face selection, history thinning and the same-face filters of the FDA tracker.
#include <vector>

#include "tracker/fda/fda_records.h"

namespace qel::fdatracker {

// Drops failed, weak, bad, invisible and too small faces, then one of every pair of the same
// face (a never-good track yields to a good one, else the lower score yields; two good
// tracks leave the better one with a new id, no longer good before).
std::vector<FaceState> selectFaces(std::int32_t& next_face_id, const TrackingSettings& settings,
                                   std::vector<FaceState> faces);
// Removes inner entries, the one of the shortest span between its neighbours first, down to
// history_intermediate_frames + 2 entries.
void thinHistory(const DetectionSettings& settings, std::vector<FrameFaces>& history);
// The detections (faces) that are not the same face as any of `faces` (`tracked`).
std::vector<detector::DetectedFace> filterNewDetections(const TrackingSettings& settings,
                                                        const std::vector<detector::DetectedFace>& detections,
                                                        const std::vector<FaceState>& faces);
std::vector<FaceState> filterNewFaces(const TrackingSettings& settings, const std::vector<FaceState>& newFaces,
                                      const std::vector<FaceState>& tracked);

}  // namespace qel::fdatracker
