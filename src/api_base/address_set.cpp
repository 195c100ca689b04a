#include "api_base/address_set.h"

#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>

namespace murn::vultex {

namespace {
std::atomic<std::uint64_t> sets_made{0};

// The sets of the process, for the fork's locking. Never destroyed: sets live as long.
struct EverySet {
    std::mutex mutex;
    std::vector<AddressSet*> sets;
};
EverySet& everySet() {
    static EverySet* const instance = new EverySet;
    return *instance;
}
}  // namespace

AddressSet::AddressSet(std::size_t reuse_delay)
    : reuse_delay_(reuse_delay), id_(sets_made.fetch_add(1, std::memory_order_relaxed) + 1), shards_(new Shard[kShards]) {
    // Room made now: holding memory back never allocates.
    for (std::size_t k = 0; k < kShards; ++k) shards_[k].held.reserve(reuse_delay);
    [[maybe_unused]] static const bool locked_at_fork = pthread_atfork(lockEverySet, unlockEverySet, renewEverySet) == 0;
    const std::lock_guard<std::mutex> registering(everySet().mutex);
    everySet().sets.push_back(this);
}

AddressSet::~AddressSet() {
    {
        const std::lock_guard<std::mutex> registering(everySet().mutex);
        auto& sets = everySet().sets;
        sets.erase(std::find(sets.begin(), sets.end(), this));
    }
    for (std::size_t k = 0; k < kShards; ++k) {
        for (void* memory : shards_[k].held) ::operator delete(memory);
    }
}

void AddressSet::lockEverySet() noexcept {
    everySet().mutex.lock();
    for (AddressSet* set : everySet().sets)
        for (std::size_t k = 0; k < kShards; ++k) set->shards_[k].lock.lock();
}

void AddressSet::unlockEverySet() noexcept {
    for (AddressSet* set : everySet().sets)
        for (std::size_t k = 0; k < kShards; ++k) set->shards_[k].lock.unlock();
    everySet().mutex.unlock();
}

// The child's thread has another id than the thread that locked them, which a reader-writer lock
// reads to tell a writer's unlock from a reader's: the child makes them anew, unlocked.
void AddressSet::renewEverySet() noexcept {
    for (AddressSet* set : everySet().sets)
        for (std::size_t k = 0; k < kShards; ++k) ::new (&set->shards_[k].lock) std::shared_mutex;
    ::new (&everySet().mutex) std::mutex;
}

AddressSet::Shard& AddressSet::shardOf(const void* address) const {
    // Bits 4 to 44 only: allocations are 16-byte aligned, and a key that carries more above an
    // object's address (a Context handle's serial number) keeps that object in one shard, so a
    // thread that makes and frees objects in turn stays on the shard its cache holds. The
    // multiplication mixes the bits into the top ones.
    constexpr std::uint64_t kAddressBits = (std::uint64_t{1} << 45) - 1;
    const auto bits = (static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(address)) & kAddressBits) >> 4;
    return shards_[(bits * 0x9e3779b97f4a7c15ull) >> (64 - kShardBits)];
}

void AddressSet::add(const void* address) {
    Shard& shard = shardOf(address);
    std::lock_guard<std::shared_mutex> writing(shard.lock);
    shard.addresses.insert(address);
}

bool AddressSet::remove(const void* address) {
    Shard& shard = shardOf(address);
    std::lock_guard<std::shared_mutex> writing(shard.lock);
    if (shard.addresses.erase(address) == 0) return false;
    shard.removals.fetch_add(1, std::memory_order_release);
    return true;
}

bool AddressSet::contains(const void* address) const {
    struct LastFound {
        std::uint64_t set = 0;
        const void* address = nullptr;
        std::uint64_t removals = 0;
    };
    thread_local LastFound last;
    const Shard& shard = shardOf(address);
    // Read before the lookup: a removal after it makes the next question take the lock again.
    const std::uint64_t removals = shard.removals.load(std::memory_order_acquire);
    if (last.set == id_ && last.address == address && last.removals == removals) return true;
    std::shared_lock<std::shared_mutex> reading(shard.lock);
    const bool found = shard.addresses.count(address) > 0;
    if (found) last = {id_, address, removals};
    return found;
}

bool AddressSet::removeAccepted(const void* address, bool (*accept)(const void*, void*), void* context) {
    Shard& shard = shardOf(address);
    std::lock_guard<std::shared_mutex> writing(shard.lock);
    const auto found = shard.addresses.find(address);
    if (found == shard.addresses.end() || !accept(address, context)) return false;
    shard.addresses.erase(found);
    shard.removals.fetch_add(1, std::memory_order_release);
    return true;
}

bool AddressSet::useContained(const void* address, void (*use)(const void*, void*), void* context) const {
    const Shard& shard = shardOf(address);
    std::shared_lock<std::shared_mutex> reading(shard.lock);
    if (shard.addresses.count(address) == 0) return false;
    use(address, context);
    return true;
}

void AddressSet::holdBack(void* memory, std::size_t size) {
    // Cleared, a first word that told a kind of object apart tells it no longer.
    std::memset(memory, 0, size);
    if (reuse_delay_ == 0) {
        ::operator delete(memory);
        return;
    }
    void* expired = nullptr;
    {
        Shard& shard = shardOf(memory);
        std::lock_guard<std::shared_mutex> writing(shard.lock);
        if (shard.held.size() < reuse_delay_) {
            shard.held.push_back(memory);
        } else {
            expired = shard.held[shard.next];
            shard.held[shard.next] = memory;
            shard.next = (shard.next + 1) % reuse_delay_;
        }
    }
    ::operator delete(expired);
}

}  // namespace murn::vultex
