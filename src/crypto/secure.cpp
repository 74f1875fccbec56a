#include "crypto/secure.hpp"

#include <sodium.h>

#include <cstdlib>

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
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

void wipe(std::span<std::uint8_t> bytes) {
  if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
}

}  // namespace ostrel::crypto
