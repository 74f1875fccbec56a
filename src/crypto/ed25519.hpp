#pragma once
// Ed25519 signatures (RFC 8032) through libsodium. The secret half of a key pair is the 32-byte
// seed, which is also what the "identity" file holds; the public key is derived from it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "crypto/secure.hpp"

namespace ostrel::crypto {

inline constexpr std::size_t ED25519_SEED_SIZE = 32;
inline constexpr std::size_t ED25519_PUBLIC_KEY_SIZE = 32;
inline constexpr std::size_t ED25519_SIGNATURE_SIZE = 64;

using PublicKey = std::array<std::uint8_t, ED25519_PUBLIC_KEY_SIZE>;
using Signature = std::array<std::uint8_t, ED25519_SIGNATURE_SIZE>;

struct KeyPair {
  PublicKey public_key{};
  SecretKey secret;  // the 32-byte seed
};

// The key pair whose seed is `seed`.
KeyPair key_pair_from_seed(const SecretKey& seed);
// The same from raw bytes; fails unless `seed` is exactly 32 bytes.
Result<KeyPair> key_pair_from_seed(ByteView seed);
// A new key pair from the operating system's secure random source.
KeyPair generate_key_pair();

// The detached 64-byte signature of `message` by the key whose seed is `secret`.
Signature sign(const SecretKey& secret, ByteView message);

// True when `signature` is a valid signature of `message` by `public_key`. Any malformed input
// (wrong sizes, a key that is not a valid point, a non-canonical signature) gives false.
bool verify(const PublicKey& public_key, ByteView message, const Signature& signature);
bool verify(ByteView public_key, ByteView message, ByteView signature);

// True when `public_key` is the canonical 32-byte encoding of a point on the curve that is not
// of small order and lies in the prime-order group (every key made from a seed does), as
// libsodium's crypto_core_ed25519_is_valid_point checks.
bool is_valid_public_key(ByteView public_key);

}  // namespace ostrel::crypto
