// The video worker's frame intake: video, depth and infrared frames of a stream, checked and queued
// for its conveyor.
#include "video_worker/libkora_video_worker.h"

#include <sstream>

#include <boost/thread/lock_guard.hpp>

#include "image/image_builders.h"
#include "utils/rassert/error.h"
#include "video_worker/worker_helpers.h"

namespace murn::vultex::libkoravideoworker {

using qel::utils::rassert::failAssertion;
using qel::utils::rassert::failExplained;

// The parameter checks come before the stream's lock and counter are touched, so a call they
// refuse uses up no frame id. Ids count up from 0 separately for each stream, and the one given to
// this frame is returned even when the frame is not queued.
std::int32_t LibkoraVideoWorker::addVideoFrame(const std::shared_ptr<imaget::ImageT>& image, std::int32_t stream_id,
                                               std::uint64_t timestamp_microsec) {
    checkStream(stream_id, _streams_count, "addVideoFrame", 0xf909fefb);
    check(static_cast<bool>(image), "image", "VideoWorker::addVideoFrame error: image not passed", 0x7ac3f700);
    check(image->colored, "image->colored", "VideoWorker::addVideoFrame error: image must be color", 0x88664a34);
    const std::string hint = "Make sure that you are passing valid timestamps to the `addVideoFrame` method.";
    // Pairing compares this timestamp with those of the depth maps, so a missing one is refused
    // here instead of being replaced by a tick count, which runs on another scale. The infrared
    // check below has the same reason.
    if (_intake.depth_data_flag && timestamp_microsec == kNoTimestamp) {
        failExplained("!_tracking_block.depth_data_flag || timestamp_microsec != uint64_t(-1)",
                      "Valid video frame timestamp is required for Depth Liveness estimation.", hint, 0x752187cb);
    }
    if (_intake.ir_data_flag && timestamp_microsec == kNoTimestamp) {
        failExplained("!_tracking_block.ir_data_flag || timestamp_microsec != uint64_t(-1)",
                      "Valid video frame timestamp is required for IR Liveness estimation.", hint, 0x23d47b00);
    }
    StreamData& stream = streamData(stream_id);
    // Held until the frame is pushed, so that ids, ticks and queue order agree when several
    // threads feed one stream. Without it a later id could be queued first, and trimFramesQueue
    // asserts that the ticks rise along the queue.
    boost::lock_guard<boost::mutex> lock(stream.add_frame_mutex);
    Frame frame;
    frame.frame_id = stream.next_frame_id++;
    frame.image = image;
    frame.frame_tick = cv::getTickCount();
    // The fallback is a tick count, not microseconds. It is reached only with both sensor flags
    // off, so pairing, which measures distances in microseconds, does not meet it.
    frame.timestamp_microsec =
        timestamp_microsec == kNoTimestamp ? static_cast<std::uint64_t>(frame.frame_tick) : timestamp_microsec;
    // While the callbacks are behind, the frame keeps its id but is not queued.
    const bool trimmed = trimAtIntake(stream_id);
    // Set before the push, so that a reader woken by the new frame already finds the intake open
    // again.
    setIntakeClosed(stream, trimmed);
    // A trimmed frame leaves a gap in the ids the conveyor sees: if 6 is trimmed between 5 and 7,
    // the caller still gets 6 back, but just 5 and 7 go on.
    if (!trimmed) pushFrame(stream, frame, _intake);
    // The dump shows the timestamp as it was passed, so a missing one appears as
    // 18446744073709551615 and not as the tick count stored in the frame.
    if (debug_log_enabled) {
        std::ostringstream dump;
        dump << "\n VideoWorker::addVideoFrame --[[\n  - - - time: " << dumpTime() << "\n stream_id           : "
             << stream_id << "\n timestamp_microsec  : " << timestamp_microsec << "\n frame_id            : "
             << frame.frame_id << "\n]]\n";
        writeDump(dump);
    }
    return frame.frame_id;
}

// The queued frame has no image and keeps frame_id -1 and frame_tick 0. It serves as a carrier:
// pushFrame copies its map into a colour frame and then discards it.
void LibkoraVideoWorker::addDepthFrame(const DepthMapArgument& depth_map, std::int32_t stream_id,
                                       std::uint64_t timestamp_microsec) {
    // With neither sensor flag set, pushFrame would send the map straight to the conveyor's queue
    // as a frame without an image.
    check(_intake.depth_data_flag, "_tracking_block.depth_data_flag",
          "VideoWorker::addDepthFrame: non-zero 'depth_data_flag' parameter is required", 0x0551bd08);
    checkStream(stream_id, _streams_count, "addDepthFrame", 0x3423ad34);
    check(depth_map.depth_map_rows > 0 && depth_map.depth_map_cols > 0,
          "depth_map.depth_map_rows > 0 && depth_map.depth_map_cols > 0", "Empty depth map passed", 0x14ae86fd);
    // The negated comparison also refuses a NaN unit, which a test for `<= 0` would let through.
    if (!(depth_map.depth_unit_in_millimeters > 0)) failAssertion("depth_map.depth_unit_in_millimeters > 0", 0x14ae86fd);
    if (!depth_map.depth_data) failAssertion("depth_map.depth_data", 0xd68552c9);
    // In 64 bits: twice a large column count must not wrap and pass.
    const std::int64_t stride = depth_map.depth_data_stride_in_bytes;
    // With 640 columns of two bytes the stride must be at least 1280. 1300 passes as padded rows,
    // while 1301 is refused because the second row would start in the middle of a 16-bit value.
    if (!(stride >= std::int64_t(depth_map.depth_map_cols) * 2 && stride % 2 == 0)) {
        failAssertion("(depth_map.depth_data_stride_in_bytes >= depth_map.depth_map_cols * (int) sizeof(uint16_t)) && "
                      "(depth_map.depth_data_stride_in_bytes % sizeof(uint16_t) == 0)",
                      0xaa5898c0);
    }
    if (timestamp_microsec == kNoTimestamp) failAssertion("timestamp_microsec != uint64_t(-1)", 0x84532045);
    StreamData& stream = streamData(stream_id);
    // First in the lock order given at StreamData; pushFrame takes the sync and frames locks while
    // this one is held.
    boost::lock_guard<boost::mutex> lock(stream.add_frame_mutex);
    Frame frame;
    frame.timestamp_microsec = timestamp_microsec;
    DepthRecord& d = frame.depth_frame;
    // The inner cv::Mat is a mere header over the caller's memory, and its constructor takes a
    // non-const pointer, hence the cast. The clone owns its pixels and has no row padding, so the
    // caller may reuse the buffer once the call returns.
    d.matrix = cv::Mat(depth_map.depth_map_rows, depth_map.depth_map_cols, CV_16UC1,
                       const_cast<std::uint16_t*>(depth_map.depth_data), static_cast<std::size_t>(stride))
                   .clone();
    d.depth_map_2_image_offset_x = depth_map.depth_map_2_image_offset_x;
    d.depth_map_2_image_offset_y = depth_map.depth_map_2_image_offset_y;
    d.depth_map_2_image_scale_x = depth_map.depth_map_2_image_scale_x;
    d.depth_map_2_image_scale_y = depth_map.depth_map_2_image_scale_y;
    d.horizontal_fov = depth_map.horizontal_fov;
    d.vertical_fov = depth_map.vertical_fov;
    d.depth_unit_in_millimeters = depth_map.depth_unit_in_millimeters;
    // Pairing asserts that each map is strictly later than the newest one still waiting, so a
    // repeated timestamp fails there while its twin is in the queue.
    pushFrame(stream, frame, _intake);
    if (debug_log_enabled) {
        std::ostringstream dump;
        dump << "\n VideoWorker::addDepthFrame --[[\n  - - - time: " << dumpTime() << "\n stream_id           : "
             << stream_id << "\n timestamp_microsec  : " << timestamp_microsec << "\n]]\n";
        writeDump(dump);
    }
}

// Takes the same route as addDepthFrame: a frame without an image or id, whose map waits in the
// stream's `subs` queue for a colour partner.
void LibkoraVideoWorker::addIRFrame(const IRFrameArgument& ir_frame, std::int32_t stream_id,
                                    std::uint64_t timestamp_microsec) {
    check(_intake.ir_data_flag, "_tracking_block.ir_data_flag",
          "VideoWorker::addIRFrame: non-zero 'ir_data_flag' parameter is required", 0x733738d0);
    checkStream(stream_id, _streams_count, "addIRFrame", 0xdc6d5e8c);
    check(ir_frame.ir_frame_rows > 0 && ir_frame.ir_frame_cols > 0,
          "ir_frame.ir_frame_rows > 0 && ir_frame.ir_frame_cols > 0", "Empty IR frame passed", 0xd31ed1b6);
    if (!ir_frame.ir_frame_data) failAssertion("ir_frame.ir_frame_data", 0xc43c68ea);
    // The data is one byte a pixel, rows packed: the stride is checked, never read.
    if (!(std::int64_t(ir_frame.ir_data_stride_in_bytes) >= std::int64_t(ir_frame.ir_frame_cols))) {
        failAssertion("ir_frame.ir_data_stride_in_bytes >= ir_frame.ir_frame_cols", 0x65075263);
    }
    if (timestamp_microsec == kNoTimestamp) failAssertion("timestamp_microsec != uint64_t(-1)", 0x71dd5094);
    StreamData& stream = streamData(stream_id);
    boost::lock_guard<boost::mutex> lock(stream.add_frame_mutex);
    Frame frame;
    frame.timestamp_microsec = timestamp_microsec;
    // The luma plane of an NV21 frame of the size: the wrapper refuses odd sizes.
    imaget::fromIRawImage(ir_frame.ir_frame_data, ir_frame.ir_frame_cols, ir_frame.ir_frame_rows,
                          irawimage::FORMAT_YUV_NV21, true, "LibkoraVideoWorker::addIRFrame");
    IRRecord& r = frame.ir_frame;
    // Cloned for the same reason as the depth map: the frame outlives this call, the caller's
    // buffer may not.
    r.matrix = cv::Mat(ir_frame.ir_frame_rows, ir_frame.ir_frame_cols, CV_8UC1, const_cast<void*>(ir_frame.ir_frame_data))
                   .clone();
    r.ir_frame_2_image_offset_x = ir_frame.ir_frame_2_image_offset_x;
    r.ir_frame_2_image_offset_y = ir_frame.ir_frame_2_image_offset_y;
    r.ir_frame_2_image_scale_x = ir_frame.ir_frame_2_image_scale_x;
    r.ir_frame_2_image_scale_y = ir_frame.ir_frame_2_image_scale_y;
    r.ir_horizontal_fov = ir_frame.ir_horizontal_fov;
    r.ir_vertical_fov = ir_frame.ir_vertical_fov;
    pushFrame(stream, frame, _intake);
    if (debug_log_enabled) {
        std::ostringstream dump;
        dump << "\n VideoWorker::addIRFrame --[[\n  - - - time: " << dumpTime() << "\n stream_id           : "
             << stream_id << "\n timestamp_microsec  : " << timestamp_microsec << "\n]]\n";
        writeDump(dump);
    }
}

}  // namespace murn::vultex::libkoravideoworker
