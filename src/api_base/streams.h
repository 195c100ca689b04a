#pragma once
// Byte streams that cross the C interface. One read or write on a wrapper is one call of
// the caller's callback with the same buffer and count: no buffering, no framing.
// A wrapper lives on the stack of one exported call and is used by that call's thread.
#include <cstdint>
#include <iosfwd>

#include "vultex/vultex.h"

namespace murn::stl_wraps {

class WrapIStream {
public:
    virtual void read(void* buffer, std::uint64_t bytes) = 0;
};

class WrapOStream {
public:
    virtual void write(const void* buffer, std::uint64_t bytes) = 0;
};

// A library-owned output stream handed to a caller's callback.
class WrapOStreamImpl : public WrapOStream {
public:
    explicit WrapOStreamImpl(std::ostream* stream) : stream(stream) {}
    void write(const void* buffer, std::uint64_t bytes) override;

    std::ostream* stream;
};

}  // namespace murn::stl_wraps

namespace murn::vultex {

class FunctionalWrapIStream : public stl_wraps::WrapIStream {
public:
    // Fails with 0x1bd8dccc (null stream), then 0x1c414d47 (null callback).
    FunctionalWrapIStream(void* stream, vultex_read_func read_func);
    void read(void* buffer, std::uint64_t bytes) override;

    void* stream;
    vultex_read_func read_func;
};

class FunctionalWrapOStream : public stl_wraps::WrapOStream {
public:
    // Fails with 0xd3d44e52 (null stream), then 0x419bd3eb (null callback).
    FunctionalWrapOStream(void* stream, vultex_write_func write_func);
    void write(const void* buffer, std::uint64_t bytes) override;

    void* stream;
    vultex_write_func write_func;
};

}  // namespace murn::vultex
