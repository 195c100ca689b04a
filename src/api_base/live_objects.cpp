#include "api_base/live_objects.h"

#include <mutex>
#include <unordered_set>

namespace murn::vultex::live_objects {
namespace {

struct Registry {
    std::mutex mutex;
    std::unordered_set<const void*> objects;
};

// Never destroyed: objects with static storage may outlive any other static.
Registry& registry() {
    static Registry* const instance = new Registry;
    return *instance;
}

}  // namespace

void add(const apiObject* object) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.objects.insert(object);
}

void remove(const apiObject* object) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.objects.erase(object);
}

bool contains(const void* address) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.objects.count(address) > 0;
}

}  // namespace murn::vultex::live_objects
