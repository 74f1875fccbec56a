/*
 * Converts endpoint ids between text, raw bytes and the typed form. Both text forms end in
 * endpoint_id_from_bytes, which checks length and key, so the base32 decoder can accept text of
 * any decoded size.
 */
#include "model/endpoint_id.hpp"

#include <cstring>
#include <optional>

#include "base/codecs.hpp"
#include "crypto/ed25519.hpp"

namespace ostrel::model {

namespace {

constexpr std::string_view INVALID_ID = "invalid endpoint id";

std::optional<std::uint8_t> base32_value(char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<std::uint8_t>(c - 'A');
  if (c >= 'a' && c <= 'z') return static_cast<std::uint8_t>(c - 'a');
  if (c >= '2' && c <= '7') return static_cast<std::uint8_t>(c - '2' + 26);
  return std::nullopt;
}

// Unpadded RFC 4648 base32 with zero unused bits; nothing when the text is not canonical.
std::optional<Bytes> base32_decode(std::string_view text) {
  Bytes out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    auto value = base32_value(c);
    if (!value) return std::nullopt;
    buffer = (buffer << 5) | *value;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(buffer >> bits));
      // Dropping the bits already sent leaves at most 7, so the buffer never holds more than 12.
      buffer &= (1u << bits) - 1;
    }
  }
  // Five spare bits mean a surplus character, and non-zero ones a second spelling of the same
  // bytes: "MY" gives the byte 102, while "MZ" leaves a 1 and is refused.
  if (bits >= 5 || buffer != 0) return std::nullopt;
  return out;
}

}  // namespace

std::string EndpointId::to_text() const { return base::hex_encode(bytes); }

Result<EndpointId> endpoint_id_from_bytes(ByteView bytes) {
  if (bytes.size() != ENDPOINT_ID_SIZE || !crypto::is_valid_public_key(bytes)) {
    return fail(std::string(INVALID_ID), ErrorKind::Invalid);
  }
  EndpointId id;
  std::memcpy(id.bytes.data(), bytes.data(), ENDPOINT_ID_SIZE);
  return id;
}

Result<EndpointId> parse_endpoint_id(std::string_view text) {
  std::optional<Bytes> bytes;
  // Length alone picks the form, without a second try. No base32 id is lost, since 32 bytes take
  // 52 characters.
  if (text.size() == 2 * ENDPOINT_ID_SIZE) {
    if (auto hex = base::hex_decode(text)) bytes = std::move(*hex);
  } else {
    bytes = base32_decode(text);
  }
  if (!bytes) return fail(std::string(INVALID_ID), ErrorKind::Invalid);
  return endpoint_id_from_bytes(*bytes);
}

std::size_t EndpointIdHash::operator()(const EndpointId& id) const noexcept {
  // The ids are public keys, already uniformly distributed.
  std::size_t value;
  // Copied rather than cast, because a byte array need not be aligned for size_t.
  std::memcpy(&value, id.bytes.data(), sizeof value);
  return value;
}

}  // namespace ostrel::model
