/*
 * Constant texts are C strings; those that carry a key, index or operation name are built by
 * functions returning a new std::string. Nothing here throws a refusal itself: callers pick the
 * text and raise it.
 */
#pragma once
// Fixed texts of the Context's refusals, shared by the handle and its nodes.
#include <cstdint>
#include <string>

namespace qel::data::context::v2::errors {

inline constexpr const char* kEraseOne = "erase() is not valid for the called Context";
inline constexpr const char* kEraseRange = "erase() is not valid for for the called Context";
inline constexpr const char* kMapKeyNotFound = "map::at:  key not found";
inline constexpr const char* kVector = "vector";
inline constexpr const char* kNoKeys = "no keys for non-associative container";
inline constexpr const char* kNoRandomAccess = "no random access iterator for associative container";
inline constexpr const char* kEmptyIterator = "empty Context iterator";

inline std::string contextNoItem(const std::string& key) { return "Context has no item " + key; }
inline std::string contextNoIndex(std::int64_t index) {
    // The sign is kept, so -1 gives "Context has no index -1".
    return "Context has no index " + std::to_string(index);
}
inline std::string noItem(const std::string& key) { return "no item: " + key; }
inline std::string noIndex(std::int64_t index) { return "no index: " + std::to_string(index); }
// "<operation>() is not applicable for the called Context"
inline std::string notApplicable(const char* operation) {
    // Pass a non-null name without parentheses, which are added here: "erase" becomes "erase() is
    // not applicable...".
    return std::string(operation) + "() is not applicable for the called Context";
}

}  // namespace qel::data::context::v2::errors
