#pragma once
// ChaCha20-Poly1305 in its IETF form (RFC 8439: 96-bit nonce, 16-byte tag) through libsodium.
// The sealed form is the ciphertext followed by the tag.

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace ostrel::crypto {

inline constexpr std::size_t AEAD_KEY_SIZE = 32;
inline constexpr std::size_t AEAD_NONCE_SIZE = 12;
inline constexpr std::size_t AEAD_TAG_SIZE = 16;

using AeadKey = std::span<const std::uint8_t, AEAD_KEY_SIZE>;
using AeadNonce = std::span<const std::uint8_t, AEAD_NONCE_SIZE>;

// `plaintext` encrypted and authenticated together with `associated_data`:
// plaintext.size() + 16 bytes.
Bytes aead_seal(AeadKey key, AeadNonce nonce, ByteView plaintext, ByteView associated_data = {});

// The plaintext of `sealed` (ciphertext then tag). Fails with an Invalid error, and gives out no
// bytes, when the input is shorter than a tag or the tag does not match (wrong key, nonce or
// associated data, or altered bytes).
Result<Bytes> aead_open(AeadKey key, AeadNonce nonce, ByteView sealed, ByteView associated_data = {});

}  // namespace ostrel::crypto
