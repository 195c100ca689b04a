#pragma once
// Test helpers: a one-line description of a Context and the outcome of an operation.
#include <functional>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include "data/context/v2/context.h"

namespace qel::data::context::v2::testing {

// "none", scalars as type letter and value ("i5", "x5", "d0.5", "b1"), string leaves quoted,
// maps as {k:v,...}, arrays as [v,...], other scalars as "scalar", other leaves as "leaf".
inline std::string describe(const Context& c) {
    if (c.isNone()) return "none";
    if (c.is<int>()) return "i" + std::to_string(c.get<int>());
    if (c.is<long long>()) return "x" + std::to_string(c.get<long long>());
    if (c.is<bool>()) return c.get<bool>() ? "b1" : "b0";
    if (c.is<double>()) return "d" + std::to_string(c.get<double>());
    if (c.is<std::string>()) return "'" + c.get<const std::string&>() + "'";
    if (c.isObject()) {
        std::string out = "{";
        for (auto it = c.kvcbegin(); it != c.kvcend(); ++it)
            out += (out.size() > 1 ? "," : "") + it->first + ":" + describe(it->second);
        return out + "}";
    }
    if (c.isArray()) {
        std::string out = "[";
        for (const Context& item : c) out += (out.size() > 1 ? "," : "") + describe(item);
        return out + "]";
    }
    return c.storage().manager != nullptr ? "scalar" : "leaf";
}

// The operation's result, or its exception as "<kind>: <what>", then " => " and the handle.
inline std::string outcome(Context& c, const std::function<std::string(Context&)>& operation) {
    std::string result;
    try {
        result = operation(c);
    } catch (const std::out_of_range& e) {
        result = std::string("out_of_range: ") + e.what();
    } catch (const std::length_error& e) {
        result = std::string("length_error: ") + e.what();
    } catch (const std::runtime_error& e) {
        result = std::string("runtime_error: ") + e.what();
    } catch (const std::bad_cast&) {
        result = "bad_cast";
    }
    return result + " => " + describe(c);
}

}  // namespace qel::data::context::v2::testing
