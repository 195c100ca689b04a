// The reader and its keyed form, which deciphers through the RC4 key stream.
#include <algorithm>
#include <cstring>
#include <istream>

#include "utils/binaryio/binaryio.h"
#include "utils/binaryio/rc4.h"
#include "utils/binaryio/stream_state.h"
#include "utils/rassert/error.h"

namespace qel::utils::binaryio {

namespace {
// Keyed reads go through the scratch buffers in blocks of at most this many bytes.
constexpr std::size_t kCipherBlockBytes = std::size_t{1} << 16;
}  // namespace

bifstream::bifstream(std::istream& stream) : _stream(&stream) {}

bifstream::bifstream(std::istream& stream, std::size_t key_length, const unsigned char* key)
    : _stream(&stream), _decipher(true), _rc4_key(std::make_unique<Rc4Cipher>(key_length, key)) {}

bifstream::~bifstream() = default;
bifstream::bifstream(bifstream&&) noexcept = default;
bifstream& bifstream::operator=(bifstream&&) noexcept = default;

bool bifstream::is_open() const { return isOpenStream(*_stream); }

bool bifstream::good() const { return _stream->good(); }

// A keyed read is cut into blocks, so the scratch buffers stay small however large the request:
// 150000 bytes go through as 65536, 65536 and 18928.
void bifstream::read(char* destination, std::size_t size) {
    if (!_decipher) {
        _stream->read(destination, static_cast<std::streamsize>(size));
        return;
    }
    const std::size_t block = std::min(size, kCipherBlockBytes);
    // Sizes count 8-byte words, and the extra two cover the remainder that the division drops: 13
    // bytes need 13 / 8 + 2 = 3 words, or 24 bytes. The buffers only grow, so later small reads
    // reuse them.
    if (_in_buffer.size() < block / 8 + 2) {
        _in_buffer.resize(block / 8 + 2);
        _out_buffer.resize(block / 8 + 2);
    }
    auto* in = reinterpret_cast<unsigned char*>(_in_buffer.data());
    auto* out = reinterpret_cast<unsigned char*>(_out_buffer.data());
    for (std::size_t done = 0; done < size;) {
        const std::size_t part = std::min(size - done, kCipherBlockBytes);
        _stream->read(reinterpret_cast<char*>(in), static_cast<std::streamsize>(part));
        const auto arrived = static_cast<std::size_t>(_stream->gcount());
        // Only the bytes that arrived are deciphered, which keeps the key stream in step with the
        // data after a short read.
        _rc4_key->apply(in, out, arrived);
        std::memcpy(destination + done, out, arrived);
        if (arrived < part) return;
        done += part;
    }
}

// Measures by seeking to the end and back on the stream buffer, which leaves the stream's own
// state flags alone.
std::optional<std::uint64_t> bifstream::remainingBytes() const {
    std::streambuf* buffer = _stream->rdbuf();
    if (!buffer) return std::nullopt;
    const auto in = std::ios_base::in;
    const std::streampos here = buffer->pubseekoff(0, std::ios_base::cur, in);
    if (here == std::streampos(-1)) return std::nullopt;
    const std::streampos end = buffer->pubseekoff(0, std::ios_base::end, in);
    // If the old position cannot be restored, the next read would start at the wrong place, so the
    // stream is marked bad.
    if (buffer->pubseekpos(here, in) != here) {
        _stream->setstate(std::ios_base::badbit);
        return std::nullopt;
    }
    if (end == std::streampos(-1) || end < here) return std::nullopt;
    return static_cast<std::uint64_t>(end - here);
}

}  // namespace qel::utils::binaryio
