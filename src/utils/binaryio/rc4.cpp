// The low-level RC4 interface of libcrypto is deprecated since OpenSSL 3 but still built in
// and, unlike the EVP cipher, needs no legacy provider.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include "utils/binaryio/rc4.h"

#include <openssl/crypto.h>
#include <openssl/rc4.h>

#include <climits>

#include "utils/rassert/error.h"

#ifdef OPENSSL_NO_RC4
#error "libcrypto is built without RC4, which enciphered model files need"
#endif

namespace qel::utils::binaryio {

struct Rc4Cipher::State {
    RC4_KEY key;
    ~State() { OPENSSL_cleanse(&key, sizeof key); }
};

Rc4Cipher::Rc4Cipher(std::size_t key_length, const unsigned char* key) : _state(std::make_unique<State>()) {
    QEL_ASSERT_BARE(key_length != 0, 0x9223a66b);
    QEL_ASSERT_BARE(key != nullptr, 0xb35f447e);
    QEL_ASSERT(key_length <= static_cast<std::size_t>(INT_MAX), 0x3c1e9a52);
    RC4_set_key(&_state->key, static_cast<int>(key_length), key);
}

Rc4Cipher::~Rc4Cipher() = default;

void Rc4Cipher::apply(const unsigned char* in, unsigned char* out, std::size_t size) {
    RC4(&_state->key, size, in, out);
}

}  // namespace qel::utils::binaryio
#pragma GCC diagnostic pop
