#pragma once
// Block templates for the index tests: a form of `method` whose feature bytes are all `fill`
// and whose small-feature bytes are all `fill` + 1, or whose bytes are all drawn from `random`.
#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "recognizer/block_template.h"

namespace vultex_test {

// A form of `method` whose feature bytes, then small-feature bytes, are `next(false)`, `next(true)`.
template <typename NextByte>
qel::data::Template makeBlockTemplateOf(const std::string& method, NextByte next) {
    const auto& table = qel::modules::templateMethodIndex();
    const int row = table.indexByName.at(method);
    const std::size_t f = table.featureElements[row] / 2;
    const std::size_t s = table.smallFeatureElements[row] / 2;
    std::shared_ptr<unsigned char> buffer(new unsigned char[f + s + 8], std::default_delete<unsigned char[]>());
    std::memcpy(buffer.get(), &table.beginLabels[row], 4);
    for (std::size_t i = 0; i < f + s; ++i) buffer.get()[4 + i] = static_cast<unsigned char>(next(i >= f));
    std::memcpy(buffer.get() + 4 + f + s, &table.endLabels[row], 4);
    return qel::data::Template(buffer, f + s + 8);
}

inline qel::data::Template makeBlockTemplate(const std::string& method, unsigned char fill) {
    return makeBlockTemplateOf(method, [fill](bool small) { return small ? fill + 1 : fill; });
}

inline qel::data::Template makeRandomBlockTemplate(const std::string& method, std::mt19937& random) {
    return makeBlockTemplateOf(method, [&random](bool) { return random(); });
}

}  // namespace vultex_test
