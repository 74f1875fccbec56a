/*
 * Seals and opens whole messages with libsodium's one-shot calls, in one buffer with the tag right
 * behind the ciphertext. Both directions call ensure_sodium before the cipher and size their
 * output from the input and the tag length.
 */
#include "crypto/aead.hpp"

#include <sodium.h>

#include "crypto/detail/library.hpp"
#include "crypto/secure.hpp"

namespace ostrel::crypto {

static_assert(crypto_aead_chacha20poly1305_ietf_KEYBYTES == AEAD_KEY_SIZE);
static_assert(crypto_aead_chacha20poly1305_ietf_NPUBBYTES == AEAD_NONCE_SIZE);
static_assert(crypto_aead_chacha20poly1305_ietf_ABYTES == AEAD_TAG_SIZE);

// The caller must not use a nonce twice with one key: the two messages would share a keystream,
// and tags could be forged.
Bytes aead_seal(AeadKey key, AeadNonce nonce, ByteView plaintext, ByteView associated_data) {
  detail::ensure_sodium();
  Bytes sealed(plaintext.size() + AEAD_TAG_SIZE);
  unsigned long long sealed_size = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(
      sealed.data(), &sealed_size, detail::data_of(plaintext), plaintext.size(),
      detail::data_of(associated_data), associated_data.size(), nullptr, nonce.data(), key.data());
  return sealed;
}

Result<Bytes> aead_open(AeadKey key, AeadNonce nonce, ByteView sealed, ByteView associated_data) {
  detail::ensure_sodium();
  // Comes before the subtraction below, which would wrap for a shorter input. Exactly 16 bytes is
  // a sealed empty message.
  if (sealed.size() < AEAD_TAG_SIZE)
    return fail("The encrypted data is too short.", ErrorKind::Invalid);
  Bytes plaintext(sealed.size() - AEAD_TAG_SIZE);
  unsigned long long plaintext_size = 0;
  // An empty plaintext still needs a writable pointer.
  std::uint8_t none = 0;
  int rc = crypto_aead_chacha20poly1305_ietf_decrypt(
      plaintext.empty() ? &none : plaintext.data(), &plaintext_size, nullptr, sealed.data(),
      sealed.size(), detail::data_of(associated_data), associated_data.size(), nonce.data(),
      key.data());
  if (rc != 0) {
    wipe(plaintext);
    return fail("The encrypted data is damaged or the key is wrong.", ErrorKind::Invalid);
  }
  return plaintext;
}

}  // namespace ostrel::crypto
