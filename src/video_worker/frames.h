#pragma once
// Frames of the video worker's streams: the frame record, the per-stream queues and locks, the
// pairing of colour frames with depth or infrared maps by timestamp, and the thinning of a queue
// that the conveyor reads too slowly.
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/shared_mutex.hpp>
#include <opencv2/core.hpp>

namespace imaget {
class ImageT;
}

namespace murn::vultex::libkoravideoworker {

struct DepthRecord {
    cv::Mat matrix;  // 16-bit unsigned, continuous, owned
    float depth_map_2_image_offset_x = 0, depth_map_2_image_offset_y = 0;
    float depth_map_2_image_scale_x = 0, depth_map_2_image_scale_y = 0;
    float horizontal_fov = 0, vertical_fov = 0, depth_unit_in_millimeters = 0;
    bool empty() const { return !matrix.data || matrix.empty(); }
};

struct IRRecord {
    cv::Mat matrix;  // 8-bit single channel, owned
    float ir_frame_2_image_offset_x = 0, ir_frame_2_image_offset_y = 0;
    float ir_frame_2_image_scale_x = 0, ir_frame_2_image_scale_y = 0;
    float ir_horizontal_fov = 0, ir_vertical_fov = 0;
    bool empty() const { return !matrix.data || matrix.empty(); }
};

// Copies share the colour image and the maps.
struct Frame {
    std::shared_ptr<imaget::ImageT> image;
    std::int32_t frame_id = -1;
    std::int64_t frame_tick = 0;
    DepthRecord depth_frame;
    IRRecord ir_frame;
    std::uint64_t timestamp_microsec = 0;
};

// The worker-wide settings of intake and of the frames reader, fixed at creation.
struct IntakeSettings {
    bool depth_data_flag = false;
    bool ir_data_flag = false;
    std::int64_t timestamp_distance_threshold_in_microsecs = 0;
    std::int32_t max_frames_number_to_synch_depth = 0;
    std::int32_t max_frames_number_to_synch_ir = 0;
    std::int32_t max_frames_queue_size = 0;
    bool need_stable_results = false;
    std::int32_t max_frame_delay_store = 0;
};

// What one stream needs between intake, conveyor and resets. Lock order: add-frame, gate,
// shared (a reset takes it exclusively, stages shared), sync, frames.
struct StreamData {
    boost::mutex add_frame_mutex;
    std::int32_t next_frame_id = 0;
    std::deque<Frame> images;  // colour frames waiting for a depth or infrared partner
    std::deque<Frame> subs;    // depth or infrared frames waiting for a colour partner
    boost::mutex sync_mutex;
    std::deque<Frame> frames_deque;  // ready for the conveyor, oldest first
    boost::mutex frames_mutex;
    boost::condition_variable frames_condition;
    std::atomic<bool> tracker_reset_request{false};
    // Set while the stream's frames are not taken in: its conveyor then moves the frames it holds
    // on without waiting for later ones.
    std::atomic<bool> intake_closed{false};
    boost::mutex gate_mutex;
    boost::shared_mutex shared_mutex;
    // Frames below it belong to the time before the stream's last reset; -1 before any reset.
    // Written under the shared mutex held exclusively, read under it shared.
    std::int32_t frame_id_threshold = -1;
};

// Records whether the stream's frames are taken in; a closing wakes the conveyor's frames reader.
void setIntakeClosed(StreamData& stream, bool closed);

// Queues one frame of a stream: straight to the conveyor's queue, or through the pairing stage
// when the worker takes depth or infrared data.
void pushFrame(StreamData& stream, const Frame& frame, const IntakeSettings& settings);

// Thins a queue that grew beyond `max_frames_queue_size`, dropping the inner frames whose removal
// leaves the smallest timestamp gaps (frames with a map last), and returns how many it dropped.
// Nothing is dropped when `need_stable_results` is set.
std::size_t trimFramesQueue(std::deque<Frame>& frames_deque, std::int32_t max_frames_queue_size, bool need_stable_results);

}  // namespace murn::vultex::libkoravideoworker
