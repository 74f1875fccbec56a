#pragma once
// Frames and code bytes of the main peer protocol.
//
// A frame is a 4-byte big-endian length N followed by N bytes of one compact JSON value; a code
// byte is one unsigned byte on its own between frames. Every call names the largest body it
// takes: the writer refuses a longer body before anything reaches the stream, the reader refuses
// a longer announced length before it allocates or reads the body. None of these has a deadline
// (the caller puts one around a read) and none finishes the stream.
//
// `Send` is anything with `Task<Status> write_all(ByteView)` (p2p::SendStream, a pipe's writer);
// `Recv` anything with `Task<Status> read_exact(std::span<std::uint8_t>)`. A stream half is used
// by one task at a time; after a failure its position is undefined and the caller abandons it.

#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "runtime/runtime.hpp"

namespace ostrel::net {

// The general write limit, and the read limits of the main protocol.
inline constexpr std::uint32_t MAX_FRAME = 4'194'304;
inline constexpr std::uint32_t MAX_HELLO_FRAME = 512;
inline constexpr std::uint32_t MAX_MANIFEST_FRAME = 4'194'304;
inline constexpr std::uint32_t MAX_META_FRAME = 4'096;
inline constexpr std::uint32_t MAX_PREVIEWS_FRAME = 563'200;
inline constexpr std::uint32_t MAX_PROBE_FRAME = 64;
inline constexpr std::uint32_t MAX_PACKET_FRAME = 16'384;
inline constexpr std::uint32_t MAX_ACK_FRAME = 64;

// Nesting levels of arrays and objects a frame's JSON may have, the outermost included.
inline constexpr std::size_t MAX_FRAME_DEPTH = 127;

inline constexpr std::string_view FRAME_TOO_LARGE = "Offer too large.";

namespace detail {
// The frame bytes of `value` (length and body), or FRAME_TOO_LARGE above `limit`.
Result<Bytes> encode_frame(const json::Json& value, std::uint64_t limit);
// The length a frame header announces.
inline std::uint32_t frame_length(const std::uint8_t (&head)[4]) {
  return static_cast<std::uint32_t>(from_big_endian(head));
}
// Parses a frame body under the depth rule.
Result<json::Json> parse_frame_body(std::string_view body);
}  // namespace detail

template <class Send>
runtime::Task<Status> write_frame(Send& send, const json::Json& value, std::uint64_t limit) {
  auto frame = detail::encode_frame(value, limit);
  if (!frame) co_return std::unexpected(frame.error());
  co_return co_await send.write_all(ByteView(*frame));
}

// The body of the next frame, as raw bytes. Header-only, so readers of other modules may use it
// without linking this one.
template <class Recv>
runtime::Task<Result<std::string>> read_frame_body(Recv& recv, std::uint32_t limit) {
  std::uint8_t head[4];
  Status got = co_await recv.read_exact(std::span<std::uint8_t>(head, 4));
  if (!got) co_return std::unexpected(got.error());
  const std::uint32_t length = detail::frame_length(head);
  if (length > limit) co_return std::unexpected(Error(std::string(FRAME_TOO_LARGE)));
  std::string body(length, '\0');
  if (length > 0) {
    got = co_await recv.read_exact(
        std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(body.data()), body.size()));
    if (!got) co_return std::unexpected(got.error());
  }
  co_return body;
}

// The next frame as one JSON value; the caller reads its record from it.
template <class Recv>
runtime::Task<Result<json::Json>> read_frame(Recv& recv, std::uint32_t limit) {
  auto body = co_await read_frame_body(recv, limit);
  if (!body) co_return std::unexpected(body.error());
  co_return detail::parse_frame_body(*body);
}

// A frame that holds one JSON string (a probe's transfer id, a packet acknowledgement).
template <class Recv>
runtime::Task<Result<std::string>> read_text(Recv& recv, std::uint32_t limit) {
  auto value = co_await read_frame(recv, limit);
  if (!value) co_return std::unexpected(value.error());
  co_return json::to_string(*value, "text");
}

template <class Send>
runtime::Task<Status> write_code(Send& send, std::uint8_t code) {
  const std::uint8_t byte[1] = {code};
  co_return co_await send.write_all(ByteView(byte, 1));
}

// One of the named codes of the protocol.
template <class Send, class Code>
  requires std::is_enum_v<Code> && std::is_same_v<std::underlying_type_t<Code>, std::uint8_t>
runtime::Task<Status> write_code(Send& send, Code code) {
  return write_code(send, std::to_underlying(code));
}

template <class Recv>
runtime::Task<Result<std::uint8_t>> read_code(Recv& recv) {
  std::uint8_t byte[1] = {0};
  Status got = co_await recv.read_exact(std::span<std::uint8_t>(byte, 1));
  if (!got) co_return std::unexpected(got.error());
  co_return byte[0];
}

}  // namespace ostrel::net
