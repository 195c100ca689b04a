/*
 * Forwards every operation to one process-wide AddressSet, which is made on first use with the
 * reuse delay. enter and take do their work inside the set's callbacks, so the object is still a
 * member while its call is counted or its acceptance is judged.
 */
#include "api_base/live_objects.h"

#include "api_base/address_set.h"
#include "api_base/api_object.h"

namespace murn::vultex::live_objects {
namespace {

// Never destroyed: objects with static storage may outlive any other static.
AddressSet& registry() {
    static AddressSet* const instance = new AddressSet(kReuseDelay);
    return *instance;
}

}  // namespace

void add(const apiObject* object) { registry().add(object); }

void remove(const apiObject* object) { registry().remove(object); }

void holdBack(void* memory, std::size_t size) noexcept { registry().holdBack(memory, size); }

bool contains(const void* address) { return registry().contains(address); }

apiObject* enter(const void* address) {
    // Stays null when the address isn't in the set, because the callback that assigns it doesn't
    // run then.
    apiObject* entered = nullptr;
    registry().whileContained(address, [&entered](const void* a) {
        entered = static_cast<apiObject*>(const_cast<void*>(a));
        entered->calls.enter();
    });
    return entered;
}

apiObject* take(const void* address, bool (*accept)(const apiObject& object)) {
    const bool taken =
        registry().removeIf(address, [accept](const void* a) { return accept(*static_cast<const apiObject*>(a)); });
    return taken ? static_cast<apiObject*>(const_cast<void*>(address)) : nullptr;
}

}  // namespace murn::vultex::live_objects
