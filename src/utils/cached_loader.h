#pragma once
// A process-wide cache that shares one loaded object among every loader of the same key.
// A loader acquires the object when constructed (loading it when the cache holds none) and
// releases its share when destroyed; the object is freed with its last share unless the
// algorithm caches are kept. Each instance (T, Key, Load) has its own entry list and lock,
// held across the load, and registers its clear callback with the algorithm-cache registry
// before taking that lock.
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include <opencv2/core/cvstd_wrapper.hpp>

#include "utils/algorithms_cache.h"
#include "utils/never_destroyed.h"
#include "utils/rassert/error.h"

namespace qel::utils {

// Load: a function taking a key and returning a cv::Ptr<T> to a newly loaded object.
template <class T, class Key, auto Load>
class CachedLoader {
public:
    struct RegistryEntry {
        Key key;
        std::int32_t use_count = 0;
        cv::Ptr<T> object;
    };

    explicit CachedLoader(const Key& key) : key_(key) {
        registerAlgorithmsCache(&state().entries, &CachedLoader::clearUnused);
        std::lock_guard<std::mutex> guard(state().lock);
        RegistryEntry& entry = findOrInsertEntry(key_);
        if (!entry.object) {
            QEL_ASSERT_BARE(entry.use_count == 0, 0xb256df58);
            entry.object = Load(key_);
            QEL_ASSERT_BARE(entry.object, 0x5ed24527);
        }
        QEL_ASSERT_BARE(entry.use_count >= 0, 0xf3ad8535);
        object_ = entry.object;
        ++entry.use_count;
    }

    ~CachedLoader() {
        std::lock_guard<std::mutex> guard(state().lock);
        RegistryEntry& entry = findOrInsertEntry(key_);
        object_.reset();
        const std::int32_t users = entry.use_count;
        entry.use_count = users - 1;
        if (users <= 1 && !isAlgorithmsCacheKept()) {
            entry.object.reset();
            entry.use_count = 0;
        }
    }

    CachedLoader(const CachedLoader&) = delete;
    CachedLoader& operator=(const CachedLoader&) = delete;

    cv::Ptr<T> get() const {
        QEL_ASSERT_BARE(object_, 0xe95140f2);
        return object_;
    }

    // The registry's clear callback: frees every cached object that no loader uses.
    static void clearUnused() {
        std::lock_guard<std::mutex> guard(state().lock);
        for (RegistryEntry& entry : state().entries) {
            if (entry.use_count >= 1) continue;
            QEL_ASSERT_BARE(entry.use_count == 0, 0x140c41a8);
            entry.object.reset();
        }
    }

private:
    struct State {
        std::mutex lock;
        std::vector<RegistryEntry> entries;  // in order of first use; never shrinks
    };

    static State& state() {
        static const NeverDestroyed<State> instance;
        return *instance;
    }

    // Called with the lock held; the reference stays valid until the lock is released.
    static RegistryEntry& findOrInsertEntry(const Key& key) {
        for (RegistryEntry& entry : state().entries)
            if (entry.key == key) return entry;
        return state().entries.emplace_back(RegistryEntry{key, 0, {}});
    }

    Key key_;
    cv::Ptr<T> object_;
};

}  // namespace qel::utils
