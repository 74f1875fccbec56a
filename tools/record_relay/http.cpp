/*
 * Turns the text of a request head into an HttpRequest and builds the bytes of an answer, without
 * reading or writing a socket itself. The server cuts the head off at the blank line and passes
 * what arrived after it as `rest`; parse_head keeps the method, the target, the length and whether
 * a Transfer-Encoding was named, and drops the other headers. The server then reads on until the
 * body is complete.
 */
#include "record_relay/http.hpp"

#include <algorithm>

namespace ostrel::relay {
namespace {

// Changes ASCII letters only, whatever the locale, so header names compare without regard to case.
std::string lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string_view reason_of(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 413: return "Content Too Large";
    case 431: return "Request Header Fields Too Large";
    case 503: return "Service Unavailable";
    // The number sent stays the caller's; only the phrase falls back to this one.
    default: return "Internal Server Error";
  }
}

}  // namespace

std::optional<HttpRequest> parse_head(std::string_view head, ByteView rest) {
  HttpRequest request;
  std::size_t line_end = head.find("\r\n");
  const std::string_view line = head.substr(0, line_end);
  const auto sp1 = line.find(' ');
  // The target is all between the first and the last space: "GET /a HTTP/1.1" has them at 3 and 6,
  // which gives "/a". A line with a single space is refused, as both searches find the same one.
  const auto sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return std::nullopt;
  request.method = std::string(line.substr(0, sp1));
  request.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  if (!line.substr(sp2 + 1).starts_with("HTTP/1.")) return std::nullopt;
  // A head of the request line alone has no line end left in it.
  std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    line_end = head.find("\r\n", pos);
    // The last header has no line end of its own; pos then passes the end of the head and the loop
    // stops.
    if (line_end == std::string_view::npos) line_end = head.size();
    const std::string_view header = head.substr(pos, line_end - pos);
    pos = line_end + 2;
    if (header.empty()) continue;
    const auto colon = header.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string name = lower(trim(header.substr(0, colon)));
    const std::string_view value = trim(header.substr(colon + 1));
    if (name == "content-length") {
      // A second Content-Length is refused even when it repeats the first. Nine digits give at
      // most 999999999, so the sum below cannot overflow.
      if (request.content_length || value.empty() || value.size() > 9) return std::nullopt;
      std::size_t n = 0;
      for (char c : value) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::size_t>(c - '0');
      }
      request.content_length = n;
    } else if (name == "transfer-encoding") {
      request.chunked = true;
    }
  }
  request.body.assign(rest.begin(), rest.end());
  return request;
}

Bytes http_response(int status, ByteView body, bool with_body) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason_of(status)) + "\r\n";
  // Counts the body even when it is left out, so a HEAD answer names the length a GET would bring.
  head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  if (!body.empty()) head += "Content-Type: application/octet-stream\r\n";
  if (status == 405) head += "Allow: GET, HEAD, PUT\r\n";
  head += "Connection: close\r\n\r\n";
  Bytes out(head.begin(), head.end());
  if (with_body) out.insert(out.end(), body.begin(), body.end());
  return out;
}

}  // namespace ostrel::relay
