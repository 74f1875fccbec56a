#pragma once
// The little HTTP/1.1 the relay speaks: one request a connection, a head of at most MAX_HEAD
// bytes, a body only by Content-Length, and answers that close the connection.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"

namespace ostrel::relay {

inline constexpr std::size_t MAX_HEAD = 8192;

struct HttpRequest {
  std::string method;
  std::string target;
  std::optional<std::size_t> content_length;
  bool chunked = false;  // any Transfer-Encoding, which the relay does not read
  Bytes body;            // what followed the head, and after the body is read, the body
};

// Parses a head (without its closing blank line); nullopt when it is malformed. `rest` is what
// followed the head in the buffer and becomes the start of the body.
std::optional<HttpRequest> parse_head(std::string_view head, ByteView rest);

// A whole answer with its head; `with_body` false for HEAD, which gets the head alone.
Bytes http_response(int status, ByteView body = {}, bool with_body = true);

}  // namespace ostrel::relay
