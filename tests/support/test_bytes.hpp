#pragma once
// Test data of a known kind: bytes that DEFLATE can't shrink, and bytes that it shrinks well.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/bytes.hpp"

namespace ostrel::testing {

// Bytes that DEFLATE can't shrink (a fixed xorshift stream, the same on every run).
inline Bytes random_bytes(std::size_t n, std::uint64_t seed = 1) {
  Bytes out(n);
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return out;
}

// Bytes that compress well.
inline Bytes text_bytes(std::size_t n) {
  static constexpr std::string_view line = "the quick brown fox jumps over the lazy dog\n";
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(line[i % line.size()]);
  return out;
}

}  // namespace ostrel::testing
