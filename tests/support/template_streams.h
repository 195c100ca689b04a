#pragma once
// In-memory byte streams for template tests: a writer that records every write call, a reader
// over bytes that delivers at most what it holds (a stream cut short), and their C callbacks.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "api_base/streams.h"

namespace test_support {

using Bytes = std::vector<unsigned char>;

struct RecordingStream : murn::stl_wraps::WrapOStream {
    std::vector<Bytes> writes;

    void write(const void* buffer, std::uint64_t bytes) override {
        const auto* b = static_cast<const unsigned char*>(buffer);
        writes.emplace_back(b, b + bytes);
    }
    Bytes bytes() const {
        Bytes all;
        for (const Bytes& w : writes) all.insert(all.end(), w.begin(), w.end());
        return all;
    }
    std::vector<std::size_t> sizes() const {
        std::vector<std::size_t> s;
        for (const Bytes& w : writes) s.push_back(w.size());
        return s;
    }
    // C callback: `stream` is a RecordingStream.
    static void callback(void* stream, const void* buffer, std::uint64_t bytes) {
        static_cast<RecordingStream*>(stream)->write(buffer, bytes);
    }
};

// Delivers the held bytes in order; a read past the end copies what is left and leaves the rest
// of the caller's buffer as it was.
struct BytesStream : murn::stl_wraps::WrapIStream {
    Bytes data;
    std::size_t position = 0;
    std::size_t reads = 0;

    explicit BytesStream(Bytes bytes) : data(std::move(bytes)) {}
    void read(void* buffer, std::uint64_t bytes) override {
        ++reads;
        const std::size_t n = std::min<std::size_t>(bytes, data.size() - position);
        if (n) std::memcpy(buffer, data.data() + position, n);
        position += n;
    }
    static void callback(void* stream, void* buffer, std::uint64_t bytes) {
        static_cast<BytesStream*>(stream)->read(buffer, bytes);
    }
};

inline Bytes label(std::uint32_t value) {
    Bytes b(4);
    std::memcpy(b.data(), &value, 4);
    return b;
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

}  // namespace test_support
