/*
 * Makes Ed25519 keys, signs and verifies through libsodium. Key making and signing both go through
 * expand(), which rebuilds the 64-byte form from the seed on every call, so a KeyPair needs to
 * hold the seed alone. The overloads taking raw views check sizes first, then pass fixed-size
 * values to the typed ones.
 */
#include "crypto/ed25519.hpp"

#include <sodium.h>

#include <algorithm>

#include "crypto/detail/library.hpp"

namespace ostrel::crypto {

// libsodium gets bare pointers for these buffers, so a size that differed from its own would make
// it read or write past an array.
static_assert(crypto_sign_SEEDBYTES == ED25519_SEED_SIZE);
static_assert(crypto_sign_PUBLICKEYBYTES == ED25519_PUBLIC_KEY_SIZE);
static_assert(crypto_sign_BYTES == ED25519_SIGNATURE_SIZE);

namespace {

// libsodium signs with the 64-byte form (seed then public key); it lives only for one call.
using ExpandedSecret = Secret<crypto_sign_SECRETKEYBYTES>;

// `expanded` belongs to the caller, whose copy wipes itself at the end of its scope. sign() relies
// on the ensure_sodium() call made here.
PublicKey expand(const SecretKey& seed, ExpandedSecret& expanded) {
  detail::ensure_sodium();
  PublicKey public_key{};
  crypto_sign_seed_keypair(public_key.data(), expanded.mutable_view().data(), seed.data());
  return public_key;
}

}  // namespace

KeyPair key_pair_from_seed(const SecretKey& seed) {
  ExpandedSecret expanded;
  return KeyPair{expand(seed, expanded), seed};
}

Result<KeyPair> key_pair_from_seed(ByteView seed) {
  auto secret = SecretKey::from_bytes(seed);
  if (!secret) return fail("An Ed25519 secret key must be 32 bytes.", ErrorKind::Invalid);
  return key_pair_from_seed(*secret);
}

KeyPair generate_key_pair() {
  detail::ensure_sodium();
  SecretKey seed;
  // The local seed is wiped on return; the KeyPair carries its own copy.
  randombytes_buf(seed.mutable_view().data(), seed.size());
  return key_pair_from_seed(seed);
}

Signature sign(const SecretKey& secret, ByteView message) {
  ExpandedSecret expanded;
  expand(secret, expanded);
  Signature signature{};
  // The null argument declines the length output, as a detached signature has a fixed size.
  crypto_sign_detached(signature.data(), nullptr, detail::data_of(message), message.size(),
                       expanded.data());
  return signature;
}

bool verify(const PublicKey& public_key, ByteView message, const Signature& signature) {
  detail::ensure_sodium();
  return crypto_sign_verify_detached(signature.data(), detail::data_of(message), message.size(),
                                     public_key.data()) == 0;
}

bool verify(ByteView public_key, ByteView message, ByteView signature) {
  // Must come before the copies: a 65-byte signature would run past the end of the 64-byte `sig`.
  if (public_key.size() != ED25519_PUBLIC_KEY_SIZE || signature.size() != ED25519_SIGNATURE_SIZE)
    return false;
  PublicKey key{};
  Signature sig{};
  std::copy(public_key.begin(), public_key.end(), key.begin());
  std::copy(signature.begin(), signature.end(), sig.begin());
  return verify(key, message, sig);
}

bool is_valid_public_key(ByteView public_key) {
  if (public_key.size() != ED25519_PUBLIC_KEY_SIZE) return false;
  detail::ensure_sodium();
  // This call reports success as 1, unlike the verify call above, which reports it as 0.
  return crypto_core_ed25519_is_valid_point(public_key.data()) == 1;
}

}  // namespace ostrel::crypto
