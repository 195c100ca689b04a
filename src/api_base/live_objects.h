#pragma once
// The process-wide set of live samples: every sample joins it when made and leaves it when
// destroyed, so an address that a caller passes as a number can be checked before it is read.
// Thread-safe.
namespace murn::vultex {

class apiObject;

namespace live_samples {

void add(const apiObject* sample);
void remove(const apiObject* sample);
// Whether `address` is that of a live sample's object-interface base.
bool contains(const void* address);

}  // namespace live_samples
}  // namespace murn::vultex
