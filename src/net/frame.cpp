/*
 * Turns JSON values into length-prefixed frames and frame bodies back into JSON; the templates in
 * the header move those bytes over a stream.
 */
#include "net/frame.hpp"

namespace ostrel::net::detail {

Result<Bytes> encode_frame(const json::Json& value, std::uint64_t limit) {
  auto body = json::dump_compact(value);
  if (!body) return std::unexpected(body.error());
  if (body->size() > limit) return fail(std::string(FRAME_TOO_LARGE));
  // Reached only when `limit` itself is above 4294967295; without it the cast below would cut the
  // length short.
  if (body->size() > std::numeric_limits<std::uint32_t>::max()) {
    return fail("frame body does not fit a 32-bit length", ErrorKind::Invalid);
  }
  const auto length = static_cast<std::uint32_t>(body->size());
  Bytes frame;
  frame.reserve(4 + body->size());
  append_big_endian(frame, length);
  frame.insert(frame.end(), body->begin(), body->end());
  return frame;
}

Result<json::Json> parse_frame_body(std::string_view body) {
  json::ReadOptions options;
  options.max_depth = MAX_FRAME_DEPTH;
  return json::parse_strict(body, options);
}

}  // namespace ostrel::net::detail
