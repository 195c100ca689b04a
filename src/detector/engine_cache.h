#pragma once
// Process-wide caches of loaded detector engines, one per engine kind (one instantiation of
// EngineHandle each). An adapter holds a handle: constructing it acquires the engine of its
// key (loading it, under the cache's lock, when no entry holds one), destroying it releases
// the engine, which is freed with its last handle unless the algorithm caches are kept. The
// clear callback, registered once with the algorithm-cache registry before the cache's lock
// is taken, frees every engine no handle uses. An entry exists only while it holds an engine,
// so kinds whose keys never match another's leave nothing behind. The cache's storage lives
// until the process ends, so handles may be released during exit.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <opencv2/core/cvstd_wrapper.hpp>

#include "config/runtime_settings.h"
#include "utils/algorithms_cache.h"
#include "utils/rassert/error.h"

namespace qel::detector {

// Model file path, model key identifier and the adapter's runtime settings. Equal keys (the
// settings by their own equality) share one engine.
struct EngineKey {
    std::string path;
    std::string key_id;
    cnn::RuntimeSettings settings;
};

bool operator==(const EngineKey& a, const EngineKey& b);

// A key equal only to its copies: each constructed key takes a new serial, so every adapter
// of such a kind gets an engine of its own.
struct UniqueEngineKey : EngineKey {
    explicit UniqueEngineKey(EngineKey key);

    std::uint64_t serial;
};

bool operator==(const UniqueEngineKey& a, const UniqueEngineKey& b);

template <class Engine, class Key, cv::Ptr<Engine> (*Load)(const Key&)>
class EngineHandle {
public:
    explicit EngineHandle(const Key& key) : key_(key) {
        State& cache = state();
        utils::registerAlgorithmsCache(&cache, &EngineHandle::clearUnused);
        std::lock_guard<std::mutex> guard(cache.lock);
        Entry* entry = find(key_);
        if (entry) {
            QEL_ASSERT_BARE(entry->use_count >= 0, 0xf3ad8535);
        } else {
            cv::Ptr<Engine> loaded = Load(key_);
            QEL_ASSERT_BARE(loaded, 0x5ed24527);
            entry = &cache.entries.emplace_back(Entry{key_, 0, std::move(loaded)});
        }
        engine_ = entry->engine;
        ++entry->use_count;
    }

    ~EngineHandle() {
        State& cache = state();
        std::lock_guard<std::mutex> guard(cache.lock);
        engine_.reset();
        for (auto it = cache.entries.begin(); it != cache.entries.end(); ++it) {
            if (!(it->key == key_)) continue;
            const std::int32_t users = it->use_count--;
            if (users <= 1 && !utils::isAlgorithmsCacheKept()) cache.entries.erase(it);
            return;
        }
    }

    EngineHandle(const EngineHandle&) = delete;
    EngineHandle& operator=(const EngineHandle&) = delete;

    const cv::Ptr<Engine>& engine() const { return engine_; }

    // The registry's clear callback: frees every engine that no handle uses.
    static void clearUnused() {
        State& cache = state();
        std::lock_guard<std::mutex> guard(cache.lock);
        for (const Entry& entry : cache.entries) QEL_ASSERT_BARE(entry.use_count >= 0, 0x140c41a8);
        cache.entries.erase(std::remove_if(cache.entries.begin(), cache.entries.end(),
                                           [](const Entry& entry) { return entry.use_count == 0; }),
                            cache.entries.end());
    }

    // Engines held by the cache, used or kept.
    static std::size_t loadedCount() {
        State& cache = state();
        std::lock_guard<std::mutex> guard(cache.lock);
        return cache.entries.size();
    }

private:
    struct Entry {
        Key key;
        std::int32_t use_count;
        cv::Ptr<Engine> engine;
    };
    struct State {
        std::mutex lock;
        std::vector<Entry> entries;
    };

    static State& state() {
        static State* const instance = new State;  // never destroyed: releases at exit stay safe
        return *instance;
    }

    // Called with the lock held.
    static Entry* find(const Key& key) {
        for (Entry& entry : state().entries)
            if (entry.key == key) return &entry;
        return nullptr;
    }

    Key key_;
    cv::Ptr<Engine> engine_;
};

}  // namespace qel::detector
