#pragma once
// BLAKE3 hashing in its three modes (plain, keyed, key derivation), with any output length. Built
// on the official C implementation, which picks the fastest SIMD code the processor has at run
// time. Nothing outside this layer sees that library.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/bytes.hpp"
#include "crypto/secure.hpp"

namespace ostrel::crypto {

inline constexpr std::size_t BLAKE3_KEY_SIZE = 32;
inline constexpr std::size_t BLAKE3_DIGEST_SIZE = 32;

using Blake3Digest = std::array<std::uint8_t, BLAKE3_DIGEST_SIZE>;
using Blake3Key = std::span<const std::uint8_t, BLAKE3_KEY_SIZE>;

// An incremental hasher. It owns its whole state (about 2 KiB, no heap), may be copied to fork a
// hash, and is used by one thread at a time. Finalizing does not change the state, so more input
// may follow and finalize may be called again.
class Blake3Hasher {
 public:
  // Plain hashing.
  Blake3Hasher();
  // Keyed hashing (a MAC or a PRF) with a 32-byte key.
  static Blake3Hasher new_keyed(Blake3Key key);
  // Key derivation: `context` is the raw context string, used byte for byte.
  static Blake3Hasher new_derive_key(std::string_view context);

  Blake3Hasher(const Blake3Hasher&) = default;
  Blake3Hasher& operator=(const Blake3Hasher&) = default;
  ~Blake3Hasher();  // wipes the state, which may hold a key

  Blake3Hasher& update(ByteView data);
  // Fills `out` with output of any length (the first 32 bytes are the digest).
  void finalize(std::span<std::uint8_t> out) const;
  Blake3Digest finalize32() const;
  // Back to the state right after construction, keeping the mode and key.
  void reset();

 private:
  struct Uninitialised {};
  explicit Blake3Hasher(Uninitialised) {}  // the factories fill the state
  void* state();
  const void* state() const;

  alignas(8) std::array<std::byte, 1920> storage_;
};

// One-shot helpers.
Blake3Digest blake3_hash(ByteView data);
Blake3Digest blake3_keyed_hash(Blake3Key key, ByteView data);
// Key derivation with the raw `context` over `material`, `out.size()` bytes long.
void blake3_derive_key(std::string_view context, ByteView material, std::span<std::uint8_t> out);
// The same, `out_len` bytes returned.
Bytes blake3_derive_key(std::string_view context, ByteView material, std::size_t out_len);
// A 32-byte derived key, kept as a secret.
SecretKey blake3_derive_key32(std::string_view context, ByteView material);

}  // namespace ostrel::crypto
