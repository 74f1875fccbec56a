#pragma once
// Handling of secret bytes: comparison that takes the same time whatever the bytes are, wiping
// memory before it is released, and a fixed-size secret that wipes itself.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/bytes.hpp"

namespace ostrel::crypto {

// True when both views hold the same bytes. The time taken depends on the length only, never on
// the contents; views of different lengths compare unequal at once (lengths are not secret).
bool constant_time_equal(ByteView a, ByteView b);

// Overwrites `bytes` with zeros in a way the compiler may not remove.
void wipe(std::span<std::uint8_t> bytes);

// N secret bytes (a key, a seed) that are wiped when the object dies or is overwritten. Copies
// are allowed, since an owner may hand a key to a task; each copy wipes itself. Moving leaves
// the source all zeros. Compare with `==`, which runs in constant time.
template <std::size_t N>
class Secret {
 public:
  static constexpr std::size_t SIZE = N;

  Secret() = default;  // all zeros
  explicit Secret(std::span<const std::uint8_t, N> bytes) {
    for (std::size_t i = 0; i < N; ++i) bytes_[i] = bytes[i];
  }
  // Exactly N bytes, otherwise nothing.
  static std::optional<Secret> from_bytes(ByteView bytes) {
    if (bytes.size() != N) return std::nullopt;
    return Secret(bytes.first<N>());
  }

  Secret(const Secret&) = default;
  Secret& operator=(const Secret&) = default;
  Secret(Secret&& other) noexcept : bytes_(other.bytes_) { other.clear(); }
  Secret& operator=(Secret&& other) noexcept {
    if (this != &other) {
      bytes_ = other.bytes_;
      other.clear();
    }
    return *this;
  }
  ~Secret() { clear(); }

  std::span<const std::uint8_t, N> view() const { return bytes_; }
  std::span<std::uint8_t, N> mutable_view() { return bytes_; }
  const std::uint8_t* data() const { return bytes_.data(); }
  static constexpr std::size_t size() { return N; }

  void clear() { wipe(bytes_); }

  friend bool operator==(const Secret& a, const Secret& b) {
    return constant_time_equal(a.bytes_, b.bytes_);
  }

 private:
  std::array<std::uint8_t, N> bytes_{};
};

// A 32-byte secret: an Ed25519 seed, a derived key, an AEAD key.
using SecretKey = Secret<32>;

}  // namespace ostrel::crypto
