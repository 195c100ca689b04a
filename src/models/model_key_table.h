#pragma once
// The model-key table file: label, count, then per entry a name (int32 length and bytes, 1 to
// kMaxModelKeyNameBytes, unique) and its kModelKeyBytes key bytes, then the check value
// (table_file.h). Internal: the engine's lookup, the model-set tool and tests.
#include <string>
#include <vector>

namespace qel::models {

constexpr std::size_t kMaxModelKeyNameBytes = 256;
constexpr int kMaxModelKeys = 4096;

inline bool validModelKeyName(const std::string& name) {
    return !name.empty() && name.size() <= kMaxModelKeyNameBytes;
}

struct ModelKey {
    std::string name;
    std::string key;  // kModelKeyBytes bytes
};

std::vector<ModelKey> readModelKeyTable(const std::string& path);
// Refuses entries that the reader would refuse (name length, key length, duplicate names).
void writeModelKeyTable(const std::string& path, const std::vector<ModelKey>& keys);

}  // namespace qel::models
