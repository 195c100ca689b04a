// Public objects held by the calls that check their handles: a caller's release waits for the calls
// in progress on other threads, and a release from inside a call on the object itself frees it
// once that call has ended.
#include "api_base/call_scope.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "api_base/frame.h"
#include "api_base/live_objects.h"

using namespace murn::vultex;

namespace {

constexpr HandleKind kHeldProbeHandle{nullptr, "not a held probe", kWrongHandleCode};

struct HeldProbe : apiObject {
    explicit HeldProbe(std::atomic<int>& destroyed_) : destroyed(destroyed_) {}
    ~HeldProbe() override { destroyed.fetch_add(1); }
    std::atomic<int>& destroyed;
};

bool anyObject(const apiObject&) { return true; }

// What apiObject_destructor does.
void releaseByCaller(void* handle) {
    if (apiObject* taken = live_objects::take(handle, anyObject)) releaseTakenObject(*taken);
}

}  // namespace

// Checked again from an export the library calls inside the first, the object stays held until the
// outer call ends, and the release the inner code asks for happens then, once.
TEST(CallScope, AReleaseFromInsideACallOnTheObjectFreesItWhenTheCallEnds) {
    std::atomic<int> destroyed{0};
    void* const handle = toHandle(new HeldProbe(destroyed));
    void* error = nullptr;
    runFrame(1, &error, [&] {
        fromHandle<HeldProbe>(handle, kHeldProbeHandle);
        runFrame(2, &error, [&] { fromHandle<HeldProbe>(handle, kHeldProbeHandle); });
        releaseByCaller(handle);
        EXPECT_EQ(destroyed.load(), 0);
        EXPECT_FALSE(live_objects::contains(handle));
    });
    EXPECT_EQ(error, nullptr);
    EXPECT_EQ(destroyed.load(), 1);
    releaseByCaller(handle);  // a second release frees nothing
    EXPECT_EQ(destroyed.load(), 1);
}

// A handle of another kind is refused, and its failed call holds the object no longer than the call
// (the release after it does not wait); a released object's handle is refused.
TEST(CallScope, AHandleOfAnotherKindOrOfAReleasedObjectIsRefused) {
    std::atomic<int> destroyed{0};
    void* const handle = toHandle(new HeldProbe(destroyed));
    void* error = nullptr;
    runFrame(1, &error, [&] { fromHandle<apiException>(handle, kHeldProbeHandle); });
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(static_cast<apiException*>(error)->code, static_cast<std::int32_t>(kWrongHandleCode));
    releaseByCaller(error);
    releaseByCaller(handle);
    EXPECT_EQ(destroyed.load(), 1);
    runFrame(1, &error, [&] { fromHandle<HeldProbe>(handle, kHeldProbeHandle); });
    ASSERT_NE(error, nullptr);
    releaseByCaller(error);
}

class CallScopeThreaded : public ::testing::Test {};

// Another thread's call is inside when the release starts: the object stays whole until that call
// has ended, and the release returns only after the destruction.
TEST_F(CallScopeThreaded, AReleaseWaitsForACallInProgressOnAnotherThread) {
    for (int round = 0; round < 10; ++round) {
        std::atomic<int> destroyed{0};
        void* const handle = toHandle(new HeldProbe(destroyed));
        std::atomic<bool> inside{false}, released{false}, destroyedUnderCall{false};
        std::thread caller([&] {
            void* error = nullptr;
            runFrame(1, &error, [&] {
                fromHandle<HeldProbe>(handle, kHeldProbeHandle);
                inside = true;
                while (live_objects::contains(handle)) std::this_thread::yield();
                for (int k = 0; k < 100; ++k) std::this_thread::yield();
                if (destroyed.load() != 0 || released.load()) destroyedUnderCall = true;
            });
            EXPECT_EQ(error, nullptr);
        });
        while (!inside.load()) std::this_thread::yield();
        releaseByCaller(handle);
        released = true;
        EXPECT_EQ(destroyed.load(), 1);
        caller.join();
        EXPECT_FALSE(destroyedUnderCall.load());
    }
}
