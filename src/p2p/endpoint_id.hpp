#pragma once
// The identity of an endpoint: its Ed25519 public key. Text form: 64 lower-case hex digits.

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace ostrel::p2p {

class EndpointId {
 public:
  static constexpr std::size_t SIZE = 32;

  EndpointId() = default;  // all zeros; no endpoint has it
  explicit EndpointId(const std::array<std::uint8_t, SIZE>& key) : bytes_(key) {}

  // Exactly 32 bytes.
  static Result<EndpointId> from_bytes(ByteView bytes);
  // Exactly 64 lower-case hex digits.
  static Result<EndpointId> parse(std::string_view text);

  const std::array<std::uint8_t, SIZE>& bytes() const { return bytes_; }
  ByteView view() const { return bytes_; }
  std::string to_text() const;

  friend auto operator<=>(const EndpointId&, const EndpointId&) = default;

 private:
  std::array<std::uint8_t, SIZE> bytes_{};
};

}  // namespace ostrel::p2p

template <>
struct std::hash<ostrel::p2p::EndpointId> {
  std::size_t operator()(const ostrel::p2p::EndpointId& id) const noexcept {
    std::size_t h = 0;
    for (std::size_t i = 0; i < sizeof(h); ++i) h = (h << 8) | id.bytes()[i];
    return h;
  }
};
