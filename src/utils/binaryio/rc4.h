#pragma once
// RC4 key stream over libcrypto: applying it twice with the same key restores the bytes, so
// one class serves both enciphering writers and deciphering readers. The key schedule is
// wiped on destruction; the key itself is never stored. Not thread-safe.
#include <cstddef>
#include <memory>

namespace qel::utils::binaryio {

class Rc4Cipher {
public:
    // Fails with the engine's error on an empty, null or over-long key.
    Rc4Cipher(std::size_t key_length, const unsigned char* key);
    ~Rc4Cipher();
    Rc4Cipher(const Rc4Cipher&) = delete;
    Rc4Cipher& operator=(const Rc4Cipher&) = delete;

    // XORs `size` bytes of `in` with the next bytes of the key stream into `out`
    // (`in` and `out` may be the same buffer).
    void apply(const unsigned char* in, unsigned char* out, std::size_t size);

private:
    struct State;
    std::unique_ptr<State> _state;
};

}  // namespace qel::utils::binaryio
