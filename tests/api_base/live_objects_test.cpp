// Public objects: a deleted object's memory is held back like a live set's, so that its address
// names no new object for a while.
#include "api_base/live_objects.h"

#include <gtest/gtest.h>

#include <set>

#include "api_base/api_object.h"

using murn::vultex::apiObject;

namespace {

struct Probe : apiObject {
    long payload[4] = {1, 2, 3, 4};
};

}  // namespace

// Without the hold-back the allocator gives a deleted object's memory to the next one of its size
// at once; with it, none of the next hundred public objects has the deleted one's address.
TEST(LiveObjects, ADeletedObjectsAddressIsNotHandedOutAgainDuringTheDelay) {
    auto* first = new Probe;
    const void* const address = first;
    delete first;
    EXPECT_FALSE(murn::vultex::live_objects::contains(address));
    std::set<const void*> next;
    for (int k = 0; k < 100; ++k) {
        auto* probe = new Probe;
        next.insert(probe);
        delete probe;
    }
    EXPECT_EQ(next.count(address), 0u);
}
