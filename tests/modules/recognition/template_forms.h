#pragma once
// Block templates for the index tests: a form of `method` whose feature bytes are all `fill`
// and whose small-feature bytes are all `fill` + 1.
#include <cstring>
#include <memory>
#include <string>

#include "recognizer/block_template.h"

namespace vultex_test {

inline qel::data::Template makeBlockTemplate(const std::string& method, unsigned char fill) {
    const auto& table = qel::modules::templateMethodIndex();
    const int row = table.indexByName.at(method);
    const std::size_t f = table.featureElements[row] / 2;
    const std::size_t s = table.smallFeatureElements[row] / 2;
    std::shared_ptr<unsigned char> buffer(new unsigned char[f + s + 8], std::default_delete<unsigned char[]>());
    std::memcpy(buffer.get(), &table.beginLabels[row], 4);
    std::memset(buffer.get() + 4, fill, f);
    std::memset(buffer.get() + 4 + f, fill + 1, s);
    std::memcpy(buffer.get() + 4 + f + s, &table.endLabels[row], 4);
    return qel::data::Template(buffer, f + s + 8);
}

}  // namespace vultex_test
