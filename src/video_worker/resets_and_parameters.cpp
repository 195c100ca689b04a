// The video worker's stream and tracker resets, its runtime switches and parameters.
#include "video_worker/libkora_video_worker.h"

#include <cmath>
#include <sstream>

#include <boost/thread/lock_guard.hpp>

#include "utils/rassert/error.h"
#include "video_worker/worker_helpers.h"

namespace murn::vultex::libkoravideoworker {

using qel::utils::rassert::failError;

// Empties the stream's pending frames, images and subs and raises a request flag for the tracker.
// Faces, frame ids and frame_id_threshold stay untouched, so frames already in flight still pass
// onFrameTracked. sync_mutex is taken before frames_mutex, as in resetStream; the opposite order
// could deadlock the two.
void LibkoraVideoWorker::resetTrackerOnStream(std::int32_t stream_id) {
    checkStream(stream_id, _streams_count, "resetTrackerOnStream", 0xb60bafed);
    StreamData& stream = streamData(stream_id);
    boost::lock_guard<boost::mutex> sync(stream.sync_mutex);
    boost::lock_guard<boost::mutex> frames(stream.frames_mutex);
    // Raised with both locks held, so a thread that then takes either lock sees the request and
    // the emptied queues together.
    stream.tracker_reset_request.store(true, std::memory_order_release);
    stream.frames_deque.clear();
    stream.images.clear();
    stream.subs.clear();
    if (debug_log_enabled) {
        std::ostringstream dump;
        dump << "\n VideoWorker::resetTrackerOnStream  --[[\n  - - - time: " << dumpTime()
             << "\n stream_id           : " << stream_id << "\n]]\n";
        writeDump(dump);
    }
}

// Forgets the stream's queued frames, faces and persons, and returns the first track id above
// those used so far: with max_track_id 41 it returns 42, so a caller can tell older tracks by a
// smaller id.
std::int32_t LibkoraVideoWorker::resetStream(std::int32_t stream_id) {
    checkStream(stream_id, _streams_count, "resetStream", 0x0e646c7a);
    refuseOnCallbackThread("resetStream");
    if (debug_log_enabled) {
        std::ostringstream dump;
        dump << "\n VideoWorker::resetStream begin --[[\n  - - - time: " << dumpTime() << "\n stream_id    : "
             << stream_id << "\n]]\n";
        writeDump(dump);
    }
    StreamData& stream = streamData(stream_id);
    StreamTracks& t = tracks(stream_id);
    std::int32_t frame_id_threshold = 0, track_id_threshold = 0;
    // Declared outside the locked scope: the old faces lose this reference when the method
    // returns, after the locks are gone.
    std::vector<cv::Ptr<TrackedFace>> released;
    {
        boost::lock_guard<boost::mutex> add(stream.add_frame_mutex);
        // Holding the gate while waiting for the exclusive lock keeps new onFrameTracked calls
        // from joining as readers, so the wait lasts no longer than those already inside.
        boost::unique_lock<boost::mutex> gate(stream.gate_mutex);
        boost::unique_lock<boost::shared_mutex> exclusive(stream.shared_mutex);
        {
            boost::unique_lock<boost::mutex> matching_gate(matching_gate_mutex);
            boost::lock_guard<boost::mutex> matching_run(matching_run_mutex);
            boost::lock_guard<boost::mutex> sync(stream.sync_mutex);
            boost::lock_guard<boost::mutex> frames(stream.frames_mutex);
            boost::lock_guard<boost::mutex> faces(t.faces_mutex);
            frame_id_threshold = stream.next_frame_id;
            // With next_frame_id 120, onFrameTracked drops frames up to 119 that are still in
            // flight and takes 120.
            stream.frame_id_threshold = frame_id_threshold;
            stream.frames_deque.clear();
            stream.images.clear();
            stream.subs.clear();
            released.swap(t.faces);
            t.active_liveness_estimators.clear();
            t.sti_persons.clear();
            track_id_threshold = t.max_track_id + 1;
        }
        exclusive.unlock();
        gate.unlock();
    }
    // Runs with the stream unlocked, hence the threshold copied to a local under the locks.
    dropQueuedCallbacks(stream_id, frame_id_threshold);
    if (debug_log_enabled) {
        std::ostringstream dump;
        dump << "\n VideoWorker::resetStream end --[[\n  - - - time: " << dumpTime() << "\n stream_id          : "
             << stream_id << "\n track_id_threshold : " << track_id_threshold << "\n frame_id_threshold : "
             << frame_id_threshold << "\n]]\n";
        writeDump(dump);
    }
    return track_id_threshold;
}

// The exclusive lock waits until no onFrameTracked call, which holds the shared one, is changing
// the map.
std::size_t LibkoraVideoWorker::activeLivenessEstimatorsCount(std::int32_t stream_id) {
    StreamData& stream = streamData(stream_id);
    boost::unique_lock<boost::mutex> gate(stream.gate_mutex);
    boost::unique_lock<boost::shared_mutex> exclusive(stream.shared_mutex);
    return tracks(stream_id).active_liveness_estimators.size();
}

void LibkoraVideoWorker::toggleProcessing(std::int32_t stream_id, std::int32_t kind) {
    QEL_ASSERT(stream_id >= 0 && stream_id < _streams_count, 0xfce24805);
    QEL_ASSERT_BARE(kind >= 1 && kind <= 6, 0x87e05853);
    StreamTracks& t = tracks(stream_id);
    // Kinds pair up as on and off: 1 and 2 for processing, 3 and 4 for age and gender, 5 and 6 for
    // emotions. Kind 4 thus stores false in age_gender_enabled.
    std::atomic<bool>& flag =
        kind <= 2 ? t.processing_currently_enabled : kind <= 4 ? t.age_gender_enabled : t.emotions_enabled;
    flag.store(kind % 2 == 1, std::memory_order_release);
}

void LibkoraVideoWorker::setParameter(const std::string& param_name, double value) {
    if (param_name != "search_k") {
        failError("VideoWorker::setParameter runtime changing parameter '" + param_name + "' is not supported",
                  0x2f41d553);
    }
    const double sum = value + 0.5;
    // Rounds half up: 2.5 gives 3, and 2.4 gives 2. The bounds are tested before the cast, which
    // is undefined for NaN or a value outside the int range.
    const std::int32_t int_value = std::isnan(sum)             ? 0
                                   : sum >= 2147483647.0       ? 2147483647
                                   : sum < -2147483648.0       ? INT32_MIN
                                                               : static_cast<std::int32_t>(sum);
    // NaN has become 0 here, so it is refused like a value below 0.5.
    check(int_value >= 1, "int_value >= 1", "VideoWorker::setParameter must be not less than one", 0xd86acfef);
    _search_k.store(int_value, std::memory_order_release);
}

}  // namespace murn::vultex::libkoravideoworker
