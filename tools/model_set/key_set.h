#pragma once
// The model names of the installation's key table, and the table's upkeep: a missing table is
// created, missing names are appended with fresh random keys; a stored key never changes.
#include <string>
#include <vector>

namespace qel::tools::model_set {

// Every name the shipped loaders look up, in a fixed order.
const std::vector<std::string>& modelKeyNames();

// Makes sure the table at `path` holds a key for every name of modelKeyNames(). Keys come
// from the system's random source; they are never printed.
void ensureModelKeys(const std::string& path);

// The key stored under `name` in the table at `path` (fails when absent).
std::vector<unsigned char> modelKey(const std::string& path, const std::string& name);

}  // namespace qel::tools::model_set
