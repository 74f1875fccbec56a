#pragma once
// SHA-256 through GnuTLS.

#include <array>
#include <cstddef>
#include <cstdint>

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace ostrel::crypto {

inline constexpr std::size_t SHA256_DIGEST_SIZE = 32;
using Sha256Digest = std::array<std::uint8_t, SHA256_DIGEST_SIZE>;

Sha256Digest sha256(ByteView data);

// An incremental SHA-256, for data read in pieces (a download). Movable, not copyable; used by
// one thread at a time.
class Sha256Hasher {
 public:
  // Fails only when GnuTLS cannot make a hash context (memory).
  static Result<Sha256Hasher> create();

  Sha256Hasher(Sha256Hasher&& other) noexcept;
  Sha256Hasher& operator=(Sha256Hasher&& other) noexcept;
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;
  ~Sha256Hasher();

  Sha256Hasher& update(ByteView data);
  // The digest of everything given so far; the hasher starts again from empty.
  Sha256Digest finalize();

 private:
  explicit Sha256Hasher(void* handle) : handle_(handle) {}
  void* handle_ = nullptr;  // gnutls_hash_hd_t
};

}  // namespace ostrel::crypto
