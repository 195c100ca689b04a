// Calls counted on objects of a live set: a release waits for the calls in progress and refuses
// new ones.
#include "api_base/counted_call.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using murn::vultex::AddressSet;
using murn::vultex::CallsInProgress;
using murn::vultex::CountedCall;
using murn::vultex::releaseAfterCalls;

namespace {

struct Callee {
    explicit Callee(std::atomic<int>& destroyed_) : destroyed(destroyed_) {}
    ~Callee() { destroyed.fetch_add(1); }
    std::atomic<int>& destroyed;
    CallsInProgress calls;
};

}  // namespace

TEST(CallsInProgress, AnObjectWithoutCallsIsReleasedAtOnceAndOnlyOnce) {
    AddressSet live(4);
    std::atomic<int> destroyed{0};
    auto* callee = new Callee(destroyed);
    live.add(callee);
    { CountedCall<Callee> call(live, callee); ASSERT_EQ(call.object(), callee); }
    EXPECT_TRUE(releaseAfterCalls<Callee>(live, callee));
    EXPECT_EQ(destroyed.load(), 1);
    EXPECT_FALSE(releaseAfterCalls<Callee>(live, callee));
    EXPECT_EQ(CountedCall<Callee>(live, callee).object(), nullptr);
    EXPECT_EQ(destroyed.load(), 1);
}

class CallsInProgressThreaded : public ::testing::Test {};

// Two calls are inside when the release starts: the object stays whole until both have left, no
// call enters meanwhile, and the release returns only after the destruction.
TEST_F(CallsInProgressThreaded, AReleaseWaitsForTheCallsInProgress) {
    for (int round = 0; round < 10; ++round) {
        AddressSet live(4);
        std::atomic<int> destroyed{0};
        auto* callee = new Callee(destroyed);
        live.add(callee);
        std::atomic<int> inside{0};
        std::atomic<bool> destroyedUnderCall{false}, enteredWhileReleasing{false};
        std::vector<std::thread> callers;
        for (int k = 0; k < 2; ++k) {
            callers.emplace_back([&] {
                CountedCall<Callee> call(live, callee);
                ASSERT_EQ(call.object(), callee);
                inside.fetch_add(1);
                // Until the release has taken the object out of the set, and after.
                while (live.contains(callee)) std::this_thread::yield();
                if (CountedCall<Callee>(live, callee).object() != nullptr) enteredWhileReleasing = true;
                std::this_thread::yield();
                if (destroyed.load() != 0) destroyedUnderCall = true;
            });
        }
        while (inside.load() < 2) std::this_thread::yield();
        std::thread releaser([&] {
            EXPECT_TRUE(releaseAfterCalls<Callee>(live, callee));
            EXPECT_EQ(destroyed.load(), 1);
        });
        for (std::thread& caller : callers) caller.join();
        releaser.join();
        EXPECT_FALSE(destroyedUnderCall.load());
        EXPECT_FALSE(enteredWhileReleasing.load());
        EXPECT_EQ(destroyed.load(), 1);
    }
}
