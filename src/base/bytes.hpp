#pragma once
// Byte buffers shared by every layer.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
inline std::string_view as_text(ByteView bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}
inline Bytes to_bytes(std::string_view text) {
  auto view = as_bytes(text);
  return Bytes(view.begin(), view.end());
}

// Unsigned integers in big-endian (network) order, the order of every length, offset and time
// the program puts on the wire or into a record.
template <std::unsigned_integral T>
std::array<std::uint8_t, sizeof(T)> big_endian_bytes(T value) {
  std::array<std::uint8_t, sizeof(T)> bytes{};
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    bytes[i] = static_cast<std::uint8_t>(value >> (8 * (sizeof(T) - 1 - i)));
  }
  return bytes;
}
template <std::unsigned_integral T>
void append_big_endian(Bytes& out, T value) {
  const auto bytes = big_endian_bytes(value);
  out.insert(out.end(), bytes.begin(), bytes.end());
}
// The number that `bytes` (at most 8 of them) hold, most significant byte first.
inline std::uint64_t from_big_endian(ByteView bytes) {
  std::uint64_t value = 0;
  for (std::uint8_t b : bytes) value = (value << 8) | b;
  return value;
}

}  // namespace ostrel
