/*
 * Defines key equality, which decides when handles share an engine.
 */
#include "detector/engine_cache.h"

namespace qel::detector {
namespace {

std::atomic<std::uint64_t> next_serial{0};

}  // namespace

bool operator==(const EngineKey& a, const EngineKey& b) {
    return a.path == b.path && a.key_id == b.key_id && a.settings == b.settings;
}

UniqueEngineKey::UniqueEngineKey(EngineKey key)
    : EngineKey(std::move(key)), serial(next_serial.fetch_add(1, std::memory_order_relaxed)) {}

bool operator==(const UniqueEngineKey& a, const UniqueEngineKey& b) {
    return a.serial == b.serial && static_cast<const EngineKey&>(a) == static_cast<const EngineKey&>(b);
}

}  // namespace qel::detector
