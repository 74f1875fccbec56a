#pragma once
// ECDSA P-256 signature checks over SHA-256, through GnuTLS.

#include <cstddef>

#include "base/bytes.hpp"

namespace ostrel::crypto {

inline constexpr std::size_t P256_PUBLIC_POINT_SIZE = 65;  // 0x04, x, y (big-endian)
inline constexpr std::size_t P256_SIGNATURE_SIZE = 64;     // r then s, 32 bytes each, big-endian

// True when `signature` (fixed form r || s) is a valid ECDSA P-256 signature of SHA-256(message)
// under `public_point` (uncompressed form). A malformed point, a point off the curve, a
// signature of the wrong size or with r or s out of range gives false, and so does a message of
// more than 4 GiB, which GnuTLS can't take whole.
bool ecdsa_p256_verify(ByteView public_point, ByteView message, ByteView signature);

}  // namespace ostrel::crypto
