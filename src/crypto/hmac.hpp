#pragma once
// HMAC-SHA256 (RFC 2104) through GnuTLS.

#include "base/bytes.hpp"
#include "crypto/sha256.hpp"

namespace ostrel::crypto {

inline constexpr std::size_t HMAC_SHA256_SIZE = 32;

// The 32-byte tag of `data` under `key` (a key of any length).
Sha256Digest hmac_sha256(ByteView key, ByteView data);

// True when `tag` is exactly the 32-byte tag of `data` under `key`; compared in constant time.
bool hmac_sha256_verify(ByteView key, ByteView data, ByteView tag);

}  // namespace ostrel::crypto
