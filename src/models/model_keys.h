#pragma once
// The model-key table: the 128-byte keys of the enciphered model files, by name, read once
// from share/vultex/models/keys of the installation tree (models_directory.h). Keys are
// never compiled in, logged or printed; errors name the table's path, never a key.
#include <cstddef>
#include <optional>
#include <string>

namespace qel::models {

constexpr std::size_t kModelKeyBytes = 128;

// The key stored under `name`, or nullopt when the table has no such name (the caller then
// raises its own error). Throws an engine error naming the path when the table cannot be
// read or is damaged. Thread-safe.
std::optional<std::string> findModelKey(const std::string& name);

// Internal (tests and tools): reads the table from `path` from now on; an empty path goes
// back to the installation tree's table.
void setModelKeyTablePath(const std::string& path);

}  // namespace qel::models
