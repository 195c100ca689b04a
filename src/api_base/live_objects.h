#pragma once
// The process-wide set of live public objects: every apiObject joins it when made and leaves it
// when destroyed, so a handle or an address that a caller passes can be checked before it is
// read as an object. Thread-safe.
namespace murn::vultex {

class apiObject;

namespace live_objects {

void add(const apiObject* object);
void remove(const apiObject* object);
// Whether `address` is that of a live object's apiObject base.
bool contains(const void* address);

}  // namespace live_objects
}  // namespace murn::vultex
