#include "utils/thread_joins.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace {

using murn::vultex::util::ThreadJoins;

// A thread that runs until let go, then marks its end.
struct HeldThread {
    std::promise<void> go;
    std::atomic<bool> ended{false};
    boost::thread thread{[this, gone = go.get_future()]() mutable {
        gone.wait();
        ended = true;
    }};
};

// Joins with no bound, and with a deadline far off, wait for the thread; past the deadline a
// running thread is left, joinable, and the stop learns it.
TEST(ThreadJoinsThreaded, AJoinWaitsForTheThreadUpToTheDeadline) {
    for (const bool bounded : {false, true}) {
        SCOPED_TRACE(bounded ? "a deadline an hour off" : "no bound");
        HeldThread held;
        ThreadJoins joins = bounded ? ThreadJoins(std::chrono::steady_clock::now() + std::chrono::hours(1))
                                    : ThreadJoins();
        boost::thread letter([&] { held.go.set_value(); });
        EXPECT_TRUE(joins.join(held.thread));
        EXPECT_TRUE(held.ended);
        EXPECT_FALSE(held.thread.joinable());
        EXPECT_FALSE(joins.leftAny());
        letter.join();
    }
}

TEST(ThreadJoinsThreaded, PastTheDeadlineARunningThreadIsLeftAsItIs) {
    HeldThread held;
    ThreadJoins joins(std::chrono::steady_clock::now());
    boost::thread idle;
    EXPECT_TRUE(joins.join(idle));
    EXPECT_FALSE(joins.leftAny());
    EXPECT_FALSE(joins.join(held.thread));
    EXPECT_TRUE(held.thread.joinable());
    EXPECT_FALSE(held.ended);
    EXPECT_TRUE(joins.leftAny());
    held.go.set_value();
    held.thread.join();
}

}  // namespace
