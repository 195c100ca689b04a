#include "api_base/address_set.h"

namespace murn::vultex {

void AddressSet::add(const void* address) {
    std::lock_guard<std::mutex> lock(mutex_);
    addresses_.insert(address);
}

bool AddressSet::remove(const void* address) {
    std::lock_guard<std::mutex> lock(mutex_);
    return addresses_.erase(address) > 0;
}

bool AddressSet::contains(const void* address) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return addresses_.count(address) > 0;
}

}  // namespace murn::vultex
