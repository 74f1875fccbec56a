/*
 * Makes and recognises random ids, reads the clock, and applies the shared rules for path endings
 * and display names.
 */
#include "model/helpers.hpp"

#include "base/clock.hpp"
#include "base/codecs.hpp"
#include "base/random.hpp"
#include "base/text.hpp"

namespace ostrel::model {

namespace {

bool is_forbidden_name_char(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

std::string random_id() {
  auto bytes = base::random_array<16>();
  return base::base64url_encode(bytes);
}

bool is_random_id(std::string_view text) {
  // 16 bytes are 128 bits: 21 characters of 6 bits, and a last one carrying 2.
  if (text.size() != 22) return false;
  auto decoded = base::base64url_decode(text);
  return decoded && decoded->size() == 16;
}

std::uint64_t unix_now() { return base::unix_now(); }

// The root "/" has no relative part, which ends the loop; its parent is itself, so it would
// otherwise spin for ever.
std::filesystem::path without_trailing_separators(std::filesystem::path path) {
  while (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
  return path;
}

std::string last_name(const std::filesystem::path& path) {
  std::string name = without_trailing_separators(path).filename().native();
  if (name == "." || name == "..") return {};
  return name;
}

Status check_name(std::string_view text) {
  if (base::trim_white_space(text).empty()) return fail(std::string(NAME_MESSAGE));
  auto scalars = base::decode_utf8(text);
  // The limit counts code points, not bytes, so 32 two-byte letters pass. Text that can't be
  // decoded gets the same message.
  if (!scalars || scalars->size() > MAX_NAME_CHARS) return fail(std::string(NAME_MESSAGE));
  for (char32_t c : *scalars) {
    if (is_forbidden_name_char(c)) return fail(std::string(NAME_MESSAGE));
  }
  return {};
}

}  // namespace ostrel::model
