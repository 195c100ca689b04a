#pragma once
// The CNN and iris fitters' expected network check values (cnn::Module::hash()) by fitter id,
// read once from share/vultex/models/fitter_hashes of the installation tree
// (models_directory.h). File: label, count, then per entry int32 fitter id (0 to
// kMaxFitterId, unique) and int32 check value, then the check value of the file
// (table_file.h).
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace qel::models {

constexpr int kMaxFitterId = 15;

// The expected check value of `fitter_id`'s network, or nullopt when the file has none.
// Throws an engine error naming the path when the file cannot be read or is damaged.
// Thread-safe.
std::optional<std::int32_t> findFitterHash(int fitter_id);

// Internal (tests and tools): reads the values from `path` from now on; an empty path goes
// back to the installation tree's file.
void setFitterHashesPath(const std::string& path);

std::map<int, std::int32_t> readFitterHashes(const std::string& path);
// Refuses ids the reader would refuse.
void writeFitterHashes(const std::string& path, const std::map<int, std::int32_t>& hashes);

}  // namespace qel::models
