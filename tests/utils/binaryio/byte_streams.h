#pragma once
// Byte builders and streams for the binary-stream tests.
#include <cstdint>
#include <cstring>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

namespace binaryio_test {

// Appends raw values in host order.
class Bytes {
public:
    template <typename T>
    Bytes& put(const T& value) {
        const auto* p = reinterpret_cast<const char*>(&value);
        _data.append(p, sizeof value);
        return *this;
    }
    Bytes& text(const std::string& s) {
        _data += s;
        return *this;
    }
    const std::string& str() const { return _data; }

private:
    std::string _data;
};

// A memory stream that cannot seek, as caller byte streams are.
class UnseekableBuffer : public std::streambuf {
public:
    explicit UnseekableBuffer(std::string data) : _data(std::move(data)) {
        setg(_data.data(), _data.data(), _data.data() + _data.size());
    }

private:
    std::string _data;
};

// Plain RC4, independent of the library under test.
inline std::string rc4(const std::vector<unsigned char>& key, const std::string& data) {
    unsigned char s[256];
    for (int i = 0; i < 256; ++i) s[i] = static_cast<unsigned char>(i);
    for (int i = 0, j = 0; i < 256; ++i) {
        j = (j + s[i] + key[i % key.size()]) & 255;
        std::swap(s[i], s[j]);
    }
    std::string out(data.size(), '\0');
    for (std::size_t n = 0, i = 0, j = 0; n < data.size(); ++n) {
        i = (i + 1) & 255;
        j = (j + s[i]) & 255;
        std::swap(s[i], s[j]);
        out[n] = static_cast<char>(data[n] ^ s[(s[i] + s[j]) & 255]);
    }
    return out;
}

}  // namespace binaryio_test
