#include "api_base/live_objects.h"

#include "api_base/address_set.h"

namespace murn::vultex::live_objects {
namespace {

// Never destroyed: objects with static storage may outlive any other static.
AddressSet& registry() {
    static AddressSet* const instance = new AddressSet;
    return *instance;
}

}  // namespace

void add(const apiObject* object) { registry().add(object); }

void remove(const apiObject* object) { registry().remove(object); }

bool contains(const void* address) { return registry().contains(address); }

}  // namespace murn::vultex::live_objects
