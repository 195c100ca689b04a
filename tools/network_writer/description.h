#pragma once
// Network descriptions in JSON for the writer's command-line front. A module is an object:
//   "type": a type name (see typeTag) or "tag": the numeric type tag,
//   "input", "output": [channels, rows, cols],
//   "fields": int32 fields after the sizes (optional),
//   "tensors": [{"sizes": [...], "data": [...]} or {"sizes": [...], "data_file": path}]
//              (optional; a data file holds little-endian float32 values, its path taken
//              relative to `base_dir`),
//   "children": [modules] (containers),
//   "model_file": path of the model bytes ("AdapterTFLite", "AdapterONNX"; relative to
//                 `base_dir`).
#include "network_writer/network_writer.h"

#include <nlohmann/json.hpp>

#include <string>

namespace qel::tools::network_writer {

// The type tag of a type name ("Sequential", "ReLU", "LinearGrouped", ...); throws
// std::invalid_argument for an unknown name.
std::uint32_t typeTag(const std::string& name);

ModuleRecord moduleFromDescription(const nlohmann::json& description, const std::string& base_dir);

}  // namespace qel::tools::network_writer
