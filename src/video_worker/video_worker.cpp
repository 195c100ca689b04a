/*
 * Runs the caller's callbacks on one thread of the worker's own, fed by a queue that other threads
 * fill. An event enters through scheduleEvent, which may first discard an older tracking event of
 * its stream, and the callback thread takes it in takeNext, runs it in deliverPending and reports
 * its duration to the backlog. The queue and the backlog change together under the pending mutex,
 * so their counts agree. Where locks nest, the order is gate, run, pending. Teardown has three
 * courses: a plain delete, a release from inside a callback that the callback thread finishes
 * itself, and a stop at program exit that frees nothing.
 */
#include "video_worker/video_worker.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <utility>

#include <boost/thread/lock_guard.hpp>

#include "api_base/call_scope.h"
#include "api_base/live_objects.h"
#include "utils/never_destroyed.h"
#include "utils/rassert/error.h"
#include "video_worker/open_workers.h"

namespace murn::vultex {

namespace {
constexpr std::int32_t kCallbackThreadErrorCode = 0x27c4b6e1;
constexpr std::int32_t kCallbackThreadStdCode = 0x27c4b6e2;
constexpr std::int32_t kCallbackThreadOtherCode = 0x27c4b6e3;
constexpr std::uint32_t kAddDeliveringCode = 0x5b1e07c3;
constexpr std::uint32_t kRemoveDeliveringCode = 0x6d2f44a9;
constexpr std::uint32_t kOnCallbackThreadCode = 0x3e8a91d2;

// Kinds are passed to the backlog as plain numbers, so the two numberings must agree: a kind added
// or moved on one side alone would be counted as another.
static_assert(CallbackBacklog::kKindsCount == VideoWorker::kKindsCount &&
                  CallbackBacklog::kTracking == VideoWorker::TRACKING,
              "the backlog counts every kind");

// The backlog counts the calls that are events.
bool inBacklog(const VideoWorker::PendingCall& call) { return call.kind >= 0; }

}  // namespace

VideoWorker::VideoWorker(vultex_tracking_trampoline tracking, vultex_template_created_trampoline template_created,
                         vultex_match_found_trampoline match_found, vultex_tracking_lost_trampoline tracking_lost,
                         vultex_sti_person_outdated_trampoline sti_person_outdated)
    : _trackingCallback(tracking),
      _templateCreatedCallback(template_created),
      _matchFoundCallback(match_found),
      _trackingLostCallback(tracking_lost),
      _stiPersonOutdatedCallback(sti_person_outdated),
      _dropped_events(_errors, kDroppedEventsCode,
                      DropReport::counted("tracking event was dropped", "tracking events were dropped",
                                          ": the callbacks fell behind the frames (with need_stable_results 0 each "
                                          "stream keeps its newest " +
                                              std::to_string(kMaxQueuedTrackingEventsPerStream) +
                                              " pending tracking events, fewer while those pending would hold the "
                                              "callbacks over " +
                                              std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                 CallbackBacklog::kMaxWaitingTime)
                                                                 .count()) +
                                              " ms)")),
      _intake_trims(_errors, kIntakeTrimmedCode,
                    DropReport::counted("frame was not taken in", "frames were not taken in",
                                        ": events waited for the callbacks beyond the bound (need_stable_results 0)")),
      _queue_trims(_errors, kQueueTrimmedCode,
                   DropReport::counted("frame was trimmed", "frames were trimmed",
                                       " from full frame queues: the tracking fell behind the frames "
                                       "(max_frames_queue_size)")),
      _samples_left_out(_errors, kSamplesLeftOutCode,
                        DropReport::counted("sample was left out", "samples were left out",
                                            " of template processing: the processing fell behind the tracks "
                                            "(processing_queue_size_limit)")),
      _templates_left_out(_errors, kTemplatesLeftOutCode,
                          DropReport::counted("template was left out", "templates were left out",
                                              " of matching: the matching fell behind the processing "
                                              "(matching_queue_size_limit)")) {
    // The checks come before the thread starts, so a null trampoline fails with no thread running.
    // The fifth has no check here; hasTrampoline tells whether it was given.
    QEL_ASSERT(_trackingCallback, 0x9a50692a);
    QEL_ASSERT(_templateCreatedCallback, 0xa32b4bef);
    QEL_ASSERT(_matchFoundCallback, 0x2a314fd1);
    QEL_ASSERT(_trackingLostCallback, 0xa54cb09f);
    _stop_callback_thread.store(false, std::memory_order_release);
    // Started from the body rather than the initialiser list, because the loop uses the queue, the
    // mutexes and the drop reports at once and they must all be built by then.
    _callback_thread = boost::thread([this] { callbackThreadFunc(); });
    open_workers::open(*this);
}

// The loop reads the flag between calls, so the join lasts as long as the callback then running,
// or up to about 10 ms of idle sleep. The joinable test lets a second call, or one after the
// thread was detached, pass without a join.
void VideoWorker::stopCallbackThread() {
    _stop_callback_thread.store(true, std::memory_order_release);
    if (_callback_thread.joinable()) _callback_thread.join();
}

VideoWorker::~VideoWorker() {
    open_workers::forget(*this);
    // Joined before the records below are touched, since deliveries on that thread write them.
    stopCallbackThread();
    // Copies of the last events that no callback received are still the worker's.
    if (!_last_tracking_handed) _last_tracking_data.releaseCopies();
    if (!_last_tracking_lost_handed) _last_tracking_lost_data.releaseCopies();
    if (!_last_template_created_handed) _last_template_created_data.releaseCopies();
    if (!_last_match_found_handed) _last_match_found_data.releaseCopies();
}

void VideoWorker::setThisVW(void* this_vw) {
    // The order of the two checks: a second call fails as such even with a null handle.
    void* expected = nullptr;
    if (_this_vw.load(std::memory_order_acquire)) qel::utils::rassert::failAssertion("!_this_vw", 0x1a6c4fb1);
    QEL_ASSERT(this_vw, 0x6a3d4b59);
    // Two first calls at once can both pass the load above. The exchange lets one of them store
    // its pointer, and the other fails with the same code as a late second call.
    if (!_this_vw.compare_exchange_strong(expected, this_vw, std::memory_order_acq_rel)) {
        qel::utils::rassert::failAssertion("!_this_vw", 0x1a6c4fb1);
    }
}

// removeCallback searches just the tables listed here, so an entry added to another one, such as
// EXT for TRACKING, could not be removed by its id.
const std::vector<VideoWorker::Table>& VideoWorker::tablesOf(Kind kind) {
    static const qel::utils::NeverDestroyed<const std::vector<Table>> two({PLAIN, U});
    static const qel::utils::NeverDestroyed<const std::vector<Table>> three({PLAIN, EXT, U});
    static const qel::utils::NeverDestroyed<const std::vector<Table>> one({U});
    switch (kind) {
        case MATCH_FOUND: return *three;
        case STI_PERSON_OUTDATED: return *one;
        default: return *two;
    }
}

bool VideoWorker::hasTrampoline(Kind kind) const {
    switch (kind) {
        case TRACKING: return _trackingCallback != nullptr;
        case TEMPLATE_CREATED: return _templateCreatedCallback != nullptr;
        case MATCH_FOUND: return _matchFoundCallback != nullptr;
        case TRACKING_LOST: return _trackingLostCallback != nullptr;
        default: return _stiPersonOutdatedCallback != nullptr;
    }
}

// Once the thread object is detached its id matches no thread, so this turns false even on the
// callback thread during the last part of a teardown begun in a callback.
bool VideoWorker::onCallbackThread() const { return boost::this_thread::get_id() == _callback_thread.get_id(); }

void VideoWorker::refuseDelivering(Kind kind, const char* what) const {
    // The thread test must stay first: the kind is a plain integer owned by the callback thread,
    // and other threads stop at the first test without reading it. Without the refusal, the
    // callback would wait for a table mutex that its own delivery holds.
    if (onCallbackThread() && _delivering_kind == kind) {
        // The first letter tells "add" from "remove" and picks the error code, so a new verb
        // starting with 'a' would be reported as an add.
        const bool adding = what[0] == 'a';
        qel::utils::rassert::failExplained(
            "!deliveringKind(kind)",
            std::string("VideoWorker: a callback must not ") + what + " callbacks of the kind being delivered",
            "", adding ? kAddDeliveringCode : kRemoveDeliveringCode);
    }
}

void VideoWorker::refuseOnCallbackThread(const char* operation) const {
    if (onCallbackThread()) {
        qel::utils::rassert::failExplained("!onCallbackThread()",
                                           std::string("VideoWorker::") + operation + " must not be called from a callback",
                                           "", kOnCallbackThreadCode);
    }
}

// Waits in steps of 10 ms and looks at the release flag after each failed step, so a waiting call
// leaves soon after a release even if the callback runs on. The lock is tried first: if it is
// free, the result is true even on a released worker.
bool VideoWorker::lockUnlessReleased(boost::unique_lock<boost::timed_mutex>& lock) const {
    while (!lock.try_lock_for(boost::chrono::milliseconds(10))) {
        if (released()) return false;
    }
    return true;
}

std::int32_t VideoWorker::addCallback(Kind kind, Table table, void* function, void* user_data) {
    refuseDelivering(kind, "add");
    KindCallbacks& callbacks = _callbacks[kind];
    boost::unique_lock<boost::timed_mutex> lock(callbacks.mutex, boost::defer_lock);
    if (!lockUnlessReleased(lock)) throw ReleasedDuringCall{};
    // Atomic because adds to different kinds hold different mutexes and still share this counter.
    // The first add gets 0 + 1 = 1. An add interrupted by a release has thrown before this and
    // uses up no id.
    const std::int32_t id = _last_callback_id.fetch_add(1) + 1;
    callbacks.tables[table].push_back({function, user_data, id});
    return id;
}

void VideoWorker::removeCallback(Kind kind, std::int32_t callback_id) {
    refuseDelivering(kind, "remove");
    KindCallbacks& callbacks = _callbacks[kind];
    boost::unique_lock<boost::timed_mutex> lock(callbacks.mutex, boost::defer_lock);
    if (!lockUnlessReleased(lock)) throw ReleasedDuringCall{};
    // The search runs through all the kind's tables before anything is erased, so both failures
    // below leave the tables unchanged. For ids 1, 4, 6 in PLAIN, removing 4 gives found_n 0 and
    // found_j 1, and leaves 1, 6 in their order.
    std::int32_t found_n = -1, found_j = -1;
    for (const Table n : tablesOf(kind)) {
        const auto& table = callbacks.tables[n];
        for (std::size_t j = 0; j < table.size(); ++j) {
            if (table[j].callback_id != callback_id) continue;
            QEL_ASSERT(found_n == -1, 0x8bc193d7);
            found_n = n;
            found_j = static_cast<std::int32_t>(j);
        }
    }
    // An id registered under another kind fails here too, since only the tables of `kind` were
    // searched.
    QEL_ASSERT_EXPLAINED(found_n >= 0 && found_j >= 0, 0x94674f71, "VideoWorker::removeCallback got wrong callback_id",
                         "");
    auto& table = callbacks.tables[found_n];
    table.erase(table.begin() + found_j);
}

void VideoWorker::setNeedStableResults(bool need_stable_results) {
    // Events already queued are not touched by the switch. Turning stable results off takes effect
    // as later tracking events arrive, each of which pushes out at most one older event.
    _need_stable_results.store(need_stable_results, std::memory_order_release);
}

std::size_t VideoWorker::eventsWaiting(std::int32_t stream_id) {
    boost::lock_guard<boost::mutex> lock(_pending_calls_mutex);
    return _backlog.kept(stream_id);
}

bool VideoWorker::trimAtIntake(std::int32_t stream_id) {
    // With stable results no frame is refused, whatever is waiting, and the mutex is not taken.
    if (_need_stable_results.load(std::memory_order_acquire)) return false;
    {
        boost::lock_guard<boost::mutex> lock(_pending_calls_mutex);
        if (!_backlog.closesIntake(stream_id)) return false;
    }
    // Counted after the block has released the queue's mutex, so reporting does not hold up
    // threads that queue events.
    _intake_trims.dropped(1);
    return true;
}

// The call keeps kind -1: it is left out of the backlog and never gives way to a newer event, but
// a purge of its stream can still remove it.
void VideoWorker::schedule(std::int32_t stream_id, std::int32_t frame_id, boost::function<void()> call) {
    boost::lock_guard<boost::mutex> lock(_pending_calls_mutex);
    _pending_calls.push_back({stream_id, frame_id, std::move(call)});
}

void VideoWorker::scheduleEvent(Kind kind, std::int32_t stream_id, std::int32_t frame_id,
                                boost::function<void()> call) {
    PendingCall dropped;  // destroyed, with the frame it holds, once the lock is released
    boost::lock_guard<boost::mutex> lock(_pending_calls_mutex);
    if (kind == TRACKING && !_need_stable_results.load(std::memory_order_acquire) &&
        _backlog.dropsOldestTracking(stream_id)) {
        // Pushes go to the back, so the first match is the stream's oldest. With tracking events
        // of stream 1 frame 10, stream 2 frame 10 and stream 1 frame 11 queued, a drop for stream
        // 1 takes the first and leaves stream 2 alone.
        const auto oldest = std::find_if(_pending_calls.begin(), _pending_calls.end(), [&](const PendingCall& c) {
            return c.kind == TRACKING && c.stream_id == stream_id;
        });
        // Holds as long as every change to the queue is matched in the backlog under the same
        // lock; a missed `left` or `queued` would show up here.
        QEL_ASSERT(oldest != _pending_calls.end(), 0x4c1b7e23);
        dropped = std::move(*oldest);
        _pending_calls.erase(oldest);
        _backlog.left(stream_id, TRACKING);
        _dropped_events.dropped(1);
    }
    _pending_calls.push_back({stream_id, frame_id, std::move(call), kind});
    // Counted after the push, so a push that throws leaves no count without an event. The callback
    // thread cannot take the event in between, because the lock is still held.
    _backlog.queued(stream_id, kind);
}

void VideoWorker::dropQueuedCallbacks(std::int32_t stream_id, std::int32_t frame_id) {
    // Declared outside the block so that the removed calls, and the frames they hold, are
    // destroyed after all three locks are released.
    std::deque<PendingCall> dropped;
    {
        // The callback thread needs the gate before each call, so holding it here keeps that
        // thread from taking the run mutex again and again ahead of the purge.
        boost::lock_guard<boost::mutex> gate(_callback_gate_mutex);
        // A released worker delivers nothing more: there is nothing to purge.
        boost::unique_lock<boost::timed_mutex> run(_callback_run_mutex, boost::defer_lock);
        // Having the run mutex means no call is in progress, so once the purge returns, no older
        // call of the stream is still running.
        if (!lockUnlessReleased(run)) return;
        boost::lock_guard<boost::mutex> pending(_pending_calls_mutex);
        std::deque<PendingCall> kept;
        for (PendingCall& call : _pending_calls) {
            // For stream 1 and frame 20, a call of stream 1 frame 19 is dropped, while stream 1
            // frame 20 and stream 2 frame 5 are kept, in their queue order.
            if (call.stream_id != stream_id || call.frame_id >= frame_id) {
                kept.push_back(std::move(call));
            } else if (inBacklog(call)) {
                _backlog.left(call.stream_id, call.kind);
            }
        }
        // The old queue, with the dropped calls and the emptied shells of the kept ones, moves out
        // to be destroyed later; the second swap puts the kept calls in its place.
        dropped.swap(_pending_calls);
        _pending_calls.swap(kept);
    }
}

bool VideoWorker::takeNext(PendingCall& next) {
    // Flushed on every pass, also when the queue is empty, so drops are still reported after
    // events stop coming. It is done before the pending mutex is taken.
    for (DropReport* report :
         {&_dropped_events, &_intake_trims, &_queue_trims, &_samples_left_out, &_templates_left_out}) {
        report->flush();
    }
    boost::lock_guard<boost::mutex> pending(_pending_calls_mutex);
    if (_pending_calls.empty()) return false;
    next = std::move(_pending_calls.front());
    _pending_calls.pop_front();
    // The event stops counting as waiting when it is taken, not when its callback returns.
    if (inBacklog(next)) _backlog.left(next.stream_id, next.kind);
    return true;
}

void VideoWorker::delivered(const PendingCall& call, CallbackBacklog::Duration took) {
    if (!inBacklog(call)) return;
    boost::lock_guard<boost::mutex> lock(_pending_calls_mutex);
    _backlog.delivered(call.kind, took);
}

void VideoWorker::deliverPending(PendingCall& pending) {
    const auto started = std::chrono::steady_clock::now();
    try {
        // Whatever the callback throws ends here and becomes a stored error, since an exception
        // leaving the thread function would end the program. The time is reported for failed calls
        // too.
        pending.call();
    } catch (...) {
        _delivering_kind = -1;
        _errors.pushCurrent("VideoWorker::callbackThreadFunc", kCallbackThreadErrorCode, kCallbackThreadStdCode,
                            kCallbackThreadOtherCode);
    }
    delivered(pending, std::chrono::steady_clock::now() - started);
}

void VideoWorker::callbackThreadFunc() {
    // A callback may exit the program: the exit stops the workers first.
    open_workers::guardExitOnThisThread();
    // One call at a time, the run mutex held through it: a stream reset's purge gets in between
    // calls, and a tracking event waiting can still give way to a newer one of its stream. A release
    // from inside a call ends the loop: the worker's caller wants no more events.
    while (!_stop_callback_thread.load(std::memory_order_acquire) && !_released_from_callback) {
        boost::unique_lock<boost::mutex> gate(_callback_gate_mutex);
        boost::unique_lock<boost::timed_mutex> run(_callback_run_mutex);
        // The gate is let go before the call runs. Otherwise a purge would block on the gate, a
        // plain lock that does not watch for a release, instead of on the run mutex, where it
        // does.
        gate.unlock();
        // Scoped to one pass, so the call and what it holds are destroyed before the teardown
        // below can delete the worker.
        PendingCall next;
        if (!takeNext(next)) {
            // Released before the pause so that a purge need not wait it out. Nothing wakes this
            // thread, so an event reaching an idle worker may wait about 10 ms.
            run.unlock();
            boost::this_thread::sleep_for(boost::chrono::milliseconds(10));
            continue;
        }
        deliverPending(next);
    }
    if (_released_from_callback) {
        // This thread finishes the teardown, which must not join it. Calls that checked the handle
        // while the worker was known again are refused at once: they are left before it is freed.
        _callback_thread.detach();
        live_objects::remove(this);
        while (!calls.idle()) std::this_thread::yield();
        // The locks of the loop are gone by now, and no member may be used after this line. The
        // destructor finds the thread not joinable and skips the join.
        delete this;
    }
}

void VideoWorker::releaseBegins() { _released.store(true, std::memory_order_release); }

void VideoWorker::release() {
    releaseBegins();
    // Only the first release goes on; a repeated one returns here, so the worker is not deleted
    // twice.
    if (_teardown_begun.exchange(true, std::memory_order_acq_rel)) return;
    const bool from_callback = onCallbackThread();
    if (from_callback) {
        // The caller's release took the worker out of the live objects: it is known again, as
        // released, until torn down, from before any call is refused. Out of memory it is not, and
        // its handle is refused all the same.
        try {
            live_objects::add(this);
        } catch (...) {
        }
    }
    if (!open_workers::close(*this)) return;  // the exit stops the worker
    if (from_callback) {
        util::ThreadJoins unbounded;
        // Joined here without a deadline, while the callback that asked for the release is still
        // running; it gets control back once these threads have ended.
        stopWorkerThreads(unbounded);
        // The worker cannot be deleted at this point, as its own queued call is still on the
        // stack. The loop sees this flag once the call returns, on the same thread, so a plain
        // bool is enough.
        _released_from_callback = true;
    } else {
        delete this;
    }
}

void VideoWorker::retireLentObjects() noexcept {
    // The list holds the last and the pooled record of each of the five kinds, and the poll
    // result. A record added to the class has to be added here as well to be retired with the
    // rest.
    for (StructStorage* record :
         {&_last_tracking_data.storage, &_pooled_tracking_data.storage, &_last_tracking_lost_data.storage,
          &_pooled_tracking_lost_data.storage, &_last_template_created_data.storage,
          &_pooled_template_created_data.storage, &_last_match_found_data.storage, &_pooled_match_found_data.storage,
          &_last_sti_person_outdated_data.storage, &_pooled_sti_person_outdated_data.storage, &_pool_result})
        retireLentObject(*record);
}

void VideoWorker::refuseAtExit() { _released.store(true, std::memory_order_release); }

bool VideoWorker::stopThreadsAtExit(std::chrono::steady_clock::time_point deadline) {
    // One deadline is shared by all the joins, so time spent on the worker threads is taken from
    // what the callback thread gets.
    util::ThreadJoins joins(deadline);
    stopWorkerThreads(joins);
    _stop_callback_thread.store(true, std::memory_order_release);
    // The exiting thread may be this worker's callback thread, in a callback: it delivers nothing
    // more. A callback still running on it elsewhere is waited for, up to the deadline.
    if (!onCallbackThread()) joins.join(_callback_thread);
    // A callback thread that is itself the caller was never given to `joins`, so it does not make
    // the result false.
    return !joins.leftAny();
}

VideoWorker::Delivery::Delivery(VideoWorker& worker, Kind kind)
    : _worker(worker), _kind(kind), _lock(worker._callbacks[kind].mutex) {
    _worker._delivering_kind = kind;
}

// The body runs before the members are destroyed, so the mark is cleared while the tables are
// still locked, also when the delivery ends by an exception.
VideoWorker::Delivery::~Delivery() { _worker._delivering_kind = -1; }

}  // namespace murn::vultex
