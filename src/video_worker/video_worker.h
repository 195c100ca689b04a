#pragma once
// The common base of the video worker: the caller's trampolines and callback tables, the queue
// of pending calls run one at a time on the single callback thread, and the error queue.
//
// Threads: any caller thread may add or remove callbacks and check errors; worker threads queue
// calls and errors; only the callback thread runs queued calls. A call delivering an event holds
// its kind's table lock, so a callback may not add or remove callbacks of the kind being
// delivered (refused with an error), nor reset a stream (refused).
//
// A release refuses every later call on the handle and waits for the callers' calls in progress
// (open_workers.h); a call waiting on the callback thread (a poll, an add or remove of callbacks,
// a stream reset's purge) stops waiting, and a poll fails. Released from inside one of its
// callbacks, the worker delivers nothing more: the release stops and joins every thread but the
// callback thread, which ends the teardown once that callback has returned (it cannot join itself)
// and calls nothing of the caller's.
//
// A slow callback: without need_stable_results, a stream's tracking event waiting for the callback
// thread gives way to a newer one, and the events of other kinds, which are never dropped, close a
// stream's intake (trimAtIntake; its conveyor then moves the frames it holds on), once the events
// waiting pass the bounds of callback_backlog.h. The callback thread takes one call at a time, so
// that no call taken with it waits out of reach of those bounds. So the events waiting, the frames
// they hold and how late they come stay bounded whatever kind of callback is slow. Dropped events
// and frames are counted and reported as errors while it happens (drop_report.h). With
// need_stable_results every event and frame is kept, so a callback slower than the frames makes
// the queue, and the frames its events hold, grow without bound. tools/slow_callback_figures
// measures both on a video.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <vector>

#include <boost/function.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include "api_base/api_object.h"
#include "utils/thread_joins.h"
#include "video_worker/callback_backlog.h"
#include "video_worker/callback_records.h"
#include "video_worker/drop_report.h"
#include "video_worker/error_queue.h"
#include "vultex/vultex.h"

namespace murn::vultex {

class VideoWorker : public apiObject {
public:
    // Event kinds, each with its own table mutex and tables (plain, then Ext, then U).
    enum Kind : std::int32_t { TRACKING = 0, TEMPLATE_CREATED, MATCH_FOUND, TRACKING_LOST, STI_PERSON_OUTDATED };
    static constexpr std::int32_t kKindsCount = 5;
    // Tables of each kind by their position in the trampoline's arguments.
    enum Table : std::int32_t { PLAIN = 0, EXT = 1, U = 2 };

    struct CallbackEntry {
        void* function = nullptr;
        void* user_data = nullptr;
        std::int32_t callback_id = 0;
    };

    struct PendingCall {
        std::int32_t stream_id = 0;
        std::int32_t frame_id = 0;
        boost::function<void()> call;
        std::int32_t kind = -1;  // the event's Kind; -1 for a call that is no event
    };

    static constexpr std::size_t kMaxQueuedTrackingEventsPerStream = CallbackBacklog::kMaxTrackingPerStream;
    // Codes of the errors that count, while it happens, the tracking events dropped, the frames
    // not taken in while events waited, the frames trimmed from full frame queues, and the samples
    // and templates left out of full processing and matching queues.
    static constexpr std::uint32_t kDroppedEventsCode = VULTEX_VIDEO_WORKER_EVENTS_DROPPED;
    static constexpr std::uint32_t kIntakeTrimmedCode = VULTEX_VIDEO_WORKER_FRAMES_NOT_TAKEN_IN;
    static constexpr std::uint32_t kQueueTrimmedCode = VULTEX_VIDEO_WORKER_FRAMES_TRIMMED;
    static constexpr std::uint32_t kSamplesLeftOutCode = VULTEX_VIDEO_WORKER_SAMPLES_LEFT_OUT;
    static constexpr std::uint32_t kTemplatesLeftOutCode = VULTEX_VIDEO_WORKER_TEMPLATES_LEFT_OUT;

    // Fails on a null trampoline among the first four, in order; the fifth may be null.
    VideoWorker(vultex_tracking_trampoline tracking, vultex_template_created_trampoline template_created,
                vultex_match_found_trampoline match_found, vultex_tracking_lost_trampoline tracking_lost,
                vultex_sti_person_outdated_trampoline sti_person_outdated);
    ~VideoWorker() override;
    VideoWorker(const VideoWorker&) = delete;
    VideoWorker& operator=(const VideoWorker&) = delete;

    // The caller's own pointer, handed back to every trampoline; set once (a second call fails and
    // keeps the first), stored atomically since the callback thread reads it.
    void setThisVW(void* this_vw);
    void* thisVW() const { return _this_vw.load(std::memory_order_acquire); }

    bool hasTrampoline(Kind kind) const;
    // Ids start at 1 and are unique across every table of the worker.
    std::int32_t addCallback(Kind kind, Table table, void* function, void* user_data);
    void removeCallback(Kind kind, std::int32_t callback_id);
    // The tables of a kind that the public operations use, in trampoline order.
    static const std::vector<Table>& tablesOf(Kind kind);

    void checkExceptions() { _errors.checkExceptions(); }
    ErrorQueue& errors() { return _errors; }

    // Queues one call for the callback thread; `stream_id` and `frame_id` serve the purge.
    void schedule(std::int32_t stream_id, std::int32_t frame_id, boost::function<void()> call);
    // Drops the pending calls of `stream_id` whose frame is older than `frame_id`; the call the
    // callback thread has taken is still delivered.
    void dropQueuedCallbacks(std::int32_t stream_id, std::int32_t frame_id);

    // Events of the track bookkeeping, delivered in queue order by the callback thread.
    void queueTrackingCallback(std::int32_t stream_id, std::int32_t frame_id,
                               const std::vector<TrackingCallbackSampleData>& samples);
    void queueTrackingLostCallback(std::int32_t stream_id, std::int32_t frame_id,
                                   const TrackingCallbackLostSampleData& data);
    void queueStiPersonOutdatedCallback(std::int32_t stream_id, std::int32_t frame_id, std::int32_t sti_person_id);
    // Events of the processing and matching threads.
    void queueTemplateCreatedCallback(std::int32_t stream_id, std::int32_t frame_id, const RawSample& sample,
                                      float quality, const TemplatePtr& templ);
    void queueMatchFoundCallback(std::int32_t stream_id, std::int32_t frame_id, const RawSample& sample,
                                 float quality, const TemplatePtr& templ, const std::vector<SearchResult>& search_result);

    // A new caller-owned template sharing `templ`'s data; the base has no recognizer and refuses.
    virtual Template* copyTemplate(const Template& templ) const;

    // Polling: from the first call on, events are recorded also without callbacks. Waits for the
    // first tracking event in pauses of 50 ms: `timeout` -1 without limit, 0 or more at most
    // 2 * timeout + 1 pauses (about timeout / 10 seconds), other negative values not at all. The
    // record and the copies it points to are the caller's until the next call; two calls at once
    // are serialised.
    const StructStorage* poolTrackResults(std::int32_t timeout);

    // Without stable results, queued tracking events are bounded (see the head of this file).
    void setNeedStableResults(bool need_stable_results);
    // The events of a stream queued, of the kinds that are never dropped.
    std::size_t eventsWaiting(std::int32_t stream_id);
    // True, counting and reporting the frame, when the stream's frame about to be taken in is to be
    // left out because events wait beyond the bound; never with need_stable_results.
    bool trimAtIntake(std::int32_t stream_id);
    // Counts and reports frames trimmed from full frame queues.
    void framesTrimmedFromQueue(std::size_t count) { _queue_trims.dropped(count); }
    // Count and report the samples cut from a full processing queue and the templates cut from a
    // full matching batch.
    void samplesLeftOut(std::size_t count) { _samples_left_out.dropped(count); }
    void templatesLeftOut(std::size_t count) { _templates_left_out.dropped(count); }

    // Thrown by an operation that a release interrupted.
    struct ReleasedDuringCall {};

    // The caller's release begins: calls waiting on the callback thread stop waiting and fail.
    void releaseBegins() override;
    // Deletes the worker once the calls in progress have left (the last of them runs it); on the
    // callback thread it stops the worker's other threads and the teardown ends when the running
    // callback returns. The worker stays among the live objects, released, until it is torn down.
    void release() override;
    // True from the release on: the handle is no longer the caller's.
    bool released() const { return _released.load(std::memory_order_acquire); }
    // A released worker waiting for its teardown is not released again.
    bool releasedByCaller() const override { return !released(); }
    // Its records, as its destruction retires them.
    void retireLentObjects() noexcept override;

    // The exit's stop of a worker still open (open_workers.h), in two steps: the worker counts as
    // released, so that calls waiting on its callback thread stop waiting; once the calls have left,
    // its threads are stopped and joined up to `deadline` (the callback thread not when it is the
    // calling thread); a thread still running then is left, and the stop returns false. The worker
    // is not freed.
    void refuseAtExit();
    bool stopThreadsAtExit(std::chrono::steady_clock::time_point deadline);

    // True on the callback thread.
    bool onCallbackThread() const;
    // Fails when called from a callback (a stream reset there would wait for itself).
    void refuseOnCallbackThread(const char* operation) const;

protected:
    // Stops and joins the callback thread; pending calls are not run. A derived worker calls it
    // before its members go, since deliveries copy templates through it.
    void stopCallbackThread();
    // Stops and joins the threads of a derived worker, all but the callback thread, through `joins`;
    // called again by its destructor. A release from inside a callback runs it before it returns.
    virtual void stopWorkerThreads(util::ThreadJoins&) {}

    // Held by a delivery on the callback thread: the kind's table mutex and the mark that lets
    // add and remove refuse the kind being delivered.
    class Delivery {
    public:
        Delivery(VideoWorker& worker, Kind kind);
        ~Delivery();
        Delivery(const Delivery&) = delete;
        Delivery& operator=(const Delivery&) = delete;
        // The kind's tables (PLAIN, EXT, U), locked while the delivery lives.
        const std::array<std::vector<CallbackEntry>, 3>& tables() const { return _worker._callbacks[_kind].tables; }

    private:
        VideoWorker& _worker;
        Kind _kind;
        boost::unique_lock<boost::timed_mutex> _lock;
    };

    struct KindCallbacks {
        std::array<std::vector<CallbackEntry>, 3> tables;
        boost::timed_mutex mutex;
    };

    vultex_tracking_trampoline _trackingCallback;
    vultex_template_created_trampoline _templateCreatedCallback;
    vultex_match_found_trampoline _matchFoundCallback;
    vultex_tracking_lost_trampoline _trackingLostCallback;
    vultex_sti_person_outdated_trampoline _stiPersonOutdatedCallback;

private:
    void callbackThreadFunc();
    // Queues an event of `kind` and counts it in the backlog; a tracking event may first drop the
    // stream's oldest one waiting.
    void scheduleEvent(Kind kind, std::int32_t stream_id, std::int32_t frame_id, boost::function<void()> call);
    // Takes the oldest pending call out of the queue, if any, and stores the drops due for a report.
    bool takeNext(PendingCall& next);
    // The call's delivery took `took`: an event's kind keeps its pace.
    void delivered(const PendingCall& call, CallbackBacklog::Duration took);
    // Runs the call on the callback thread; a failure is stored in the error queue.
    void deliverPending(PendingCall& pending);
    void requireThisVW(std::uint32_t code) const;
    void dispatchTrackingCallback(std::int32_t stream_id, std::int32_t frame_id,
                                  const std::vector<TrackingCallbackSampleData>& samples);
    void dispatchTrackingLostCallback(std::int32_t stream_id, const TrackingCallbackLostSampleData& data);
    void dispatchTemplateCreatedCallback(std::int32_t stream_id, std::int32_t frame_id, const RawSample& sample,
                                         float quality, const TemplatePtr& templ);
    void dispatchMatchFoundCallback(std::int32_t stream_id, std::int32_t frame_id, const RawSample& sample,
                                    float quality, const TemplatePtr& templ,
                                    const std::vector<SearchResult>& search_result);
    void dispatchStiPersonOutdatedCallback(std::int32_t stream_id, std::int32_t sti_person_id);
    TemplateCopier copier() const;
    // The common course of a delivery: the kind's tables locked, the record built and kept as the
    // kind's last event, the trampoline called when a callback is registered, the text of its error
    // stream raised.
    template <class Record, class Build, class Call>
    void deliver(Kind kind, Record& last, bool& last_handed, boost::mutex& data_mutex, Build build, Call call);
    static std::uint32_t trampolineCode(Kind kind);
    // Whether an event of `kind` is built: a callback is registered, or polling was requested.
    bool recorded(Kind kind, const Delivery& delivery) const;
    std::int32_t tableArguments(const Delivery& delivery, Kind kind, std::vector<void*> (&arrays)[6],
                                std::int32_t (&counts)[3]) const;
    void refuseDelivering(Kind kind, const char* what) const;
    // Takes a lock that the callback thread may hold through a callback; false when the worker is
    // released meanwhile (its callback thread may be waiting for this call to leave).
    bool lockUnlessReleased(boost::unique_lock<boost::timed_mutex>& lock) const;

    std::atomic<void*> _this_vw{nullptr};
    std::deque<PendingCall> _pending_calls;
    boost::mutex _pending_calls_mutex;
    std::atomic<bool> _need_stable_results{false};
    CallbackBacklog _backlog;  // under _pending_calls_mutex
    std::atomic<bool> _released{false};
    std::atomic<bool> _teardown_begun{false};
    bool _released_from_callback = false;  // callback thread only
    std::atomic<bool> _stop_callback_thread{false};
    std::array<KindCallbacks, kKindsCount> _callbacks;
    std::atomic<std::int32_t> _last_callback_id{0};
    ErrorQueue _errors;
    DropReport _dropped_events, _intake_trims, _queue_trims, _samples_left_out, _templates_left_out;
    boost::mutex _callback_gate_mutex;
    boost::timed_mutex _callback_run_mutex;
    // The kind being delivered, read and written only on the callback thread; -1 between events.
    std::int32_t _delivering_kind = -1;

    std::atomic<bool> _pool_requested{false};
    boost::mutex _pool_mutex;  // serialises poolTrackResults
    TrackingCallbackData _last_tracking_data, _pooled_tracking_data;
    bool _last_tracking_handed = false;  // its copies reached a callback
    std::atomic<bool> _last_tracking_filled{false};
    boost::mutex _tracking_data_mutex;
    TrackingLostCallbackData _last_tracking_lost_data, _pooled_tracking_lost_data;
    bool _last_tracking_lost_handed = false;
    boost::mutex _tracking_lost_data_mutex;
    TemplateCallbackData _last_template_created_data, _pooled_template_created_data;
    bool _last_template_created_handed = false;
    boost::mutex _template_created_data_mutex;
    TemplateCallbackData _last_match_found_data, _pooled_match_found_data;
    bool _last_match_found_handed = false;
    boost::mutex _match_found_data_mutex;
    StiPersonOutdatedCallbackData _last_sti_person_outdated_data, _pooled_sti_person_outdated_data;
    bool _last_sti_person_outdated_handed = false;
    boost::mutex _sti_person_outdated_data_mutex;
    StructStorage _pool_result;

    boost::thread _callback_thread;
};

}  // namespace murn::vultex
