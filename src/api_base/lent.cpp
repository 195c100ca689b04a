#include "api_base/lent.h"

#include <cstdlib>
#include <new>

#include "api_base/address_set.h"

namespace murn::vultex::lent {
namespace {

// Never destroyed: a caller may free a text, or a callback write, while the process exits.
AddressSet& lentTexts() {
    static AddressSet* const texts = new AddressSet;
    return *texts;
}

AddressSet& lentStreams() {
    static AddressSet* const streams = new AddressSet;
    return *streams;
}

}  // namespace

void* allocateText(std::size_t bytes) {
    void* text = std::malloc(bytes == 0 ? 1 : bytes);
    if (!text) throw std::bad_alloc();
    try {
        lentTexts().add(text);
    } catch (...) {
        std::free(text);
        throw;
    }
    return text;
}

bool freeText(void* text) noexcept {
    if (!text || !lentTexts().remove(text)) return false;
    std::free(text);
    return true;
}

LentStream::LentStream(stl_wraps::WrapOStream& stream) : stream_(stream) { lentStreams().add(this); }

// Taking the address out waits for the shard's readers, a write in progress among them.
LentStream::~LentStream() { lentStreams().remove(this); }

bool writeToLent(void* stream, const void* buffer, std::uint64_t bytes) {
    return lentStreams().whileContained(stream, [&](const void* address) {
        auto& lent = *static_cast<LentStream*>(const_cast<void*>(address));
        const std::lock_guard<std::mutex> one_at_a_time(lent.writing_);
        try {
            lent.stream_.write(buffer, bytes);
        } catch (...) {
        }
    });
}

}  // namespace murn::vultex::lent
