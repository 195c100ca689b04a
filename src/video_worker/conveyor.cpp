/*
 * Runs the tracking of one stream as a row of stages, each on its own thread, with a frame's state
 * moving one stage on per cycle. In a cycle each stage reads its input, runs its functions, keeps
 * the result and waits at a shared barrier; the last to arrive writes all results into the slots,
 * then lets the others go. Slots therefore change only while the other stages wait, which is why
 * reading them takes no lock. A stop sets every flag first, then wakes the waiting threads and
 * joins them.
 */
#include "video_worker/conveyor.h"

#include <boost/thread/lock_guard.hpp>
#include <boost/thread/shared_lock_guard.hpp>

#include "utils/rassert/error.h"

namespace murn::vultex::libkoravideoworker {

namespace {
constexpr std::int32_t kWorkEngineCode = 0x54930c1a;
constexpr std::int32_t kWorkStdCode = static_cast<std::int32_t>(0xf1a9224d);
constexpr std::int32_t kWorkOtherCode = 0x7db48a14;
}  // namespace

// `last_arrival` must not throw: the generation would stay unchanged and the other stages would
// wait until a stop. It runs with the mutex released, so wakeAll() is not held up by it.
bool Coordinator::arrive(const std::atomic<bool>& stop, const std::function<void()>& last_arrival) {
    boost::unique_lock<boost::mutex> lock(mutex);
    if (++arrived_count == participants_count) {
        // The others wait for the generation to change, so the slots are this thread's alone. A
        // stopping conveyor moves nothing on.
        lock.unlock();
        if (!stop.load(std::memory_order_acquire)) last_arrival();
        lock.lock();
        arrived_count = 0;
        ++generation;
        condition.notify_all();
        return stop.load(std::memory_order_acquire);
    }
    // Waiting for a change of generation, not for a count, copes with spurious wake-ups and with
    // the count being reset to 0 before a waiter runs again.
    const std::uint64_t arrived_in = generation;
    while (!stop.load(std::memory_order_acquire) && generation == arrived_in) condition.wait(lock);
    return stop.load(std::memory_order_acquire);
}

void Coordinator::wakeAll() {
    // Under the mutex the notice cannot fall between a waiter's check of the stop flag and its
    // wait, where it would be missed.
    boost::lock_guard<boost::mutex> lock(mutex);
    condition.notify_all();
}

TrackingStateReaderFromFramesQueue::TrackingStateReaderFromFramesQueue(StreamConveyor& conveyor,
                                                                       std::int32_t stream_id,
                                                                       StateCreator state_creator)
    : conveyor(conveyor), host(conveyor.host), stream_id(stream_id), state_creator(state_creator) {
    QEL_ASSERT(state_creator, 0xa9878020);
}

cv::Ptr<TrackingState> TrackingStateReaderFromFramesQueue::read(const std::atomic<bool>& stop) {
    StreamData& stream = host.streamData(stream_id);
    const IntakeSettings& settings = host.intakeSettings();
    Frame frame;
    bool taken = false;
    std::size_t trimmed = 0;
    {
        boost::unique_lock<boost::mutex> lock(stream.frames_mutex);
        for (;;) {
            if (stop.load(std::memory_order_acquire)) return {};
            // Trimming is repeated after each wake-up, as frames may have been added during the
            // wait; the total is reported once, after the lock is released.
            trimmed +=
                trimFramesQueue(stream.frames_deque, settings.max_frames_queue_size, settings.need_stable_results);
            if (!stream.frames_deque.empty()) {
                frame = stream.frames_deque.front();
                stream.frames_deque.pop_front();
                taken = true;
                break;
            }
            // With the intake closed no new frame may come to push the earlier ones along, so an
            // empty state is sent instead. Once the inner slots are empty the stage waits again
            // rather than spinning.
            if (stream.intake_closed.load(std::memory_order_acquire) && conveyor.holdsStates()) break;
            stream.frames_condition.wait(lock);
        }
    }
    if (trimmed > 0) host.onFramesTrimmed(stream_id, trimmed);
    if (!taken) return {};  // an empty state moves the frames on the conveyor on
    last_frames.push_front(frame);
    // Keeps the newest frame plus max_frame_delay_store earlier ones, newest first: a setting of 2
    // keeps 3 frames.
    if (static_cast<std::int64_t>(last_frames.size()) > static_cast<std::int64_t>(settings.max_frame_delay_store) + 1) {
        last_frames.pop_back();
    }
    cv::Ptr<TrackingState> state = state_creator(stream_id, frame.frame_id);
    if (stream.tracker_reset_request.load(std::memory_order_acquire)) {
        stream.tracker_reset_request.store(false, std::memory_order_release);
        state->reset_tracker = true;
    }
    state->frame = frame;
    state->last_frames = last_frames;
    return state;
}

cv::Ptr<TrackingState> TrackingStateReaderFromConveyor::read(const std::atomic<bool>&) {
    conveyor.host.streamData(conveyor.stream_id);
    const cv::Ptr<TrackingState>& state = conveyor.slots.at(slot_index);
    // The stage changes its own clone, so the state in the slot stays as the previous stage left
    // it.
    return state ? state->clone() : cv::Ptr<TrackingState>();
}

void TrackingStateWriterToConveyor::write(const cv::Ptr<TrackingState>& state) {
    conveyor.host.streamData(conveyor.stream_id);
    conveyor.slots.at(slot_index) = state;
}

// Runs on whichever thread arrived last, while the other stages wait, so appending to
// `ended_tracks` does not race with them. An empty state still replaces the one in the last slot.
void TrackingStateWriterFinished::write(const cv::Ptr<TrackingState>& state) {
    conveyor.host.streamData(conveyor.stream_id);
    conveyor.slots.back() = state;
    if (!state) return;
    conveyor.host.onFrameTracked(state, conveyor.stream_id);
    const std::vector<std::int32_t>& ended = state->delete_track_ids;
    conveyor.ended_tracks.insert(conveyor.ended_tracks.end(), ended.begin(), ended.end());
}

ConveyorWorker::ConveyorWorker(StreamConveyor& conveyor, cv::Ptr<ITrackingStateReader> reader,
                               cv::Ptr<ITrackingStateWriter> writer, std::vector<StageFunction> functions)
    : conveyor(conveyor), reader(std::move(reader)), writer(std::move(writer)), functions(std::move(functions)) {}

ConveyorWorker::~ConveyorWorker() {
    util::ThreadJoins unbounded;
    join(unbounded);
}

void ConveyorWorker::start() { thread = boost::thread([this] { work(); }); }

bool ConveyorWorker::join(util::ThreadJoins& joins) {
    // The flag is set before the wake-up, so that a thread woken at the barrier finds it and
    // leaves.
    requestStop();
    if (thread.joinable()) conveyor.coordinator.wakeAll();
    return joins.join(thread);
}

void ConveyorWorker::work() {
    // Below any threshold, so the first frame let through under a threshold of 1 or more is
    // marked.
    std::int32_t last_marked_frame_id = INT32_MIN;
    while (!stop_flag.load(std::memory_order_acquire)) cycle(last_marked_frame_id);
}

void ConveyorWorker::cycle(std::int32_t& last_marked_frame_id) {
    cv::Ptr<TrackingState> state;
    try {
        state = reader->read(stop_flag);
        if (stop_flag.load(std::memory_order_acquire)) return;
        if (state) {
            StreamData& stream = conveyor.host.streamData(conveyor.stream_id);
            // The gate is held only while the shared lock is being taken: a thread holding the
            // gate keeps further stages from entering, while those already inside finish.
            boost::unique_lock<boost::mutex> gate(stream.gate_mutex);
            boost::shared_lock_guard<boost::shared_mutex> shared(stream.shared_mutex);
            gate.unlock();
            const std::int32_t threshold = stream.frame_id_threshold;
            if (state->frame_id < threshold) {
                state.release();
            } else {
                // The first frame at or past a new threshold resets the tracker, once per stage.
                // With a threshold of 10, frame 9 is dropped, frame 10 is marked and frame 11 is
                // not; raising it to 15 marks the next frame from 15 on.
                if (threshold >= 1 && last_marked_frame_id < threshold) {
                    state->reset_tracker = true;
                    last_marked_frame_id = state->frame_id;
                }
                for (const StageFunction& function : functions) function(*state);
            }
        }
    } catch (...) {
        // The frame is lost; the stage still takes part in the barrier and passes an empty state on.
        state.release();
        conveyor.host.errorQueue().pushCurrent("ConveyorWorker::work", kWorkEngineCode, kWorkStdCode, kWorkOtherCode);
    }
    // The stream's shared lock ended with its block above, so a stage waiting at the barrier does
    // not hold it.
    result = std::move(state);
    conveyor.coordinator.arrive(stop_flag, [this] { conveyor.advance(); });
}

void ConveyorWorker::writeResult() {
    const cv::Ptr<TrackingState> state = std::move(result);
    try {
        writer->write(state);
    } catch (...) {
        // Caught for each writer, so one failure neither keeps the other stages' results back nor
        // leaves the barrier closed.
        conveyor.host.errorQueue().pushCurrent("ConveyorWorker::work", kWorkEngineCode, kWorkStdCode, kWorkOtherCode);
    }
}

// Stage j reads slot j and writes slot j + 1, except that the first reads the frames queue. With 3
// stages there are 4 slots: slot 0 is not used, 1 and 2 link the stages, and 3 holds the finished
// state.
StreamConveyor::StreamConveyor(ConveyorHost& host, std::int32_t stream_id, StateCreator state_creator,
                               const std::vector<std::vector<StageFunction>>& stage_functions)
    : host(host),
      stream_id(stream_id),
      coordinator(static_cast<std::int32_t>(stage_functions.size())),
      slots(stage_functions.size() + 1) {
    const std::int32_t size = static_cast<std::int32_t>(stage_functions.size());
    workers.reserve(stage_functions.size());
    try {
        for (std::int32_t j = 0; j < size; ++j) {
            cv::Ptr<ITrackingStateReader> reader;
            if (j == 0) {
                reader.reset(new TrackingStateReaderFromFramesQueue(*this, stream_id, state_creator));
            } else {
                reader.reset(new TrackingStateReaderFromConveyor(*this, j));
            }
            cv::Ptr<ITrackingStateWriter> writer;
            if (j == size - 1) {
                writer.reset(new TrackingStateWriterFinished(*this));
            } else {
                writer.reset(new TrackingStateWriterToConveyor(*this, j + 1));
            }
            workers.push_back(std::make_unique<ConveyorWorker>(*this, reader, writer, stage_functions[j]));
        }
        // Every stage exists before any runs: the last to arrive at the barrier moves all results on.
        for (auto& worker : workers) worker->start();
    } catch (...) {
        // Threads already started may be waiting at the barrier for stages that will not run; the
        // stop releases and joins them before the members go.
        util::ThreadJoins unbounded;
        stop(unbounded);
        throw;
    }
}

// Looks only at the slots between stages: the last one keeps a finished state, which needs no
// further cycle.
bool StreamConveyor::holdsStates() const {
    for (std::size_t k = 1; k + 1 < slots.size(); ++k) {
        if (slots[k]) return true;
    }
    return false;
}

std::vector<std::int32_t> StreamConveyor::takeEndedTracks() {
    std::vector<std::int32_t> ended;
    ended.swap(ended_tracks);
    return ended;
}

// The order of the workers does not matter: each writes from its own `result`, not from a slot
// another has just overwritten.
void StreamConveyor::advance() {
    for (auto& worker : workers) worker->writeResult();
}

void StreamConveyor::stop(util::ThreadJoins& joins) {
    for (auto& worker : workers) worker->requestStop();
    StreamData& stream = host.streamData(stream_id);
    {
        // Taken so that the first stage cannot miss the notice between checking its flag and
        // waiting for a frame.
        boost::lock_guard<boost::mutex> lock(stream.frames_mutex);
        stream.frames_condition.notify_all();
    }
    // Every thread is joined before any worker goes: a stage may be moving the others' results on.
    for (auto worker = workers.rbegin(); worker != workers.rend(); ++worker) (*worker)->join(joins);
    // A thread still running uses the workers, the slots and the barrier, so all of them stay
    // until a later stop has joined it.
    if (joins.leftAny()) return;
    while (!workers.empty()) workers.pop_back();
    while (!slots.empty()) slots.pop_back();
}

StreamConveyor::~StreamConveyor() {
    util::ThreadJoins unbounded;
    // Waits for any thread that an earlier stop with a deadline left running. The host must still
    // exist, as stop() asks it for the stream.
    stop(unbounded);
}

}  // namespace murn::vultex::libkoravideoworker
