#pragma once
// Random bytes from the operating system (getrandom(2)). Safe to call from any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace ostrel::base {

// Fills `out` with random bytes. The kernel's pool is always ready once the system has booted;
// a failure of getrandom other than EINTR is a defect, and aborts.
void random_bytes(std::span<std::uint8_t> out);

template <std::size_t N>
std::array<std::uint8_t, N> random_array() {
  std::array<std::uint8_t, N> out;
  random_bytes(out);
  return out;
}

// A uniformly distributed number in [0, n), without modulo bias. `n` must be at least 1.
std::uint32_t random_below(std::uint32_t n);

}  // namespace ostrel::base
