#pragma once
// The object interface's template and template index bases. Both are thin: their public
// operations call the protected ones that the method's classes implement. An index also owns
// its search busy mark, set while a search (or a search-memory reservation) runs on it.
#include <atomic>
#include <cstdint>
#include <string>

#include "api_base/api_object.h"

namespace murn::stl_wraps {
class WrapOStream;
}

namespace murn::vultex {

class TemplateImpl : public apiObject {};

class Template : public TemplateImpl {
public:
    // The method name's bytes in one write, without a terminating NUL.
    void getMethodName(stl_wraps::WrapOStream& stream) const;
    // The saved template form.
    void save(stl_wraps::WrapOStream& stream) const { saveImpl(stream); }

protected:
    virtual std::string getMethodNameImpl() const = 0;
    virtual void saveImpl(stl_wraps::WrapOStream& stream) const = 0;
};

class TemplatesIndexImpl : public apiObject {};

class TemplatesIndex : public TemplatesIndexImpl {
public:
    // Refuses a thread count below 1 (0xb1a6559e), then an entry count whose low 32 bits read
    // as a signed number are not positive (0x3667b059).
    TemplatesIndex(std::int32_t search_threads_count, std::uint64_t templates_count);

    void getMethodName(stl_wraps::WrapOStream& stream) const;
    std::uint64_t size() const { return sizeImpl(); }
    // A new caller-owned template on the entry's stored features.
    Template* at(std::int64_t position) const { return atImpl(position); }
    // Prepares the search memory for `queries_count` queries; refused while a search runs.
    void reserveSearchMemory(std::int64_t queries_count);

    // Search busy mark: tryMark sets it and tells whether it was clear.
    bool tryMarkSearch() noexcept { return !search_busy_.exchange(true, std::memory_order_acq_rel); }
    void clearSearchMark() noexcept { search_busy_.store(false, std::memory_order_release); }

protected:
    virtual std::string getMethodNameImpl() const = 0;
    virtual std::uint64_t sizeImpl() const = 0;
    virtual Template* atImpl(std::int64_t position) const = 0;
    virtual void reserveSearchMemoryImpl(std::int64_t queries_count) = 0;

private:
    std::atomic<bool> search_busy_{false};
};

}  // namespace murn::vultex
