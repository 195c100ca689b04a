#pragma once
// The recognition networks' expected check values (cnn::Module::hash()) by method and part,
// read once from share/vultex/models/recognizer_hashes of the installation tree
// (models_directory.h). File: label, count, then per entry the method's implementation name
// (int32 length and 1 to kMaxModelKeyNameBytes bytes), int32 part index (0 to kMaxPartIndex)
// and int32 check value, each (name, part) once, then the check value of the file
// (table_file.h).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace qel::models {

constexpr int kMaxPartIndex = 63;

using RecognizerHashes = std::map<std::pair<std::string, int>, std::int32_t>;

// The expected check value of part `part_index` of `impl_name`, or nullopt when the file has
// none. Throws an engine error naming the path when the file cannot be read or is damaged.
// Thread-safe.
std::optional<std::int32_t> findRecognizerPartHash(const std::string& impl_name, int part_index);

// Internal (tests and tools): reads the values from `path` from now on; an empty path goes
// back to the installation tree's file.
void setRecognizerHashesPath(const std::string& path);

RecognizerHashes readRecognizerHashes(const std::string& path);
// Refuses entries the reader would refuse.
void writeRecognizerHashes(const std::string& path, const RecognizerHashes& hashes);

}  // namespace qel::models
