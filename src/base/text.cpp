/*
 * Decodes, checks, encodes and trims UTF-8 on top of one strict decoder, next_scalar, which moves
 * its position only on success. The forward walkers rely on that: a failed call leaves them at the
 * bad byte, where they give up, stop trimming, or substitute that byte and go on. previous_scalar
 * goes backwards by finding a candidate start and running the same decoder on it. Counting and
 * cutting do not decode, they only test for continuation bytes. Lower-casing is handed to ICU
 * through a case map kept per thread.
 */
#include "base/text.hpp"

#include <unicode/ucasemap.h>
#include <unicode/utypes.h>

#include <memory>

namespace ostrel::base {
namespace {

constexpr char32_t REPLACEMENT = 0xFFFD;

// Decodes one scalar at text[pos], strictly. Returns the scalar and advances `pos`, or returns
// nullopt and leaves `pos` as it was.
std::optional<char32_t> next_scalar(std::string_view text, std::size_t& pos) {
  // The cast matters where plain char is signed: 0xE2 would be negative there and pass the ASCII
  // test below. `pos` must be inside the text, which the callers check.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) {
    ++pos;
    return lead;
  }
  std::size_t length = 0;
  char32_t value = 0;
  // The smallest value that needs this length. A smaller result is an overlong form: C0 80 decodes
  // to 0, below the minimum of 0x80.
  char32_t min = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07, min = 0x10000;
  } else {
    // 80 to BF only continue a sequence, and F8 to FF occur nowhere in UTF-8.
    return std::nullopt;
  }
  // `pos` is below the size, so the subtraction cannot wrap, and the loop below stays inside the
  // text.
  if (text.size() - pos < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char next = byte(pos + i);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
    value = value << 6 | (next & 0x3F);
  }
  // The bit patterns alone would still let through ED A0 80 (the surrogate U+D800) and F4 90 80 80
  // (0x110000).
  if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  pos += length;
  return value;
}

// The scalar that ends at text[end - 1], strictly; its first byte's index goes to `start`.
std::optional<char32_t> previous_scalar(std::string_view text, std::size_t end, std::size_t& start) {
  // `end` must be at least 1, since the loop steps back before it looks.
  std::size_t begin = end;
  // A sequence is at most 4 bytes: step back over at most 3 continuation bytes.
  do {
    --begin;
  } while (begin > 0 && end - begin < 4 && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80);
  std::size_t pos = begin;
  auto scalar = next_scalar(text, pos);
  // The sequence must stop exactly at `end`. For "A" and a stray 0x80 the step back lands on "A",
  // whose decoding ends one byte early, so the result is nullopt.
  if (!scalar || pos != end) return std::nullopt;
  start = begin;
  return scalar;
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

bool is_valid_utf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (!next_scalar(text, pos)) return false;
  }
  return true;
}

std::optional<char32_t> decode_next(std::string_view text, std::size_t& pos) {
  if (pos >= text.size()) return std::nullopt;
  return next_scalar(text, pos);
}

std::optional<std::u32string> decode_utf8(std::string_view text) {
  std::u32string out;
  // A scalar takes at least one byte, so this never has to grow.
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto scalar = next_scalar(text, pos);
    if (!scalar) return std::nullopt;
    out.push_back(*scalar);
  }
  return out;
}

std::string to_valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    if (next_scalar(text, pos)) {
      out.append(text.substr(start, pos - start));
    } else {
      out += encode_utf8(REPLACEMENT);
      // Skipping a single byte lets a valid sequence right behind it be found: E2 41 becomes
      // U+FFFD and "A".
      ++pos;
    }
  }
  return out;
}

std::string encode_utf8(char32_t c) {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = REPLACEMENT;
  std::string out;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    // The top four bits, then two groups of six: U+20AC becomes E2 82 AC.
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
  return out;
}

std::string encode_utf8(std::u32string_view scalars) {
  std::string out;
  out.reserve(scalars.size());
  for (char32_t c : scalars) out += encode_utf8(c);
  return out;
}

std::size_t count_scalars(std::string_view text) {
  std::size_t count = 0;
  for (char c : text) count += is_continuation(c) ? 0 : 1;
  return count;
}

bool is_white_space(char32_t c) {
  return (c >= 0x0009 && c <= 0x000D) || c == 0x0020 || c == 0x0085 || c == 0x00A0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    auto scalar = next_scalar(text, next);
    if (!scalar || !is_white_space(*scalar)) break;
    begin = next;
  }
  std::size_t end = text.size();
  // Text of nothing but white space has `begin` at its size by now, so this loop is skipped and
  // the result is empty.
  while (end > begin) {
    std::size_t start = end;
    auto scalar = previous_scalar(text, end, start);
    if (!scalar || !is_white_space(*scalar)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string to_lower_full(std::string_view text) {
  if (text.empty()) return {};
  // The root locale: the same mapping whatever the user's language (no Turkish dotless i).
  // Opening a case map looks the locale up, which costs more than most mappings, so each thread
  // keeps one.
  UErrorCode status = U_ZERO_ERROR;
  // Opened on a thread's first call only. If that fails the map stays null, and later calls on the
  // thread return their text unchanged too.
  thread_local std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status),
                                                                         &ucasemap_close);
  if (!map) return std::string(text);
  // Lower-casing can lengthen text: the 2 bytes of U+0130 become 3. Half as much again plus 4
  // usually spares the second attempt.
  std::string out(text.size() + text.size() / 2 + 4, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    // ICU functions return at once when `status` already holds an error, so the first attempt's
    // overflow has to be cleared.
    status = U_ZERO_ERROR;
    const int32_t length = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()),
                                                text.data(), static_cast<int32_t>(text.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      // On overflow ICU reports the full length it needs, which the second attempt then has.
      out.resize(static_cast<std::size_t>(length));
      continue;
    }
    if (U_FAILURE(status)) return std::string(text);
    out.resize(static_cast<std::size_t>(length));
    return out;
  }
  return std::string(text);
}

std::string_view cut_at_char_boundary(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // text[end] is the first byte left out. While it continues a sequence, a cut before it would
  // split that sequence: E2 82 AC cut at 2 bytes gives an empty view.
  std::size_t end = max_bytes;
  while (end > 0 && is_continuation(text[end])) --end;
  return text.substr(0, end);
}

}  // namespace ostrel::base
