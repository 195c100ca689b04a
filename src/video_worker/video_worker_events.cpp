// Delivery of the tracking and tracking-lost events, and polling.
#include <sstream>

#include <boost/thread/lock_guard.hpp>

#include "api_base/streams.h"
#include "utils/rassert/error.h"
#include "video_worker/video_worker.h"

namespace murn::vultex {

namespace {

struct KindTexts {
    const char* name;
    std::int32_t engine_code, std_code, other_code;
};
constexpr KindTexts kTrackingTexts{"TrackingCallback", static_cast<std::int32_t>(0xfcbd4026),
                                   static_cast<std::int32_t>(0xa2c89cf1), 0x34707b5f};
constexpr KindTexts kTrackingLostTexts{"TrackingLostCallback", 0x7a8f44a7, static_cast<std::int32_t>(0xbd54f1a6),
                                       0x536bff31};

// Fails with the text the trampoline wrote into its error stream.
void failOnStreamText(const std::ostringstream& err) {
    const std::string text = err.str();
    if (!text.empty()) throw qel::utils::rassert::Error(0, text);
}

}  // namespace

void VideoWorker::queueTrackingCallback(std::int32_t stream_id, std::int32_t frame_id,
                                        const std::vector<TrackingCallbackSampleData>& samples) {
    schedule(stream_id, frame_id,
             [this, stream_id, frame_id, samples] { dispatchTrackingCallback(stream_id, frame_id, samples); });
}

void VideoWorker::queueTrackingLostCallback(std::int32_t stream_id, std::int32_t frame_id,
                                            const TrackingCallbackLostSampleData& data) {
    schedule(stream_id, frame_id, [this, stream_id, data] { dispatchTrackingLostCallback(stream_id, data); });
}

bool VideoWorker::recorded(Kind kind, const Delivery& delivery) const {
    std::size_t total = 0;
    for (const Table t : tablesOf(kind)) total += delivery.tables()[t].size();
    return total > 0 || _pool_requested.load(std::memory_order_acquire);
}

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
    stl_wraps::WrapOStreamImpl err_stream(&err);
    if (!recorded(kind, delivery)) return;
    std::vector<void*> arrays[6];
    std::int32_t counts[3] = {0, 0, 0};
    const std::int32_t total = tableArguments(delivery, kind, arrays, counts);
    if (total > 0) QEL_ASSERT(hasTrampoline(kind), trampolineCode(kind));
    Record record = build();
    const void* storage = &record.storage;
    {
        boost::lock_guard<boost::mutex> lock(data_mutex);
        if (last.filled && !last_handed) last.releaseCopies();
        last = std::move(record);
        last_handed = total > 0;
        if (kind == TRACKING) _last_tracking_filled.store(true, std::memory_order_release);
    }
    if (total > 0) {
        auto ptr = [](const std::vector<void*>& v) { return v.empty() ? nullptr : v.data(); };
        call(&err_stream, storage, counts[0], ptr(arrays[0]), ptr(arrays[1]), counts[1], ptr(arrays[2]),
             ptr(arrays[3]));
    }
    failOnStreamText(err);
}

std::uint32_t VideoWorker::trampolineCode(Kind kind) { return kind == TRACKING ? 0x9857a405 : 0x08ed302d; }

void VideoWorker::dispatchTrackingCallback(std::int32_t stream_id, std::int32_t frame_id,
                                           const std::vector<TrackingCallbackSampleData>& samples) {
    try {
        QEL_ASSERT(thisVW(), 0x6917f499);
        for (std::size_t j = 0; j < samples.size(); ++j) {
            if (!samples[j].sample.hasImage()) qel::utils::rassert::failAssertion("!samples[j].sample.empty()", 0x856ae3ea);
        }
        deliver(
            TRACKING, _last_tracking_data, _last_tracking_handed, _tracking_data_mutex,
            [&] { return TrackingCallbackData(stream_id, frame_id, samples); },
            [this](void* err, const void* data, std::int32_t n0, void* const* f0, void* const* u0, std::int32_t n1,
                   void* const* f1, void* const* u1) { _trackingCallback(err, thisVW(), data, n0, f0, u0, n1, f1, u1); });
    } catch (...) {
        errors().pushCurrent(kTrackingTexts.name, kTrackingTexts.engine_code, kTrackingTexts.std_code,
                             kTrackingTexts.other_code);
    }
}

void VideoWorker::dispatchTrackingLostCallback(std::int32_t stream_id, const TrackingCallbackLostSampleData& data) {
    try {
        QEL_ASSERT(thisVW(), 0x800ebc5d);
        deliver(
            TRACKING_LOST, _last_tracking_lost_data, _last_tracking_lost_handed, _tracking_lost_data_mutex,
            [&] { return TrackingLostCallbackData(stream_id, data); },
            [this](void* err, const void* record, std::int32_t n0, void* const* f0, void* const* u0, std::int32_t n1,
                   void* const* f1, void* const* u1) {
                _trackingLostCallback(err, thisVW(), record, n0, f0, u0, n1, f1, u1);
            });
    } catch (...) {
        errors().pushCurrent(kTrackingLostTexts.name, kTrackingLostTexts.engine_code, kTrackingLostTexts.std_code,
                             kTrackingLostTexts.other_code);
    }
}

const StructStorage* VideoWorker::poolTrackResults(std::int32_t timeout) {
    _pool_requested.store(true, std::memory_order_release);
    boost::lock_guard<boost::mutex> pool(_pool_mutex);
    bool tracking = _last_tracking_filled.load(std::memory_order_acquire);
    for (std::int64_t elapsed = 0; !tracking && timeout >= -1;) {
        if (timeout != -1 && elapsed > static_cast<std::int64_t>(timeout) * 1000) break;
        boost::this_thread::sleep_for(boost::chrono::milliseconds(50));
        elapsed += 500;
        tracking = _last_tracking_filled.load(std::memory_order_acquire);
    }
    if (tracking) {
        boost::lock_guard<boost::mutex> lock(_tracking_data_mutex);
        _pooled_tracking_data = _last_tracking_data.copyForCaller();
        _pool_result.set_pointer(42, &_pooled_tracking_data.storage);
    }
    {
        boost::lock_guard<boost::mutex> lock(_tracking_lost_data_mutex);
        if (_last_tracking_lost_data.filled) {
            _pooled_tracking_lost_data = _last_tracking_lost_data.copyForCaller();
            _pool_result.set_pointer(45, &_pooled_tracking_lost_data.storage);
        }
    }
    return &_pool_result;
}

}  // namespace murn::vultex
