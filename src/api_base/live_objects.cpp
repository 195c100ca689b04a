#include "raw_sample/live_samples.h"

#include <mutex>
#include <unordered_set>

namespace murn::vultex::live_samples {
namespace {

struct Registry {
    std::mutex mutex;
    std::unordered_set<const void*> samples;
};

// Never destroyed: samples with static storage may outlive any other static.
Registry& registry() {
    static Registry* const instance = new Registry;
    return *instance;
}

}  // namespace

void add(const apiObject* sample) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.samples.insert(sample);
}

void remove(const apiObject* sample) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.samples.erase(sample);
}

bool contains(const void* address) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.samples.count(address) > 0;
}

}  // namespace murn::vultex::live_samples
