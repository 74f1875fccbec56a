/*
 * Converts endpoint ids between raw bytes and hex text; parsing text ends in from_bytes(), so both
 * ways in pass the same size check.
 */
#include "p2p/endpoint_id.hpp"

#include <algorithm>

#include "base/codecs.hpp"

namespace ostrel::p2p {

Result<EndpointId> EndpointId::from_bytes(ByteView bytes) {
  // Copying into the fixed array checks no bounds, so the length is settled first.
  if (bytes.size() != SIZE) return fail("An endpoint id has 32 bytes.", ErrorKind::Invalid);
  std::array<std::uint8_t, SIZE> key{};
  std::ranges::copy(bytes, key.begin());
  return EndpointId(key);
}

Result<EndpointId> EndpointId::parse(std::string_view text) {
  if (text.size() != 2 * SIZE) return fail("An endpoint id has 64 hex digits.", ErrorKind::Invalid);
  auto bytes = base::hex_decode(text);
  if (!bytes) return fail("An endpoint id has 64 hex digits.", ErrorKind::Invalid);
  return from_bytes(*bytes);
}

std::string EndpointId::to_text() const { return base::hex_encode(bytes_); }

}  // namespace ostrel::p2p
