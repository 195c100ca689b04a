#pragma once
// Whether two Contexts hold the same tree, a NaN matching a NaN (Context::compare takes a number
// for equal only when it equals itself): a caller's Context before and after a refused run.
#include <cmath>
#include <cstdint>

#include "data/context/v2/context.h"

namespace vultex_test {

inline bool sameTree(const qel::data::context::v2::Context& a, const qel::data::context::v2::Context& b) {
    if (a.is<double>() && b.is<double>() && std::isnan(a.get<double>())) return std::isnan(b.get<double>());
    if (!a.isArray() && !a.isObject()) return a.compare(b);
    if (a.isArray() != b.isArray() || a.isObject() != b.isObject() || a.size() != b.size()) return false;
    if (a.isArray()) {
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!sameTree(a[std::int64_t(i)], b[std::int64_t(i)])) return false;
        return true;
    }
    for (auto it = a.kvcbegin(); it != a.kvcend(); ++it)
        if (!b.contains(it.key()) || !sameTree(it->second, b.at(it.key()))) return false;
    return true;
}

}  // namespace vultex_test
