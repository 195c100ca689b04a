#pragma once
// Records and settings of the FDA tracker.
#include <cstdint>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "detector/detection_records.h"
#include "fitter/cnn_fitter_base.h"
#include "image/image_t.h"

namespace qel::fdatracker {

struct Frame {
    std::shared_ptr<imaget::ImageT> image;
    std::int64_t timestamp = 0;
    std::int32_t frame_id = 0;
};

// One face on one frame; the video worker reads the fields by position.
struct FaceState {
    std::int32_t id = 0;
    std::int32_t frame_id = 0;
    cv::Ptr<fitter::CNNFitterBase::Shape> shape;
    cv::RotatedRect rect;
    cv::RotatedRect tracking_rect;
    float detection_score = 1.0f;
    bool good = false;
    bool was_good = false;
    bool tracker_fail = false;
    cv::Ptr<fitter::IShape> iris_shape;
    std::int32_t weak_count = 0;
    std::int32_t bad_count = 0;
    // Frames of the track (up to two) on which the shape scored fda_new_track_good_threshold. A
    // face is confirmed when its detection scored fda_new_track_detection_threshold, or once two
    // such frames are counted (at once without that bar): before, it is followed but not reported.
    std::int32_t new_track_good_count = 0;
    bool confirmed = true;
};

struct FrameFaces {
    Frame frame;
    std::vector<FaceState> faces;
};

struct TrackingSettings {
    float fda_good_threshold = 0.98f;
    float fda_continue_tracking_threshold = 0.4f;
    float fda_bad_visibility_threshold = 0.0f;
    float same_face_distance_factor = 0.4f;
    float same_face_size_factor = 0.4f;
    float same_face_angle_factor = 0.2f;
    float min_face_height = 10.0f;
    std::int32_t fda_max_weak_count_wait = 30;
    std::int32_t fda_max_bad_count_wait = 5;
    bool fda_disable_tracking_phase1 = false;
    // A new face whose detection scored below fda_new_track_detection_threshold is reported only
    // once its shape has scored fda_new_track_good_threshold on two frames (a higher bar than
    // fda_good_threshold for faces not yet seen well); a good threshold of 0: no such bar.
    float fda_new_track_detection_threshold = 0.0f;
    float fda_new_track_good_threshold = 0.0f;
};

struct DetectionSettings {
    detector::DetectionParams detection_params;
    std::int32_t history_intermediate_frames = 10;
    std::int32_t move_detection_threshold = 8;
    cv::Size max_processed_size{0, 0};
    float min_detection_period = 0;       // seconds; 0: no limit
    std::int32_t max_detection_period = 0;  // frames; 0 or less: never waits
};

}  // namespace qel::fdatracker
