#pragma once
// A thread-safe set of addresses: the objects of one kind that the library handed to its callers
// and that are still alive, so that a caller's handle is checked before it is read or freed.
//
// The set is split by address into shards, each under its own reader-writer lock: threads that
// make and free different objects seldom wait for one another, and threads that check one handle
// (contains) do not wait for each other.
//
// Taking an address out of the set is the test that decides who frees its object: of two threads
// removing one address, one gets true, and only that one may free it.
//
// Delayed reuse of freed addresses. A freed object's address may be handed out again by the
// allocator for a new object, and a stale handle would then name the new one. A set made with a
// reuse delay frees its objects through release(): the object is destroyed at once, but its memory
// is cleared and kept out of the allocator until `reuse_delay` later releases of the same shard
// have happened (with addresses spread evenly, about reuse_delay × kShards releases of the set).
// Until then the stale handle is refused (it is no longer in the set) and no new object can have
// its address; after that it may name a new object again. Memory held back: at most
// reuse_delay × kShards objects of the set.
//
// Fork: every shard of every set is locked while a thread forks (pthread_atfork), so that a child
// finds none of them held by a thread of its parent, nor a set half changed. Nothing run under a
// shard's lock may fork.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <shared_mutex>
#include <unordered_set>
#include <vector>

namespace murn::vultex {

class AddressSet {
public:
    static constexpr unsigned kShardBits = 6;
    static constexpr std::size_t kShards = std::size_t(1) << kShardBits;

    explicit AddressSet(std::size_t reuse_delay = 0);
    // Frees the memory held back.
    ~AddressSet();
    AddressSet(const AddressSet&) = delete;
    AddressSet& operator=(const AddressSet&) = delete;

    void add(const void* address);
    // Whether `address` was in the set; it is not any more. Of two threads removing one address,
    // one gets true.
    bool remove(const void* address);
    // A thread that asks again about the address it last found in this set, with nothing taken
    // out of that address's shard since, has its answer without the shard's lock: many threads
    // checking one handle do not contend for the lock's cache line.
    bool contains(const void* address) const;
    // Removes `address` when it is in the set and `accept(address)` is true. `accept` runs under
    // the shard's lock while the address is in the set, so the object it reads cannot be taken by
    // another thread meanwhile; it must not use the set.
    template <class Accept>
    bool removeIf(const void* address, Accept accept) {
        return removeAccepted(
            address, [](const void* a, void* context) { return (*static_cast<Accept*>(context))(a); }, &accept);
    }
    // Runs `use(address)` while `address` is in the set, under the shard's shared lock: the object
    // there cannot be taken out meanwhile. False, and nothing run, when it is not in the set.
    // `use` must not use the set.
    template <class Use>
    bool whileContained(const void* address, Use use) const {
        return useContained(
            address, [](const void* a, void* context) { (*static_cast<Use*>(context))(a); }, &use);
    }
    // Takes the object of type T (made with `new T`) handed out as a `Handed*` (T itself, or a base
    // of T at T's own address) out of the set, runs `beforeDestroy(*object)` (once nothing can find
    // the object: waiting for the calls in progress on it) and, when that returns true, destroys
    // it, its memory held back as the set's reuse delay says (false leaves the object as it is,
    // forgotten). The handle becomes a T only once it is known to have been in the set, never a
    // stale one. False, and nothing done, when it is not in the set.
    template <class T, class Handed, class BeforeDestroy>
    bool releaseHandedOut(Handed* handle, BeforeDestroy beforeDestroy) {
        static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__, "held-back memory is freed by plain delete");
        if (!remove(handle)) return false;
        T* const object = static_cast<T*>(handle);
        if (!beforeDestroy(*object)) return true;
        std::destroy_at(object);
        holdBack(object, sizeof(T));
        return true;
    }
    template <class T>
    bool release(T* object) {
        return releaseHandedOut<T>(object, [](T&) { return true; });
    }
    // Clears the `size` bytes of a destroyed object (from plain `new`) and keeps them out of the
    // allocator for the reuse delay; frees the memory whose delay is over.
    void holdBack(void* memory, std::size_t size);

private:
    struct alignas(64) Shard {
        mutable std::shared_mutex lock;
        std::unordered_set<const void*> addresses;
        std::vector<void*> held;  // the memory of the last releases, oldest at `next`
        std::size_t next = 0;
        // Addresses taken out so far, on a line of its own: only removals write it.
        alignas(64) std::atomic<std::uint64_t> removals{0};
    };

    // Locks every shard of every set before a fork; unlocks them after it in the parent, and makes
    // them anew, unlocked, in the child.
    static void lockEverySet() noexcept;
    static void unlockEverySet() noexcept;
    static void renewEverySet() noexcept;

    Shard& shardOf(const void* address) const;
    bool removeAccepted(const void* address, bool (*accept)(const void*, void*), void* context);
    bool useContained(const void* address, void (*use)(const void*, void*), void* context) const;

    std::size_t reuse_delay_;
    std::uint64_t id_;  // no two sets of the process share it
    std::unique_ptr<Shard[]> shards_;
};

}  // namespace murn::vultex
