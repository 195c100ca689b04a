// Delivery of the worker's events, one kind at a time on the callback thread, and polling.
#include <sstream>

#include <boost/thread/lock_guard.hpp>

#include "api_base/lent.h"
#include "api_base/streams.h"
#include "utils/rassert/error.h"
#include "video_worker/video_worker.h"

namespace murn::vultex {

namespace {

// Carries each event of the worker from the tracking code to the C trampolines and keeps the
// latest record of each kind for polling. A queue method binds copies of its arguments into a
// task, and that task runs the matching dispatch method, which checks its input inside guarded()
// and leaves the rest to deliver(). There the record is built, stored as the last one of its kind
// under that kind's mutex, and handed to the trampoline when callbacks are registered.
// poolTrackResults() copies the last records out under the same mutexes.
struct KindTexts {
    const char* name;
    std::int32_t engine_code, std_code, other_code;
};
// Lets codes above 0x7fffffff stand in the braces below, where narrowing an unsigned constant that
// does not fit would not compile. They turn negative with the same bits; 0x34707b5f fits and needs
// no cast.
constexpr std::int32_t code(std::uint32_t c) { return static_cast<std::int32_t>(c); }
constexpr KindTexts kTrackingTexts{"TrackingCallback", code(0xfcbd4026), code(0xa2c89cf1), 0x34707b5f};
constexpr KindTexts kTemplateCreatedTexts{"TemplateCreatedCallback", 0x1e7044f5, code(0x813b95ac), 0x1a4b5254};
constexpr KindTexts kMatchFoundTexts{"MatchFoundCallback", 0x7d5242c8, code(0x842b1c46), code(0xd5e8f9d0)};
constexpr KindTexts kTrackingLostTexts{"TrackingLostCallback", 0x7a8f44a7, code(0xbd54f1a6), 0x536bff31};
constexpr KindTexts kStiTexts{"StiPersonOutdatedCallback", code(0x8f9e326e), code(0xc99cc31d), 0x601b331f};

// Fails with the text the trampoline wrote into its error stream.
void failOnStreamText(const std::ostringstream& err) {
    // An empty text means the trampoline reported nothing. Otherwise the exception thrown here
    // ends in guarded(), like a failure of the dispatch itself.
    const std::string text = err.str();
    if (!text.empty()) throw qel::utils::rassert::Error(0, text);
}

// Runs a dispatch: any failure is queued with the kind's texts and codes.
template <class F>
void guarded(ErrorQueue& errors, const KindTexts& texts, F f) {
    try {
        f();
    } catch (...) {
        // Must stay inside the handler, where the current exception still exists. Nothing f()
        // throws leaves the task, so one failing event does not end the thread that runs it.
        errors.pushCurrent(texts.name, texts.engine_code, texts.std_code, texts.other_code);
    }
}

}  // namespace

void VideoWorker::queueTrackingCallback(std::int32_t stream_id, std::int32_t frame_id,
                                        const std::vector<TrackingCallbackSampleData>& samples) {
    // The samples are captured by value because the task may run after the caller's vector is
    // gone. Only the bare this pointer is shared, so the worker has to outlive its queued tasks.
    scheduleEvent(TRACKING, stream_id, frame_id,
                  [this, stream_id, frame_id, samples] { dispatchTrackingCallback(stream_id, frame_id, samples); });
}

void VideoWorker::queueTrackingLostCallback(std::int32_t stream_id, std::int32_t frame_id,
                                            const TrackingCallbackLostSampleData& data) {
    // The frame number serves the scheduling alone; the lost-track record is built from the stream
    // and the data.
    scheduleEvent(TRACKING_LOST, stream_id, frame_id,
                  [this, stream_id, data] { dispatchTrackingLostCallback(stream_id, data); });
}

void VideoWorker::queueStiPersonOutdatedCallback(std::int32_t stream_id, std::int32_t frame_id,
                                                 std::int32_t sti_person_id) {
    scheduleEvent(STI_PERSON_OUTDATED, stream_id, frame_id,
                  [this, stream_id, sti_person_id] { dispatchStiPersonOutdatedCallback(stream_id, sti_person_id); });
}

void VideoWorker::queueTemplateCreatedCallback(std::int32_t stream_id, std::int32_t frame_id, const RawSample& sample,
                                               float quality, const TemplatePtr& templ) {
    scheduleEvent(TEMPLATE_CREATED, stream_id, frame_id, [this, stream_id, frame_id, sample, quality, templ] {
        dispatchTemplateCreatedCallback(stream_id, frame_id, sample, quality, templ);
    });
}

void VideoWorker::queueMatchFoundCallback(std::int32_t stream_id, std::int32_t frame_id, const RawSample& sample,
                                          float quality, const TemplatePtr& templ,
                                          const std::vector<SearchResult>& search_result) {
    scheduleEvent(MATCH_FOUND, stream_id, frame_id, [this, stream_id, frame_id, sample, quality, templ, search_result] {
        dispatchMatchFoundCallback(stream_id, frame_id, sample, quality, templ, search_result);
    });
}

// Every dispatch needs the caller's pointer to hand back.
void VideoWorker::requireThisVW(std::uint32_t code) const {
    // Each dispatch passes its own code, so the queued error tells which kind was refused.
    if (!thisVW()) qel::utils::rassert::failAssertion("_this_vw", code);
}

Template* VideoWorker::copyTemplate(const Template&) const {
    qel::utils::rassert::failAssertion("_processing_threads_count > 0", 0x13c00e13);
}

TemplateCopier VideoWorker::copier() const {
    // The returned function holds this and must not be kept longer than the worker.
    return [this](const Template& t) { return copyTemplate(t); };
}

bool VideoWorker::recorded(Kind kind, const Delivery& delivery) const {
    std::size_t total = 0;
    for (const Table t : tablesOf(kind)) total += delivery.tables()[t].size();
    // An outdated person is recorded only for a registered callback. The other kinds are also
    // recorded without one as soon as somebody has polled: with empty tables a created template is
    // dropped before the first poolTrackResults() call and kept after it.
    if (kind == STI_PERSON_OUTDATED) return total > 0;
    return total > 0 || _pool_requested.load(std::memory_order_acquire);
}

// Table k fills arrays[2k] with functions and arrays[2k + 1] with user data. Two tables of 2 and 1
// entries give counts {2, 1, 0}, two pointers in arrays 0 and 1, one in arrays 2 and 3, and the
// result 3. The fixed sizes allow at most three tables per kind.
std::int32_t VideoWorker::tableArguments(const Delivery& delivery, Kind kind, std::vector<void*> (&arrays)[6],
                                         std::int32_t (&counts)[3]) const {
    std::int32_t total = 0, k = 0;
    for (const Table t : tablesOf(kind)) {
        const auto& table = delivery.tables()[t];
        counts[k] = static_cast<std::int32_t>(table.size());
        for (const CallbackEntry& e : table) {
            arrays[2 * k].push_back(e.function);
            arrays[2 * k + 1].push_back(e.user_data);
        }
        total += counts[k];
        ++k;
    }
    return total;
}

template <class Record, class Build, class Call>
void VideoWorker::deliver(Kind kind, Record& last, bool& last_handed, boost::mutex& data_mutex, Build build,
                          Call call) {
    Delivery delivery(*this, kind);
    std::ostringstream err;
    stl_wraps::WrapOStreamImpl err_writer(&err);
    lent::LentStream err_stream(err_writer);
    // Leaves before build(), so an event nobody wants costs no record and the previous one stays
    // in place.
    if (!recorded(kind, delivery)) return;
    std::vector<void*> arrays[6];
    std::int32_t counts[3] = {0, 0, 0};
    const std::int32_t total = tableArguments(delivery, kind, arrays, counts);
    // A trampoline is required only when there are callbacks to run; recording for polling alone
    // works without it.
    if (total > 0) QEL_ASSERT(hasTrampoline(kind), trampolineCode(kind));
    // Built before the lock is taken, so pollers do not wait for the copying, and a build that
    // throws leaves the last record as it was.
    Record record = build();
    const void* storage = &record.storage;
    {
        boost::lock_guard<boost::mutex> lock(data_mutex);
        // Template copies in a record that went to callbacks are no longer released here. Those in
        // a record kept just for polling are, before the new record replaces it.
        if (last.filled && !last_handed) last.releaseCopies();
        last = std::move(record);
        last_handed = total > 0;
        // Set after the record is in place; the release store pairs with the acquire loads in
        // poolTrackResults(), which waits for tracking alone.
        if (kind == TRACKING) _last_tracking_filled.store(true, std::memory_order_release);
    }
    if (total > 0) {
        void* const* a[6];
        // The data mutex is already free here, so a callback that polls does not block on it. An
        // empty table goes out as a null array beside its zero count.
        for (int i = 0; i < 6; ++i) a[i] = arrays[i].empty() ? nullptr : arrays[i].data();
        call(err_stream.handle(), storage, counts, a);
    }
    // Checked after the record was stored, so an event whose callback failed can still be polled.
    failOnStreamText(err);
}

std::uint32_t VideoWorker::trampolineCode(Kind kind) {
    switch (kind) {
        case TRACKING: return 0x9857a405;
        case TEMPLATE_CREATED: return 0x928f3afb;
        case MATCH_FOUND: return 0x1f0b8e63;
        case TRACKING_LOST: return 0x08ed302d;
        // Reached by STI_PERSON_OUTDATED, the one kind without a case of its own.
        default: return 0x8c2945ec;
    }
}

// The trampoline arguments after the record: count, functions, user data per table.
#define VULTEX_TABLES_2 c[0], a[0], a[1], c[1], a[2], a[3]
// Both macros rely on the lambda parameters being named c and a, in the layout tableArguments()
// fills. Only match found has a third table.
#define VULTEX_TABLES_3 c[0], a[0], a[1], c[1], a[2], a[3], c[2], a[4], a[5]

void VideoWorker::dispatchTrackingCallback(std::int32_t stream_id, std::int32_t frame_id,
                                           const std::vector<TrackingCallbackSampleData>& samples) {
    guarded(errors(), kTrackingTexts, [&] {
        requireThisVW(0x6917f499);
        // Every sample is checked before deliver(), so one without an image stops the whole event:
        // no callback runs and the last record stays.
        for (std::size_t j = 0; j < samples.size(); ++j) {
            if (!samples[j].sample.hasImage()) qel::utils::rassert::failAssertion("!samples[j].sample.empty()", 0x856ae3ea);
        }
        deliver(
            TRACKING, _last_tracking_data, _last_tracking_handed, _tracking_data_mutex,
            [&] { return TrackingCallbackData(stream_id, frame_id, samples); },
            [this](void* err, const void* data, const std::int32_t* c, void* const* const* a) {
                _trackingCallback(err, thisVW(), data, VULTEX_TABLES_2);
            });
    });
}

void VideoWorker::dispatchTrackingLostCallback(std::int32_t stream_id, const TrackingCallbackLostSampleData& data) {
    guarded(errors(), kTrackingLostTexts, [&] {
        requireThisVW(0x800ebc5d);
        deliver(
            TRACKING_LOST, _last_tracking_lost_data, _last_tracking_lost_handed, _tracking_lost_data_mutex,
            [&] { return TrackingLostCallbackData(stream_id, data, copier()); },
            [this](void* err, const void* record, const std::int32_t* c, void* const* const* a) {
                _trackingLostCallback(err, thisVW(), record, VULTEX_TABLES_2);
            });
    });
}

void VideoWorker::dispatchTemplateCreatedCallback(std::int32_t stream_id, std::int32_t frame_id,
                                                  const RawSample& sample, float quality, const TemplatePtr& templ) {
    guarded(errors(), kTemplateCreatedTexts, [&] {
        requireThisVW(0x0e879442);
        deliver(
            TEMPLATE_CREATED, _last_template_created_data, _last_template_created_handed,
            _template_created_data_mutex,
            [&] { return TemplateCallbackData(stream_id, frame_id, sample, quality, templ, nullptr, copier()); },
            [this](void* err, const void* record, const std::int32_t* c, void* const* const* a) {
                _templateCreatedCallback(err, thisVW(), record, VULTEX_TABLES_2);
            });
    });
}

void VideoWorker::dispatchMatchFoundCallback(std::int32_t stream_id, std::int32_t frame_id, const RawSample& sample,
                                             float quality, const TemplatePtr& templ,
                                             const std::vector<SearchResult>& search_result) {
    guarded(errors(), kMatchFoundTexts, [&] {
        requireThisVW(0x36b63f5e);
        // A match event without results is refused before anything is recorded or called.
        QEL_ASSERT(search_result.size() > 0, 0xaa0a3800);
        deliver(
            MATCH_FOUND, _last_match_found_data, _last_match_found_handed, _match_found_data_mutex,
            [&] {
                return TemplateCallbackData(stream_id, frame_id, sample, quality, templ, &search_result, copier());
            },
            [this](void* err, const void* record, const std::int32_t* c, void* const* const* a) {
                _matchFoundCallback(err, thisVW(), record, VULTEX_TABLES_3);
            });
    });
}

void VideoWorker::dispatchStiPersonOutdatedCallback(std::int32_t stream_id, std::int32_t sti_person_id) {
    guarded(errors(), kStiTexts, [&] {
        requireThisVW(0x5bb53221);
        deliver(
            STI_PERSON_OUTDATED, _last_sti_person_outdated_data, _last_sti_person_outdated_handed,
            _sti_person_outdated_data_mutex, [&] { return StiPersonOutdatedCallbackData(stream_id, sti_person_id); },
            [this](void* err, const void* record, const std::int32_t* c, void* const* const* a) {
                // This kind has a single table, so its three arguments are written out.
                _stiPersonOutdatedCallback(err, thisVW(), record, c[0], a[0], a[1]);
            });
    });
}

#undef VULTEX_TABLES_2
#undef VULTEX_TABLES_3

const StructStorage* VideoWorker::poolTrackResults(std::int32_t timeout) {
    // Set before waiting, so that events arriving meanwhile are recorded even with no callback
    // registered.
    _pool_requested.store(true, std::memory_order_release);
    // Callers take turns, since they share _pool_result and the pooled records.
    boost::lock_guard<boost::mutex> pool(_pool_mutex);
    bool tracking = _last_tracking_filled.load(std::memory_order_acquire);
    // With -1 the wait has no time limit and ends on a tracking record or on release; a value
    // below -1 skips the wait. Either way the other kinds are still polled below.
    for (std::int64_t elapsed = 0; !tracking && timeout >= -1;) {
        // Checked before each sleep, so a waiting caller gets out when the worker is released.
        if (released()) throw ReleasedDuringCall{};
        if (timeout != -1 && elapsed > static_cast<std::int64_t>(timeout) * 1000) break;
        boost::this_thread::sleep_for(boost::chrono::milliseconds(50));
        elapsed += 500;
        tracking = _last_tracking_filled.load(std::memory_order_acquire);
    }
    if (tracking) {
        boost::lock_guard<boost::mutex> lock(_tracking_data_mutex);
        // Copied under the mutex because deliver() may replace the record and release its copies
        // at any moment. Polling does not use the record up: the next call can return the same
        // one.
        _pooled_tracking_data = _last_tracking_data.copyForCaller();
        _pool_result.set_pointer(42, &_pooled_tracking_data.storage);
    }
    // The other kinds in this order: match found, short-time identification, template created,
    // tracking lost.
    auto poll = [this](auto& last, auto& pooled, boost::mutex& mutex, std::int32_t field, auto copy) {
        boost::lock_guard<boost::mutex> lock(mutex);
        // A kind that has not occurred yet leaves its field untouched.
        if (!last.filled) return;
        pooled = copy(last);
        // Points into a member, not a local, so the storage is still there after the return.
        _pool_result.set_pointer(field, &pooled.storage);
    };
    // Shared by the three kinds that carry templates. There is no guarded() here, so a failing
    // copy throws to the caller of the poll.
    const TemplateCopier copy_template = copier();
    poll(_last_match_found_data, _pooled_match_found_data, _match_found_data_mutex, 44,
         [&](const TemplateCallbackData& d) { return d.copyForCaller(copy_template); });
    poll(_last_sti_person_outdated_data, _pooled_sti_person_outdated_data, _sti_person_outdated_data_mutex, 46,
         [](const StiPersonOutdatedCallbackData& d) { return d.copyForCaller(); });
    poll(_last_template_created_data, _pooled_template_created_data, _template_created_data_mutex, 43,
         [&](const TemplateCallbackData& d) { return d.copyForCaller(copy_template); });
    poll(_last_tracking_lost_data, _pooled_tracking_lost_data, _tracking_lost_data_mutex, 45,
         [&](const TrackingLostCallbackData& d) { return d.copyForCaller(copy_template); });
    // The result belongs to the worker, and a later poll writes over it; callers have to read it
    // before polling again.
    return &_pool_result;
}

}  // namespace murn::vultex
