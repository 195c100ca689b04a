#pragma once
// Reading a caller's input by key. A key that is missing, or that holds a value of another type,
// is refused with the reading site's own code, in a message that names the key, the value wanted
// and the value found, in words a caller of the C interface knows (never a C++ type name nor a
// standard library's text): "\"knn\" must be an integer from 1 to 10000; it holds a text".
#include <cstdint>
#include <string>
#include <type_traits>

#include "data/context/v2/context.h"

namespace qel::data::context::v2 {

// What `value` holds, in words (the Context names its own leaf types, context.cpp): "nothing", "an object", "an array", the words of a leaf type the
// Context names ("a text", "a 64-bit integer", ...), "an address" for another raw address (a
// dynamic template index among them), "an object of the library" for any other leaf (a template,
// a template index of a block).
std::string heldInWords(const Context& value);

// Refuses `key` of `data` (a map, or anything else, which holds no key) with `code`: "\"<key>\"
// must be <wanted>; it holds <heldInWords>" or, when absent, "; the Context has no such key".
[[noreturn]] void refuseInput(const Context& data, const std::string& key, const std::string& wanted,
                              std::uint32_t code);

// True when `data` is a map holding `key`; nothing is inserted.
bool hasInput(const Context& data, const std::string& key);

// `key` of `data` as T; missing or of another type: refuseInput.
template <class T>
T requiredInput(const Context& data, const std::string& key, const std::string& wanted, std::uint32_t code) {
    if (!hasInput(data, key) || !data.at(key).is<std::decay_t<T>>()) refuseInput(data, key, wanted, code);
    return data.at(key).get<T>();
}

// `key` of `data` as T, `fallback` when absent; of another type: refuseInput.
template <class T>
T optionalInput(const Context& data, const std::string& key, const T& fallback, const std::string& wanted,
                std::uint32_t code) {
    if (!hasInput(data, key)) return fallback;
    return requiredInput<T>(data, key, wanted, code);
}

}  // namespace qel::data::context::v2
