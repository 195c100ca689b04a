#pragma once
// What the library lends its callers and takes back through an export: memory a caller frees with
// qelFreeStr (texts, and the blocks of texts getKeys gives), and the error stream a video worker
// hands to the caller's callback for the time of that callback. Each is tracked while it is lent,
// so that an export given one back checks it first: an address never lent, or given back before
// (a text freed twice, a stream whose callback has returned), is refused and nothing is done with
// it. Thread-safe.
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "api_base/streams.h"

namespace murn::vultex::lent {

// `bytes` from malloc, lent to the caller until freeText. Fails with std::bad_alloc.
void* allocateText(std::size_t bytes);
// Frees memory of allocateText and returns true; any other address (null, one freed before, one
// never lent) is left alone and gives false.
bool freeText(void* text) noexcept;

// A stream lent to the caller while this object lives: its handle() is what the caller writes to
// with writeToLent. The destructor waits for a write in progress on another thread.
class LentStream {
public:
    explicit LentStream(stl_wraps::WrapOStream& stream);
    ~LentStream();
    LentStream(const LentStream&) = delete;
    LentStream& operator=(const LentStream&) = delete;

    void* handle() { return this; }

private:
    friend bool writeToLent(void* stream, const void* buffer, std::uint64_t bytes);
    stl_wraps::WrapOStream& stream_;
    std::mutex writing_;  // one write at a time, from whichever thread the caller writes
};

// Writes into a stream lent now and returns true (a failing write is dropped); any other address
// is left alone and gives false.
bool writeToLent(void* stream, const void* buffer, std::uint64_t bytes);

}  // namespace murn::vultex::lent
