/*
 * Converts an offer's metadata to and from JSON, checks it against the limits and works out when
 * the offer expires. Reading tests only the shape and types of the values; validate_meta applies
 * the limits, so a parsed Meta may still hold a bad id, hours or note until it has passed that as
 * well.
 */
#include "model/meta.hpp"

#include <algorithm>
#include <limits>

#include "base/text.hpp"
#include "model/helpers.hpp"

namespace ostrel::model {

namespace {

// Tab and newline pass, while the other control characters, DEL included, are refused. So are the
// bidirectional embeddings, overrides and isolates, which could reorder the text shown around a
// note.
bool is_forbidden_note_char(char32_t c) {
  return (c < 0x20 && c != '\t' && c != '\n') || (c >= 0x7F && c <= 0x9F) ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

json::Json meta_json(const Meta& meta) {
  json::Json value = json::Json::object();
  value["id"] = meta.id;
  value["note"] = meta.note;
  value["hours"] = meta.hours;
  value["offered"] = meta.offered ? json::Json(*meta.offered) : json::Json(nullptr);
  return value;
}

Result<std::string> serialize_meta(const Meta& meta) { return json::dump_compact(meta_json(meta)); }

Result<Meta> read_meta(const json::Json& value) {
  if (!value.is_object()) return fail("meta: expected an object", ErrorKind::Invalid);
  Meta meta;
  auto id = json::get_string(value, "id");
  if (!id) return std::unexpected(id.error());
  auto note = json::get_string(value, "note");
  if (!note) return std::unexpected(note.error());
  auto hours = json::get_u16(value, "hours");
  if (!hours) return std::unexpected(hours.error());
  auto offered = json::get_optional_u64(value, "offered");
  if (!offered) return std::unexpected(offered.error());
  meta.id = std::move(*id);
  meta.note = std::move(*note);
  meta.hours = *hours;
  meta.offered = *offered;
  return meta;
}

Result<Meta> parse_meta(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed) return std::unexpected(parsed.error());
  return read_meta(*parsed);
}

Status validate_meta(const Meta& meta) {
  if (!is_random_id(meta.id)) return fail("Invalid transfer ID.");
  if (std::find(OFFER_HOURS.begin(), OFFER_HOURS.end(), meta.hours) == OFFER_HOURS.end()) {
    return fail("Invalid expiry.");
  }
  // The limit counts code points, not bytes: 500 two-byte letters (1000 bytes) pass. Invalid UTF-8
  // gets the same message.
  auto scalars = base::decode_utf8(meta.note);
  if (!scalars || scalars->size() > MAX_NOTE_CHARS ||
      std::any_of(scalars->begin(), scalars->end(), is_forbidden_note_char)) {
    return fail("Use up to 500 characters for a note.");
  }
  return {};
}

std::optional<std::uint64_t> offer_expiry(const Meta& meta) {
  if (meta.hours == 0 || !meta.offered) return std::nullopt;
  constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t span = std::uint64_t{meta.hours} * 3600;
  // Compared by subtraction because the sum could wrap: 12 hours give a span of 43200, so an
  // `offered` above MAX - 43200 yields MAX, not a time long past.
  return *meta.offered > MAX - span ? MAX : *meta.offered + span;
}

}  // namespace ostrel::model
