/*
 * Keeps two views of the events waiting for delivery: counts by kind, which with each kind's pace
 * give an expected wait, and counts by stream, which say whom a limit applies to. Each queued()
 * must be matched by one left() with the same stream and kind, or the asserts on the counts fail.
 */
#include "video_worker/callback_backlog.h"

#include "utils/rassert/error.h"

namespace murn::vultex {

namespace {
std::size_t kindIndex(std::int32_t kind) {
    QEL_ASSERT(kind >= 0 && kind < CallbackBacklog::kKindsCount, 0x4c1b7e20);
    return static_cast<std::size_t>(kind);
}
}  // namespace

// Grows the table up to the id asked for, so the reference holds only until the next growth.
// Callers rule out negative ids first: cast to an unsigned index they would be huge.
CallbackBacklog::Stream& CallbackBacklog::stream(std::int32_t stream_id) {
    const auto index = static_cast<std::size_t>(stream_id);
    if (index >= _streams.size()) _streams.resize(index + 1);
    return _streams[index];
}

void CallbackBacklog::queued(std::int32_t stream_id, std::int32_t kind) {
    ++_by_kind[kindIndex(kind)];
    if (stream_id < 0) return;
    Stream& s = stream(stream_id);
    ++(kind == kTracking ? s.tracking : s.kept);
}

void CallbackBacklog::left(std::int32_t stream_id, std::int32_t kind) {
    std::size_t& of_kind = _by_kind[kindIndex(kind)];
    QEL_ASSERT(of_kind > 0, 0x4c1b7e21);
    --of_kind;
    if (stream_id < 0) return;
    Stream& s = stream(stream_id);
    std::size_t& of_stream = kind == kTracking ? s.tracking : s.kept;
    QEL_ASSERT(of_stream > 0, 0x4c1b7e22);
    --of_stream;
}

void CallbackBacklog::delivered(std::int32_t kind, Duration took) {
    const std::size_t k = kindIndex(kind);
    // The first delivery sets the pace outright. Later ones move it by a quarter of the
    // difference: from 0.1 s, a delivery of 0.5 s gives 0.2 s.
    _pace[k] = _paced[k] ? _pace[k] + (took - _pace[k]) / 4.0 : took;
    _paced[k] = true;
}

std::size_t CallbackBacklog::tracking(std::int32_t stream_id) const {
    const auto index = static_cast<std::size_t>(stream_id);
    return stream_id >= 0 && index < _streams.size() ? _streams[index].tracking : 0;
}

std::size_t CallbackBacklog::kept(std::int32_t stream_id) const {
    const auto index = static_cast<std::size_t>(stream_id);
    return stream_id >= 0 && index < _streams.size() ? _streams[index].kept : 0;
}

CallbackBacklog::Duration CallbackBacklog::expectedKeptWait() const {
    Duration total{0};
    for (std::size_t k = 0; k < _by_kind.size(); ++k) {
        // A kind not delivered yet has pace 0 and adds nothing, so until then only the count limit
        // can act on it.
        if (k != kTracking) total += _pace[k] * static_cast<double>(_by_kind[k]);
    }
    return total;
}

CallbackBacklog::Duration CallbackBacklog::expectedTrackingWait() const {
    return _pace[kTracking] * static_cast<double>(_by_kind[kTracking]);
}

bool CallbackBacklog::dropsOldestTracking(std::int32_t stream_id) const {
    const std::size_t of_stream = tracking(stream_id);
    // At a pace of 0.2 s, three tracking events waiting over all streams make 0.6 s, above the 0.5
    // s limit: a stream with one of them drops it, a stream with none does not.
    return of_stream >= kMaxTrackingPerStream || (of_stream > 0 && expectedTrackingWait() > kMaxWaitingTime);
}

bool CallbackBacklog::closesIntake(std::int32_t stream_id) const {
    const std::size_t of_stream = kept(stream_id);
    return of_stream >= kMaxKeptPerStream || (of_stream > 0 && expectedKeptWait() > kMaxWaitingTime);
}

}  // namespace murn::vultex
