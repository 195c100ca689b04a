#pragma once
// The tracking conveyor of a stream: a fixed row of stages, each on a thread of its own, moving
// in lock step through one barrier a cycle. Stage 0 makes a tracking state from the stream's next
// frame; each later stage takes the state its predecessor finished in the previous cycle; the
// last stage hands the state to the host's final handler. So the states of a stream reach the
// handler in frame order, frame f once stage 0 has taken frame f + stages - 1.
//
// A cycle: each stage reads its state (stage 0 from the frames queue, the others from their
// slot), runs its stage functions, leaves the result with the conveyor and arrives at the
// barrier. The last stage to arrive moves every result on while the others wait: into the next
// stage's slot, or into the finished slot and through the final handler; then all go on. So
// slots change only while every stage waits, and every stage function of a cycle sees in the
// finished slot the state finished in the cycle before, after the final handler wrote to it.
//
// The host is the seam between the conveyor and the worker: it owns the per-stream data and
// the error queue and handles finished states. Tests script the stage functions and the host.
#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>
#include <opencv2/core.hpp>

#include "utils/thread_joins.h"
#include "video_worker/error_queue.h"
#include "video_worker/frames.h"
#include "video_worker/tracking_state.h"

namespace murn::vultex::libkoravideoworker {

class ConveyorHost {
public:
    virtual ~ConveyorHost() = default;
    virtual std::int32_t streamsCount() const = 0;
    // Fails with 0x9b61637f outside [0, streamsCount()).
    virtual StreamData& streamData(std::int32_t stream_id) = 0;
    virtual const IntakeSettings& intakeSettings() const = 0;
    virtual ErrorQueue& errorQueue() = 0;
    // Counts frames the stream's reader trimmed from its full frames queue, on that reader's thread.
    virtual void onFramesTrimmed(std::int32_t stream_id, std::size_t count) = 0;
    // The final handler, on the last stage's thread, once per finished state, in frame order.
    virtual void onFrameTracked(const cv::Ptr<TrackingState>& state, std::int32_t stream_id) = 0;
};

using StageFunction = std::function<void(TrackingState&)>;

// The barrier of a stream's stages. Each cycle has a generation; a participant that arrives
// waits for the next one, so the counter needs no second phase.
class Coordinator {
public:
    explicit Coordinator(std::int32_t participants_count) : participants_count(participants_count) {}
    // Returns when every participant arrived, or at once when `stop` is set (true then). The
    // last to arrive runs `last_arrival` (which must not throw; not when `stop` is set) before
    // any participant goes on, without the barrier's lock.
    bool arrive(const std::atomic<bool>& stop, const std::function<void()>& last_arrival);
    void wakeAll();

private:
    const std::int32_t participants_count;
    std::int32_t arrived_count = 0;
    std::uint64_t generation = 0;
    boost::mutex mutex;
    boost::condition_variable condition;
};

class ITrackingStateReader {
public:
    virtual ~ITrackingStateReader() = default;
    virtual cv::Ptr<TrackingState> read(const std::atomic<bool>& stop) = 0;
};

class ITrackingStateWriter {
public:
    virtual ~ITrackingStateWriter() = default;
    virtual void write(const cv::Ptr<TrackingState>& state) = 0;
};

struct StreamConveyor;

// Stage 0's reader: waits for the stream's next frame (thinning the queue first) and makes a
// state from it with the recent frames and a pending tracker-reset request. While the stream's
// intake is closed it does not wait with frames on the conveyor: an empty state moves them on.
class TrackingStateReaderFromFramesQueue : public ITrackingStateReader {
public:
    TrackingStateReaderFromFramesQueue(StreamConveyor& conveyor, std::int32_t stream_id, StateCreator state_creator);
    cv::Ptr<TrackingState> read(const std::atomic<bool>& stop) override;

private:
    StreamConveyor& conveyor;
    ConveyorHost& host;
    std::deque<Frame> last_frames;
    const std::int32_t stream_id;
    const StateCreator state_creator;
};

// A clone of the state in a slot of the conveyor, or an empty pointer.
class TrackingStateReaderFromConveyor : public ITrackingStateReader {
public:
    TrackingStateReaderFromConveyor(StreamConveyor& conveyor, std::int32_t slot_index)
        : conveyor(conveyor), slot_index(slot_index) {}
    cv::Ptr<TrackingState> read(const std::atomic<bool>& stop) override;

private:
    StreamConveyor& conveyor;
    const std::int32_t slot_index;
};

class TrackingStateWriterToConveyor : public ITrackingStateWriter {
public:
    TrackingStateWriterToConveyor(StreamConveyor& conveyor, std::int32_t slot_index)
        : conveyor(conveyor), slot_index(slot_index) {}
    void write(const cv::Ptr<TrackingState>& state) override;

private:
    StreamConveyor& conveyor;
    const std::int32_t slot_index;
};

// Stores the state in the finished slot and hands a non-empty one to the final handler.
class TrackingStateWriterFinished : public ITrackingStateWriter {
public:
    explicit TrackingStateWriterFinished(StreamConveyor& conveyor) : conveyor(conveyor) {}
    void write(const cv::Ptr<TrackingState>& state) override;

private:
    StreamConveyor& conveyor;
};

class ConveyorWorker {
public:
    ConveyorWorker(StreamConveyor& conveyor, cv::Ptr<ITrackingStateReader> reader,
                   cv::Ptr<ITrackingStateWriter> writer, std::vector<StageFunction> functions);
    // Joins.
    ~ConveyorWorker();
    // Starts the stage's thread.
    void start();
    // Stops, wakes the barrier and joins the thread (if it runs); false when `joins`' deadline
    // passed first.
    bool join(util::ThreadJoins& joins);
    ConveyorWorker(const ConveyorWorker&) = delete;
    ConveyorWorker& operator=(const ConveyorWorker&) = delete;

    void requestStop() { stop_flag.store(true, std::memory_order_release); }
    // Hands this cycle's result (possibly empty) to the writer; called by the last stage to
    // arrive at the barrier, while this stage waits there.
    void writeResult();

private:
    void work();
    void cycle(std::int32_t& last_marked_frame_id);

    StreamConveyor& conveyor;
    cv::Ptr<ITrackingStateReader> reader;
    cv::Ptr<ITrackingStateWriter> writer;
    std::atomic<bool> stop_flag{false};
    std::vector<StageFunction> functions;
    cv::Ptr<TrackingState> result;  // this cycle's state, until the barrier moves it on
    boost::thread thread;
};

// One stream's conveyor. Slot k (1 <= k < size) carries states from stage k - 1 to stage k; slot
// `size` is the finished slot, read by every stage function of the next cycle.
struct StreamConveyor {
    // `stage_functions` has one list per stage; the threads start in stage order once every
    // stage is built.
    StreamConveyor(ConveyorHost& host, std::int32_t stream_id, StateCreator state_creator,
                   const std::vector<std::vector<StageFunction>>& stage_functions);
    // Stops every stage, wakes stage 0's wait for a frame, joins the last stage first, then frees
    // the stages and the slots.
    ~StreamConveyor();
    StreamConveyor(const StreamConveyor&) = delete;
    StreamConveyor& operator=(const StreamConveyor&) = delete;

    std::int32_t size() const { return static_cast<std::int32_t>(workers.size()); }
    // The state most recently handed to the final handler (empty before the first).
    const cv::Ptr<TrackingState>& finished() const { return slots.back(); }
    // True when a stage after the first has a state this cycle; read by stage 0.
    bool holdsStates() const;
    // The track ids that finished states ended since stage 0 last took them: stage 0 removes them
    // from the tracker even when it had no frame in the cycles they finished in.
    std::vector<std::int32_t> takeEndedTracks();
    // As the destructor does; when a stage's thread is left running past `joins`' deadline, the
    // stages and slots stay.
    void stop(util::ThreadJoins& joins);
    // Moves every stage's result on, the first stage's first, the last one's through the final
    // handler; run by the last stage to arrive at the barrier.
    void advance();

    ConveyorHost& host;
    const std::int32_t stream_id;
    Coordinator coordinator;
    std::vector<cv::Ptr<TrackingState>> slots;
    std::vector<std::unique_ptr<ConveyorWorker>> workers;
    std::vector<std::int32_t> ended_tracks;  // added while every stage waits, taken by stage 0
};

}  // namespace murn::vultex::libkoravideoworker
