/*
 * Moves frames from intake to the queue the conveyor reads, and thins that queue when it grows too
 * long. Without depth or infrared data a frame is appended at once. Otherwise it waits in one of
 * two queues of its stream, colour or map, until a later frame shows which partner is closest. The
 * waiting queues are guarded by sync_mutex and the ready one by frames_mutex, taken in that order.
 * trimFramesQueue takes no lock, so its caller must hold the one that guards the deque it passes.
 */
#include "video_worker/frames.h"

#include <limits>
#include <vector>

#include <boost/thread/lock_guard.hpp>

#include "utils/rassert/error.h"

namespace murn::vultex::libkoravideoworker {

namespace {

// Subtracts the smaller from the larger, since an unsigned difference the other way round would
// wrap to a huge value.
std::uint64_t distance(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : b - a; }

// The first j with d(queue[j+1], t) > d(queue[j], t), or -1: the position of the closest frame
// once a later frame shows it is settled.
std::int64_t settledClosest(const std::deque<Frame>& queue, std::uint64_t t) {
    // Relies on rising timestamps. For t = 22 and frames at 10, 20 and 40 the distances are 12, 2
    // and 18, so the result is 1. With 10 and 20 alone it is -1, as the next frame could be closer
    // still.
    for (std::size_t j = 0; j + 1 < queue.size(); ++j) {
        if (distance(queue[j + 1].timestamp_microsec, t) > distance(queue[j].timestamp_microsec, t)) {
            return static_cast<std::int64_t>(j);
        }
    }
    return -1;
}

void appendReady(StreamData& stream, const std::vector<Frame>& ready) {
    boost::lock_guard<boost::mutex> frames(stream.frames_mutex);
    for (const Frame& f : ready) stream.frames_deque.push_back(f);
    stream.frames_condition.notify_all();
}

}  // namespace

void setIntakeClosed(StreamData& stream, bool closed) {
    // exchange returns the previous state, so just the change from open to closed goes on to wake
    // the reader; opening or closing again ends here.
    if (stream.intake_closed.exchange(closed, std::memory_order_acq_rel) || !closed) return;
    // Taking the mutex before notifying means that a reader which tests the flag under it cannot
    // miss the wake-up between its test and its wait.
    boost::lock_guard<boost::mutex> frames(stream.frames_mutex);
    stream.frames_condition.notify_all();
}

void pushFrame(StreamData& stream, const Frame& frame, const IntakeSettings& settings) {
    // Fails for a frame that carries nothing, and for one that has an image together with both
    // maps.
    QEL_ASSERT(((frame.depth_frame.empty() || !frame.image) && (!frame.depth_frame.empty() || frame.image)) ||
                   ((frame.ir_frame.empty() || !frame.image) && (!frame.ir_frame.empty() || frame.image)),
               0xd45bcb9e);
    if (!settings.depth_data_flag && !settings.ir_data_flag) {
        appendReady(stream, {frame});
        return;
    }
    boost::lock_guard<boost::mutex> sync(stream.sync_mutex);
    // When both flags are set, the infrared limit governs both waiting queues.
    const std::int32_t limit =
        settings.ir_data_flag ? settings.max_frames_number_to_synch_ir : settings.max_frames_number_to_synch_depth;
    auto& images = stream.images;
    auto& subs = stream.subs;
    std::vector<Frame> output;
    if (!frame.depth_frame.empty() || !frame.ir_frame.empty()) {
        QEL_ASSERT(subs.empty() || frame.timestamp_microsec > subs.back().timestamp_microsec, 0xbc449f09);
        subs.push_back(frame);
        // Over the limit the oldest map is lost, whereas the oldest colour frame below is sent on
        // without a map. Pairing drops no colour frame.
        if (static_cast<std::int64_t>(subs.size()) > limit) subs.pop_front();
    } else {
        QEL_ASSERT(images.empty() || frame.timestamp_microsec > images.back().timestamp_microsec, 0xe13d6fa8);
        images.push_back(frame);
        if (static_cast<std::int64_t>(images.size()) > limit) {
            output.push_back(images.front());
            images.pop_front();
        }
    }
    while (!images.empty() && !subs.empty()) {
        const std::int64_t n_s = settledClosest(subs, images.front().timestamp_microsec);
        const std::int64_t n_i = settledClosest(images, subs.front().timestamp_microsec);
        // Neither front frame has a settled partner yet, so both queues wait for a later frame.
        if (n_s == -1 && n_i == -1) break;
        const std::uint64_t d_s = n_s >= 0 ? distance(subs[n_s].timestamp_microsec, images.front().timestamp_microsec)
                                           : std::numeric_limits<std::uint64_t>::max();
        std::uint64_t d = d_s;
        const std::uint64_t d_i =
            n_i >= 0 ? distance(images[n_i].timestamp_microsec, subs.front().timestamp_microsec) : 0;
        // The closer of the two settled pairs wins. With a colour frame at 100 and maps at 90, 104
        // and 137, n_s is 1 and n_i is -1, so the map at 90 is dropped and 104 is paired at
        // distance 4.
        if (n_i >= 0 && d_i < d_s) {
            // The colour frames before the depth or infrared frame's closest one go on alone.
            for (std::int64_t k = 0; k < n_i; ++k) {
                output.push_back(images.front());
                images.pop_front();
            }
            d = d_i;
        } else {
            for (std::int64_t k = 0; k < n_s; ++k) subs.pop_front();
        }
        Frame paired = images.front();
        // The comparison is strict: with a threshold of 5, a distance of 4 attaches the map and 5
        // does not. Either way both fronts are removed below, so a map that is too far off is not
        // offered to the next colour frame.
        if (d < static_cast<std::uint64_t>(settings.timestamp_distance_threshold_in_microsecs)) {
            if (settings.depth_data_flag) paired.depth_frame = subs.front().depth_frame;
            if (settings.ir_data_flag) paired.ir_frame = subs.front().ir_frame;
        }
        output.push_back(paired);
        images.pop_front();
        subs.pop_front();
    }
    // Done with sync_mutex still held, so that the batches of two concurrent calls reach the ready
    // queue in pairing order.
    appendReady(stream, output);
}

std::size_t trimFramesQueue(std::deque<Frame>& frames_deque, std::int32_t max_frames_queue_size, bool need_stable_results) {
    if (need_stable_results) return 0;
    const std::size_t size_before = frames_deque.size();
    // Such a small limit leaves no inner frames to choose from, so the newest frame alone is kept,
    // even if the queue held just two.
    if (max_frames_queue_size <= 2) {
        while (frames_deque.size() > 1) frames_deque.pop_front();
        return size_before - frames_deque.size();
    }
    const std::int64_t excess = static_cast<std::int64_t>(frames_deque.size()) - max_frames_queue_size;
    if (excess <= 0) return 0;
    for (std::size_t i = 0; i + 1 < frames_deque.size(); ++i) {
        QEL_ASSERT(frames_deque[i].frame_tick < frames_deque[i+1].frame_tick, 0x70984ad7);
    }
    // Stays set once raised: removals cannot bring back an inner frame without a map.
    bool maps_allowed = false;
    for (std::int64_t removed = 0; removed < excess; ++removed) {
        for (;;) {
            std::int64_t best = -1;
            std::uint64_t best_gap = 0;
            // The first and last frames are not candidates, so the time span of the queue is kept.
            // With timestamps 0, 40, 50, 100 and a limit of 3, dropping 40 leaves a gap of 50 and
            // dropping 50 one of 60, so 40 goes.
            for (std::size_t k = 1; k + 1 < frames_deque.size(); ++k) {
                const Frame& f = frames_deque[k];
                if (!maps_allowed && (!f.depth_frame.empty() || !f.ir_frame.empty())) continue;
                const std::uint64_t gap =
                    distance(frames_deque[k + 1].timestamp_microsec, frames_deque[k - 1].timestamp_microsec);
                if (best < 0 || gap < best_gap) {
                    best = static_cast<std::int64_t>(k);
                    best_gap = gap;
                }
            }
            if (best >= 0) {
                frames_deque.erase(frames_deque.begin() + best);
                break;
            }
            if (maps_allowed) return size_before - frames_deque.size();
            maps_allowed = true;
        }
    }
    return size_before - frames_deque.size();
}

}  // namespace murn::vultex::libkoravideoworker
