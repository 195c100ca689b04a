// When the events waiting for the callbacks drop a stream's oldest tracking event, and when they
// close a stream's intake: at the count a stream may have waiting, or once they would hold the
// callbacks beyond the bound at the pace each kind's callbacks kept, but never for a stream with
// nothing of the kind waiting.
#include "video_worker/callback_backlog.h"

#include <gtest/gtest.h>

namespace {

using murn::vultex::CallbackBacklog;
using Duration = CallbackBacklog::Duration;

constexpr std::int32_t kTracking = CallbackBacklog::kTracking, kTemplateCreated = 1, kTrackingLost = 3;
// A pace at which two events wait within the bound and three beyond it.
const Duration kPace = CallbackBacklog::kMaxWaitingTime * 0.4;

TEST(CallbackBacklog, AStreamsCountsDropItsTrackingEventsAndCloseItsIntake) {
    CallbackBacklog backlog;
    for (std::size_t i = 0; i + 1 < CallbackBacklog::kMaxKeptPerStream; ++i) backlog.queued(0, kTrackingLost);
    for (std::size_t i = 0; i + 1 < CallbackBacklog::kMaxTrackingPerStream; ++i) backlog.queued(0, kTracking);
    EXPECT_FALSE(backlog.closesIntake(0)) << "tracking events do not count";
    EXPECT_FALSE(backlog.dropsOldestTracking(0)) << "events of other kinds do not count";
    backlog.queued(0, kTemplateCreated);
    backlog.queued(0, kTracking);
    EXPECT_EQ(backlog.kept(0), CallbackBacklog::kMaxKeptPerStream);
    EXPECT_EQ(backlog.tracking(0), CallbackBacklog::kMaxTrackingPerStream);
    EXPECT_TRUE(backlog.closesIntake(0));
    EXPECT_TRUE(backlog.dropsOldestTracking(0));
    for (const std::int32_t other : {1, -1}) {
        EXPECT_FALSE(backlog.closesIntake(other)) << "stream " << other;
        EXPECT_FALSE(backlog.dropsOldestTracking(other)) << "stream " << other;
    }
    backlog.left(0, kTemplateCreated);
    backlog.left(0, kTracking);
    EXPECT_FALSE(backlog.closesIntake(0));
    EXPECT_FALSE(backlog.dropsOldestTracking(0));
}

// Three template-created events waiting at their callbacks' pace would hold the callbacks beyond
// the bound: every stream with such an event waiting takes no frame in; tracking events do not
// count, a kind without a pace adds nothing, and faster deliveries bring the pace down again.
TEST(CallbackBacklog, TheWaitOfEventsNeverDroppedClosesTheIntakeOfTheirStreams) {
    CallbackBacklog backlog;
    for (int i = 0; i < 3; ++i) backlog.queued(0, kTemplateCreated);
    backlog.queued(1, kTracking);
    EXPECT_FALSE(backlog.closesIntake(0)) << "no pace known yet";
    backlog.delivered(kTemplateCreated, kPace);
    EXPECT_NEAR(backlog.expectedKeptWait().count(), 3 * kPace.count(), 1e-9);
    EXPECT_TRUE(backlog.closesIntake(0));
    EXPECT_FALSE(backlog.closesIntake(1)) << "nothing that is never dropped waits for stream 1";
    backlog.queued(1, kTrackingLost);
    EXPECT_TRUE(backlog.closesIntake(1));
    backlog.left(0, kTemplateCreated);
    EXPECT_FALSE(backlog.closesIntake(0));
    EXPECT_FALSE(backlog.closesIntake(1));

    backlog.delivered(kTracking, 100 * kPace);  // tracking events do not count in the intake's wait
    EXPECT_FALSE(backlog.closesIntake(1));
    backlog.delivered(kTrackingLost, kPace);
    EXPECT_TRUE(backlog.closesIntake(0));
    EXPECT_TRUE(backlog.closesIntake(1));
    backlog.delivered(kTemplateCreated, kPace * 0.2);  // a quarter of the way: 0.8 of the pace
    EXPECT_NEAR(backlog.expectedKeptWait().count(), 2.6 * kPace.count(), 1e-9);
    EXPECT_TRUE(backlog.closesIntake(0));
    backlog.delivered(kTemplateCreated, kPace * 0.2);  // 0.65 of the pace
    EXPECT_FALSE(backlog.closesIntake(0));
}

// Tracking callbacks at the pace: with three tracking events waiting the next drops its stream's
// oldest, but only a stream that has one waiting; slow events of other kinds do not make tracking
// events give way.
TEST(CallbackBacklog, TheWaitOfTrackingEventsDropsTheOldestOfAStream) {
    CallbackBacklog backlog;
    backlog.queued(0, kTracking);
    backlog.queued(1, kTracking);
    backlog.delivered(kTracking, kPace);
    EXPECT_FALSE(backlog.dropsOldestTracking(0));
    backlog.queued(0, kTracking);
    EXPECT_NEAR(backlog.expectedTrackingWait().count(), 3 * kPace.count(), 1e-9);
    EXPECT_TRUE(backlog.dropsOldestTracking(0));
    EXPECT_TRUE(backlog.dropsOldestTracking(1));
    EXPECT_FALSE(backlog.dropsOldestTracking(2)) << "no tracking event of stream 2 waits";
    backlog.left(0, kTracking);
    EXPECT_FALSE(backlog.dropsOldestTracking(0));

    for (int i = 0; i < 5; ++i) backlog.queued(2, kTemplateCreated);
    backlog.delivered(kTemplateCreated, 100 * kPace);
    EXPECT_FALSE(backlog.dropsOldestTracking(0));
}

}  // namespace
