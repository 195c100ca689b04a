#pragma once
// The process-wide set of live public objects: every apiObject joins it when made and leaves it
// when destroyed, so a handle or an address that a caller passes can be checked before it is
// read as an object. Thread-safe; split by address (AddressSet), so threads making and freeing
// different objects seldom wait for one another.
//
// A deleted object's memory is given to no new object before kReuseDelay later deletions of its
// shard (about kReuseDelay x 64, 4,000, deletions of objects at many addresses): until then a
// stale handle is no live object, so a second release of it frees nothing; after that it may name
// a new object.
#include <cstddef>

#include "api_base/api_object.h"

namespace murn::vultex::live_objects {

constexpr std::size_t kReuseDelay = 64;

void add(const apiObject* object);
void remove(const apiObject* object);
// The memory of a deleted object (`size` bytes from plain `new`), held back for the reuse delay.
void holdBack(void* memory, std::size_t size) noexcept;
// Whether `address` is that of a live object's apiObject base.
bool contains(const void* address);
// The live object at `address` with one more call in progress (apiObject::calls), counted while
// it is in the set, so that no release takes it meanwhile; null, and nothing counted, for any
// other address.
apiObject* enter(const void* address);
// The live object at `address`, taken out of the set when `accept` says so (it runs while the
// object is in the set; of two threads taking one object, one gets it): the caller then frees it.
// Null, and nothing done, for any other address or a refused object.
apiObject* take(const void* address, bool (*accept)(const apiObject& object));

// The live object of kind T at `address`, taken out of the set as take() does; null for any other
// address.
template <class T>
T* takeOfKind(const void* address) {
    const auto isT = [](const apiObject& object) { return dynamic_cast<const T*>(&object) != nullptr; };
    return static_cast<T*>(take(address, isT));
}

}  // namespace murn::vultex::live_objects
