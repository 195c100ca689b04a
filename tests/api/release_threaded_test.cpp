// Releasing one object from several threads at once: one of them frees it.
#include <gtest/gtest.h>

#include <atomic>

#include "api_base/api_object.h"
#include "support/all_at_once.h"
#include "vultex/vultex.h"

using murn::vultex::apiException;

namespace {

// Counts its destructor runs, which shows both a missed and a repeated release.
struct CountedError : apiException {
    static std::atomic<int> destroyed;
    CountedError() : apiException(1, "counted") {}
    ~CountedError() override { destroyed.fetch_add(1); }
};
std::atomic<int> CountedError::destroyed{0};

}  // namespace

TEST(ObjectReleaseThreaded, OfEightReleasesOfOneObjectOneFreesIt) {
    // Only the difference counts, so earlier runs in the same process do not matter.
    const int before = CountedError::destroyed.load();
    constexpr int kRounds = 200;
    test_support::ThreadsAtOnce team(8);
    for (int round = 0; round < kRounds; ++round) {
        void* object = static_cast<murn::vultex::apiObject*>(new CountedError);
        // The lambda refers to the local `object`, so `run` has to finish all eight calls before
        // the round ends.
        team.run([&] { VULTEX_FN(apiObject_destructor)(object); });
    }
    EXPECT_EQ(CountedError::destroyed.load(), before + kRounds);
}
