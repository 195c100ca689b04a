// The live sets: one remover wins, release destroys once, and a released address is not handed
// out again while the set holds its memory back.
#include "api_base/address_set.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "support/all_at_once.h"

using murn::vultex::AddressSet;

namespace {

struct Counted {
    static std::atomic<int> destroyed;
    ~Counted() { destroyed.fetch_add(1); }
    long payload[3] = {1, 2, 3};
};
std::atomic<int> Counted::destroyed{0};

// Releases `count` new objects through `set`; the addresses they had.
std::set<const void*> releaseNew(AddressSet& set, int count) {
    std::set<const void*> addresses;
    for (int k = 0; k < count; ++k) {
        auto* object = new Counted;
        set.add(object);
        addresses.insert(object);
        EXPECT_TRUE(set.release(object));
    }
    return addresses;
}

}  // namespace

TEST(AddressSet, RemoveIfRemovesOnlyWhatItAccepts) {
    AddressSet set;
    int a = 0, b = 0;
    set.add(&a);
    EXPECT_FALSE(set.removeIf(&a, [](const void*) { return false; }));
    EXPECT_TRUE(set.contains(&a));
    EXPECT_FALSE(set.removeIf(&b, [](const void*) { return true; }));
    EXPECT_TRUE(set.removeIf(&a, [&](const void* address) { return address == &a; }));
    EXPECT_FALSE(set.contains(&a));
    EXPECT_FALSE(set.remove(&a));
}

// Without a delay the allocator gives a freed object's memory to the next object of its size at
// once; with one, none of the next hundred objects has the released address.
TEST(AddressSet, AReleasedAddressIsNotHandedOutAgainDuringTheDelay) {
    AddressSet set(64);
    auto* first = new Counted;
    set.add(first);
    const int before = Counted::destroyed.load();
    ASSERT_TRUE(set.release(first));
    EXPECT_EQ(Counted::destroyed.load(), before + 1);
    EXPECT_FALSE(set.contains(first));
    EXPECT_FALSE(set.release(first));
    EXPECT_EQ(Counted::destroyed.load(), before + 1);
    EXPECT_EQ(releaseNew(set, 100).count(first), 0u);
}

class AddressSetThreaded : public ::testing::Test {};

TEST_F(AddressSetThreaded, OfConcurrentReleasesOfOneObjectOneDestroysIt) {
    AddressSet set(4);
    const int before = Counted::destroyed.load();
    std::atomic<int> won{0};
    constexpr int kRounds = 200;
    test_support::ThreadsAtOnce team(8);
    for (int round = 0; round < kRounds; ++round) {
        auto* object = new Counted;
        set.add(object);
        team.run([&] {
            if (set.release(object)) won.fetch_add(1);
        });
    }
    EXPECT_EQ(won.load(), kRounds);
    EXPECT_EQ(Counted::destroyed.load(), before + kRounds);
}

// A thread that found an address asks again without the lock: the answer still follows every
// removal, by that thread or another, through remove or removeIf, and belongs to its own set.
TEST_F(AddressSetThreaded, AnAddressFoundBeforeIsNotFoundOnceRemoved) {
    int object = 0;
    AddressSet set;
    set.add(&object);
    ASSERT_TRUE(set.contains(&object));
    ASSERT_TRUE(set.contains(&object));
    std::thread([&] { EXPECT_TRUE(set.remove(&object)); }).join();
    EXPECT_FALSE(set.contains(&object));
    set.add(&object);
    EXPECT_TRUE(set.contains(&object));
    std::thread([&] { EXPECT_TRUE(set.removeIf(&object, [](const void*) { return true; })); }).join();
    EXPECT_FALSE(set.contains(&object));
    set.add(&object);
    EXPECT_TRUE(set.contains(&object));
    const AddressSet other;
    EXPECT_FALSE(other.contains(&object));
}
