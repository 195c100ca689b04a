#pragma once
// Pieces shared by the loaders of the network detectors' enciphered model files, and the
// checked conversions their decoders use on network outputs.
#include <cstdint>
#include <initializer_list>
#include <string>

namespace qel::detector {

// The 128-byte model key of `key_id`, which must be one of `accepted` (exact comparison)
// and present in the model-key table; otherwise fails with "Assertion failed" and `code`.
std::string selectModelKey(const std::string& key_id, std::initializer_list<const char*> accepted, std::uint32_t code);


}  // namespace qel::detector
