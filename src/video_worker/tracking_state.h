#pragma once
// The record of one frame of one stream on its way along the stream's tracking conveyor: what
// the stages found per track, element i of every per-track vector belonging to track
// `track_res_track_id[i]`. Always held through cv::Ptr; each stage works on its own clone.
#include <cstdint>
#include <deque>
#include <map>
#include <vector>

#include <opencv2/core.hpp>

#include "liveness/active_liveness_estimator.h"
#include "raw_sample/raw_sample.h"
#include "tracker/fda/fda_records.h"
#include "tracker/legacy/landmarks_front.h"
#include "tracker/legacy/tracked_face.h"
#include "utils/rassert/error.h"
#include "video_worker/frames.h"

namespace murn::vultex::libkoravideoworker {

using ActiveLivenessResult = ActiveLivenessEstimator::ActiveLivenessResult;

class TrackingState {
public:
    virtual ~TrackingState();
    // Removes every track whose id is listed.
    virtual void deleteTracks(const std::vector<std::int32_t>& ids) = 0;
    virtual cv::Ptr<TrackingState> clone() const = 0;

    std::uint32_t type_uuid = 0;
    std::int32_t stream_id = 0;
    std::int32_t frame_id = 0;
    bool reset_tracker = false;
    Frame frame;
    std::deque<Frame> last_frames;  // newest first; element 0 is `frame`
    std::size_t track_res_size = 0;
    std::vector<std::int32_t> track_res_track_id;
    std::vector<std::int32_t> track_res_frame_delay;
    bool track_res_set = false;
    std::vector<bool> track_occluded;
    std::vector<RawSample> track_sample;
    std::vector<std::int32_t> track_detector_confirmed;
    bool track_occluded_set = false, track_sample_set = false, track_detector_confirmed_set = false;
    std::vector<std::int32_t> track_depth_liveness_confirmed;
    bool track_depth_liveness_confirmed_set = false;
    std::vector<std::int32_t> track_ir_liveness_confirmed;
    bool track_ir_liveness_confirmed_set = false;
    std::vector<std::int32_t> track_good_angles;
    std::vector<float> track_quality;
    std::vector<std::int32_t> track_good_light_and_blur;
    bool track_good_angles_set = false, track_quality_set = false, track_good_light_and_blur_set = false;
    bool track_active_liveness_result_set = false;
    std::vector<ActiveLivenessResult> track_active_liveness_result;
    std::map<std::int32_t, cv::Ptr<ActiveLivenessEstimator>> new_active_liveness_estimators;
    std::vector<std::int32_t> track_good_face_size;
    std::vector<bool> track_remove_by_face_size;
    bool track_sizes_set = false;
    std::vector<std::int32_t> delete_track_ids;

protected:
    TrackingState(std::uint32_t type, std::int32_t stream, std::int32_t frame);
    TrackingState(const TrackingState&) = default;
    // Keeps the elements of every set per-track vector whose position is not listed (ascending).
    void deleteTrackPositions(const std::vector<std::int32_t>& positions);
};

// What both kinds share: the creator, the kind check and the clone.
template <class Kind, std::uint32_t Uuid, std::uint32_t CheckCode>
class TrackingStateOf : public TrackingState {
public:
    static constexpr std::uint32_t TYPE_UUID = Uuid;
    // A new empty state of the kind.
    static cv::Ptr<TrackingState> create(std::int32_t stream_id, std::int32_t frame_id) {
        return cv::Ptr<TrackingState>(new Kind(stream_id, frame_id));
    }
    static Kind& checkType(TrackingState& state) {
        QEL_ASSERT(state.type_uuid == TYPE_UUID, CheckCode);
        return static_cast<Kind&>(state);
    }
    cv::Ptr<TrackingState> clone() const override {
        return cv::Ptr<TrackingState>(new Kind(static_cast<const Kind&>(*this)));
    }

protected:
    TrackingStateOf(std::int32_t stream, std::int32_t frame) : TrackingState(Uuid, stream, frame) {}
};

class TrackingStateFDATracker : public TrackingStateOf<TrackingStateFDATracker, 0x2c16101c, 0x6929434e> {
public:
    TrackingStateFDATracker(std::int32_t stream, std::int32_t frame) : TrackingStateOf(stream, frame) {}
    void deleteTracks(const std::vector<std::int32_t>& ids) override;

    std::vector<qel::fdatracker::FaceState> faces;
    bool faces_set = false;
};

class TrackingStateLibkoratracker : public TrackingStateOf<TrackingStateLibkoratracker, 0x936941e8, 0x132dc11d> {
public:
    TrackingStateLibkoratracker(std::int32_t stream, std::int32_t frame) : TrackingStateOf(stream, frame) {}
    void deleteTracks(const std::vector<std::int32_t>& ids) override;

    std::vector<libkoratracker::TrackedFace> tracked_faces;
    bool tracked_faces_set = false;
    std::vector<qel::FaceWithLandmarks> new_tracked;
    std::vector<libkoratracker::FittedPoints> tracker_feedback;
    bool new_tracked_set = false;
};

using StateCreator = cv::Ptr<TrackingState> (*)(std::int32_t stream_id, std::int32_t frame_id);

}  // namespace murn::vultex::libkoravideoworker
