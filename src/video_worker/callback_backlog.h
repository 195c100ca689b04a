#pragma once
// The events waiting for the video worker's callback thread, and how long they would hold it at
// the pace each kind's callbacks kept lately: what decides, without need_stable_results, that a
// stream's tracking event gives way to a newer one, and that a stream takes no frame in.
//
// A tracking event of a stream drops the stream's oldest one waiting once the stream has
// kMaxTrackingPerStream waiting, or has one and the tracking events waiting would hold the
// callbacks longer than kMaxWaitingTime (events of the other kinds do not count: the newest
// tracking event goes to the back of the queue, and would never reach its front behind them).
// Events of the other kinds are never dropped: a stream takes no frame in while it has
// kMaxKeptPerStream of them waiting, or has one and they would hold the callbacks longer than
// kMaxWaitingTime. So a slow callback of any kind bounds the events, the frames they hold and how
// late they come, fast callbacks that a busy machine holds up for a moment close no intake, and
// the streams with nothing waiting go on. Not thread-safe: the worker calls it under its
// pending-calls mutex.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace murn::vultex {

class CallbackBacklog {
public:
    using Duration = std::chrono::duration<double>;
    static constexpr std::int32_t kKindsCount = 5;
    static constexpr std::int32_t kTracking = 0;  // the kind that may be dropped
    static constexpr std::size_t kMaxTrackingPerStream = 16;
    static constexpr std::size_t kMaxKeptPerStream = 16;
    static constexpr Duration kMaxWaitingTime{0.5};

    // An event of `kind` (0 .. kKindsCount - 1) of the stream was queued, or left the queue (taken
    // for delivery or dropped); a negative stream id is counted by kind only.
    void queued(std::int32_t stream_id, std::int32_t kind);
    void left(std::int32_t stream_id, std::int32_t kind);
    // A delivery of `kind` took `took`: the kind's pace follows it, a quarter of the way each time.
    void delivered(std::int32_t kind, Duration took);

    // The stream's events waiting: tracking ones, or of the kinds that are never dropped.
    std::size_t tracking(std::int32_t stream_id) const;
    std::size_t kept(std::int32_t stream_id) const;
    // How long the events waiting would hold the callbacks at their kinds' pace: the tracking ones,
    // or those never dropped.
    Duration expectedTrackingWait() const;
    Duration expectedKeptWait() const;
    // Whether a new tracking event of the stream drops the stream's oldest one waiting.
    bool dropsOldestTracking(std::int32_t stream_id) const;
    bool closesIntake(std::int32_t stream_id) const;

private:
    struct Stream {
        std::size_t tracking = 0, kept = 0;
    };
    Stream& stream(std::int32_t stream_id);

    std::vector<Stream> _streams;
    std::array<std::size_t, kKindsCount> _by_kind{};
    std::array<Duration, kKindsCount> _pace{};
    std::array<bool, kKindsCount> _paced{};
};

}  // namespace murn::vultex
