#pragma once
// The endpoint id: an installation's 32-byte Ed25519 public key, the identity of a friend in
// peer links, friends.json, invites and transfer records. Its text form is 64 lower-case hex
// digits.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace ostrel::model {

inline constexpr std::size_t ENDPOINT_ID_SIZE = 32;

struct EndpointId {
  std::array<std::uint8_t, ENDPOINT_ID_SIZE> bytes{};

  // 64 lower-case hexadecimal digits.
  std::string to_text() const;
  ByteView view() const { return bytes; }

  // Byte order, which is also the order of the text forms.
  friend auto operator<=>(const EndpointId&, const EndpointId&) = default;
};

// Reads 64 lower-case hex digits (upper case is refused) or, for any other length, unpadded
// base32 (RFC 4648 alphabet, either letter case) that decodes to 32 bytes. The bytes must be a
// valid Ed25519 public key. Errors are ErrorKind::Invalid with the parser's own text.
Result<EndpointId> parse_endpoint_id(std::string_view text);

// 32 bytes that form a valid Ed25519 public key.
Result<EndpointId> endpoint_id_from_bytes(ByteView bytes);

struct EndpointIdHash {
  std::size_t operator()(const EndpointId& id) const noexcept;
};

}  // namespace ostrel::model
