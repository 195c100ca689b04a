/*
 * Implements the non-virtual side of the two bases: names come from the derived classes, the index
 * constructor checks its arguments without storing them, and search memory is reserved under the
 * busy mark.
 */
#include "recognizer/template.h"

#include "api_base/streams.h"
#include "utils/rassert/error.h"

namespace murn::vultex {

void Template::getMethodName(stl_wraps::WrapOStream& stream) const {
    const std::string name = getMethodNameImpl();
    stream.write(name.data(), name.size());
}

TemplatesIndex::TemplatesIndex(std::int32_t search_threads_count, std::uint64_t templates_count) {
    QEL_ASSERT(search_threads_count > 0, 0xb1a6559e);
    // Only the low 32 bits count: 4294967296 entries read as 0 and 2147483648 as negative, so both
    // are refused.
    const auto index_size = static_cast<std::int32_t>(static_cast<std::uint32_t>(templates_count));
    QEL_ASSERT_EXPLAINED(index_size > 0, 0x3667b059,
                         "Can't create an empty TemplateIndex, override a non-empty array", "");
}

void TemplatesIndex::getMethodName(stl_wraps::WrapOStream& stream) const {
    const std::string name = getMethodNameImpl();
    stream.write(name.data(), name.size());
}

void TemplatesIndex::reserveSearchMemory(std::int64_t queries_count) {
    QEL_ASSERT_EXPLAINED(tryMarkSearch(), 0x4f0b6c2d, "TemplatesIndex: search memory can't be reserved", "while a search runs");
    // Clears the mark on return and also when reserveSearchMemoryImpl throws; otherwise the index
    // would stay marked busy.
    struct Clear {
        TemplatesIndex* index;
        ~Clear() { index->clearSearchMark(); }
    } clear{this};
    reserveSearchMemoryImpl(queries_count);
}

}  // namespace murn::vultex
