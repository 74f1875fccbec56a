#include "crypto/secure.hpp"

#include <sodium.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "crypto/detail/library.hpp"

namespace ostrel::crypto {

namespace detail {

void ensure_sodium() {
  // sodium_init is itself thread-safe; the static only saves repeated calls. It fails only when
  // the system has no random source, and nothing in this layer can work without one.
  static const bool ready = sodium_init() >= 0;
  if (!ready) std::abort();
}

}  // namespace detail

bool constant_time_equal(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  // Eight bytes at a time, every byte read whatever came before: the empty asm makes `diff`
  // opaque to the compiler, which then can't end the loop early. libsodium's sodium_memcmp,
  // volatile byte by byte, took 3% of a receiving connection's thread for the 16-byte tag of each
  // packet.
  const std::size_t n = a.size();
  std::uint64_t diff = 0;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t x, y;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    diff |= x ^ y;
    asm("" : "+r"(diff));
  }
  for (; i < n; ++i) {
    diff |= static_cast<std::uint64_t>(a[i] ^ b[i]);
    asm("" : "+r"(diff));
  }
  return diff == 0;
}

void wipe(std::span<std::uint8_t> bytes) {
  if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
}

}  // namespace ostrel::crypto
