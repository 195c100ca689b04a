#pragma once
// A thread-safe set of addresses: the objects of one kind that the library handed to its callers
// and that are still alive, so that a caller's handle is checked before it is read or freed.
#include <mutex>
#include <unordered_set>

namespace murn::vultex {

class AddressSet {
public:
    void add(const void* address);
    // Whether `address` was in the set; it is not any more. Of two threads removing one address,
    // one gets true.
    bool remove(const void* address);
    bool contains(const void* address) const;

private:
    mutable std::mutex mutex_;
    std::unordered_set<const void*> addresses_;
};

}  // namespace murn::vultex
