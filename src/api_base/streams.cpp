/*
 * Passes each read and write straight through as one call: the library's own stream goes to
 * std::ostream::write, and a caller's stream goes to the callback held with it.
 */
#include "api_base/streams.h"

#include <ostream>

#include "utils/rassert/error.h"

namespace murn::stl_wraps {

void WrapOStreamImpl::write(const void* buffer, std::uint64_t bytes) {
    // The count becomes signed here. A failed write sets the stream's state bits and throws only
    // if its exception mask asks for that.
    stream->write(static_cast<const char*>(buffer), static_cast<std::streamsize>(bytes));
}

}  // namespace murn::stl_wraps

namespace murn::vultex {

FunctionalWrapIStream::FunctionalWrapIStream(void* stream, vultex_read_func read_func)
    : stream(stream), read_func(read_func) {
    QEL_ASSERT(stream, 0x1bd8dccc);
    QEL_ASSERT(read_func, 0x1c414d47);
}

void FunctionalWrapIStream::read(void* buffer, std::uint64_t bytes) { read_func(stream, buffer, bytes); }

FunctionalWrapOStream::FunctionalWrapOStream(void* stream, vultex_write_func write_func)
    : stream(stream), write_func(write_func) {
    QEL_ASSERT(stream, 0xd3d44e52);
    QEL_ASSERT(write_func, 0x419bd3eb);
}

void FunctionalWrapOStream::write(const void* buffer, std::uint64_t bytes) { write_func(stream, buffer, bytes); }

}  // namespace murn::vultex
